// How a name the user gave is shown in a message: as it is, or quoted so
// that it cannot drive a terminal and a shell reads it back as the same
// name.
#include "command/messages.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "testing/run_program.h"

namespace diskpeel {
namespace {

struct NameCase {
  const char* label;
  std::string name;
  std::string shown;
};

// Names shown as they are, and names that must be quoted, with their exact
// quoted form.
const NameCase kNames[] = {
    {"plain", "game.d88", "game.d88"},
    {"a space", "my game.d88", "my game.d88"},
    {"a single quote alone", "it's.d88", "it's.d88"},
    {"Japanese", "ゲーム ディスク.d88", "ゲーム ディスク.d88"},
    {"emoji", "disk 💾.d88", "disk 💾.d88"},
    {"a Windows path", "C:\\Games\\disk.d88", "C:\\Games\\disk.d88"},
    {"U+00A0, past the C1 controls", "a\u00A0b", "a\u00A0b"},
    {"a line feed", "x.d88\nMDAT1 is created.", "'x.d88'$'\\n''MDAT1 is created.'"},
    {"a carriage return", "x\r.d88", "'x'$'\\015''.d88'"},
    {"a tab", "a\tb", "'a'$'\\t''b'"},
    {"ESC first, then BEL", "\x1b]0;pwned\a.d88", "$'\\e'']0;pwned'$'\\007''.d88'"},
    {"ESC and a CSI sequence", "\x1b[2J", "$'\\e''[2J'"},
    {"controls side by side",
     "a\x01\x7f"
     "b",
     "'a'$'\\001\\177''b'"},
    {"the 8-bit CSI, U+009B", "a\u009B2J", "'a'$'\\302\\233''2J'"},
    {"a byte that is not UTF-8", "a\xff.d88", "'a'$'\\377''.d88'"},
    {"Shift_JIS bytes", "\x83\x51\x81\x5b\x83\x80.d88",
     "$'\\203''Q'$'\\201''['$'\\203\\200''.d88'"},
    {"an overlong slash", "a\xc0\xaf", "'a'$'\\300\\257'"},
    {"a surrogate", "a\xed\xa0\x80", "'a'$'\\355\\240\\200'"},
    {"a sequence cut short", "a\xe3\x82", "'a'$'\\343\\202'"},
    {"a quote beside a control", "it's\n", "'it'\\''s'$'\\n'"},
    {"a quote first", "'\n", "\\'$'\\n'"},
    // Not UTF-8, though a lenient terminal may read some of them as
    // characters ("/" for the overlong forms).
    {"a lead byte and no second", "a\xde\xc0", "'a'$'\\336\\300'"},
    {"an overlong slash in three bytes", "a\xe0\x80\xaf", "'a'$'\\340\\200\\257'"},
    {"an overlong slash in four bytes", "a\xf0\x80\x80\xaf", "'a'$'\\360\\200\\200\\257'"},
    {"past U+10FFFF", "a\xf4\x90\x80\x80", "'a'$'\\364\\220\\200\\200'"},
    // Characters that reorder what is shown, break a line or show as
    // nothing.
    {"the Arabic letter mark, U+061C", "a\u061Cb", "'a'$'\\330\\234''b'"},
    {"a left-to-right mark, U+200E", "a\u200Eb", "'a'$'\\342\\200\\216''b'"},
    {"a right-to-left mark, U+200F", "a\u200Fb", "'a'$'\\342\\200\\217''b'"},
    {"a left-to-right embedding, U+202A", "a\u202Ab", "'a'$'\\342\\200\\252''b'"},
    {"a right-to-left override, U+202E", "txt.\u202Egpj.d88", "'txt.'$'\\342\\200\\256''gpj.d88'"},
    {"an isolate, U+2066, and its end, U+2069", "a\u2066b\u2069c",
     "'a'$'\\342\\201\\246''b'$'\\342\\201\\251''c'"},
    {"a line separator, U+2028", "a\u2028b", "'a'$'\\342\\200\\250''b'"},
    {"a paragraph separator, U+2029", "a\u2029b", "'a'$'\\342\\200\\251''b'"},
    {"a soft hyphen, U+00AD", "a\u00ADb", "'a'$'\\302\\255''b'"},
    {"a zero width space, U+200B", "a\u200Bb", "'a'$'\\342\\200\\213''b'"},
    {"a word joiner, U+2060", "a\u2060b", "'a'$'\\342\\201\\240''b'"},
    {"an invisible plus, U+2064", "a\u2064b", "'a'$'\\342\\201\\244''b'"},
    {"a byte order mark, U+FEFF", "\uFEFFa", "$'\\357\\273\\277''a'"},
    {"Hangul fillers, U+115F and U+1160", "a\u115F\u1160b",
     "'a'$'\\341\\205\\237\\341\\205\\240''b'"},
    {"a Hangul filler, U+3164", "a\u3164b", "'a'$'\\343\\205\\244''b'"},
    {"a halfwidth Hangul filler, U+FFA0", "a\uFFA0b", "'a'$'\\357\\276\\240''b'"},
    // Shown as they are: joiners that scripts and emoji need, tags that
    // flags need, and characters whose second byte is 0x80.
    {"Persian with a zero width non-joiner, U+200C",
     "\u0645\u06CC\u200C\u062E\u0648\u0627\u0645.d88",
     "\u0645\u06CC\u200C\u062E\u0648\u0627\u0645.d88"},
    {"a family emoji joined by U+200D", "\U0001F468\u200D\U0001F469\u200D\U0001F467.d88",
     "\U0001F468\u200D\U0001F469\u200D\U0001F467.d88"},
    {"the flag of Scotland, in tag characters",
     "\U0001F3F4\U000E0067\U000E0062\U000E0073\U000E0063\U000E0074\U000E007F.d88",
     "\U0001F3F4\U000E0067\U000E0062\U000E0073\U000E0063\U000E0074\U000E007F.d88"},
    {"Cyrillic, an em dash, corner brackets", "\u041C\u0438\u0440\u2014\u300C1\u300D.d88",
     "\u041C\u0438\u0440\u2014\u300C1\u300D.d88"},
};

// True when `text` is valid UTF-8: no overlong form, surrogate, code point
// past U+10FFFF or cut sequence.
bool validUtf8(const std::string& text) {
  for (size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    size_t length = lead < 0x80                    ? 1
                    : lead >= 0xC2 && lead <= 0xDF ? 2
                    : lead >= 0xE0 && lead <= 0xEF ? 3
                    : lead >= 0xF0 && lead <= 0xF4 ? 4
                                                   : 0;
    if (length == 0 || i + length > text.size()) return false;
    uint32_t value = length == 1 ? lead : lead & (0x7Fu >> length);
    for (size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      value = (value << 6) | (next & 0x3Fu);
    }
    const uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (value < least[length] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
      return false;
    }
    i += length;
  }
  return true;
}

// `value` as UTF-8.
std::string utf8(uint32_t value) {
  std::string text;
  if (value < 0x80) {
    text += static_cast<char>(value);
  } else if (value < 0x800) {
    text += static_cast<char>(0xC0 | (value >> 6));
    text += static_cast<char>(0x80 | (value & 0x3F));
  } else if (value < 0x10000) {
    text += static_cast<char>(0xE0 | (value >> 12));
    text += static_cast<char>(0x80 | ((value >> 6) & 0x3F));
    text += static_cast<char>(0x80 | (value & 0x3F));
  } else {
    text += static_cast<char>(0xF0 | (value >> 18));
    text += static_cast<char>(0x80 | ((value >> 12) & 0x3F));
    text += static_cast<char>(0x80 | ((value >> 6) & 0x3F));
    text += static_cast<char>(0x80 | (value & 0x3F));
  }
  return text;
}

TEST(ShownNameTest, QuotesOnlyWhatCouldDriveATerminal) {
  for (const NameCase& c : kNames) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(shownName(c.name.c_str()), c.shown);
  }
}

TEST(ShownNameTest, NoControlByteIsEverShown) {
  // Every byte alone, and each after a lead byte of a longer sequence.
  for (int byte = 1; byte < 256; ++byte) {
    for (const char* lead : {"", "\xc2", "\xe3\x82", "\xf0\x9f\x92"}) {
      const std::string name = std::string("a") + lead + static_cast<char>(byte) + "z";
      const std::string shown = shownName(name.c_str());
      for (unsigned char ch : shown) {
        EXPECT_FALSE(ch < 0x20 || ch == 0x7F) << "byte " << byte << " after " << lead;
      }
      EXPECT_TRUE(validUtf8(shown)) << shown;
      // The only bytes 0x80..0x9F that remain are parts of longer sequences.
      for (size_t i = 0; i + 1 < shown.size(); ++i) {
        EXPECT_FALSE(static_cast<unsigned char>(shown[i]) == 0xC2 &&
                     static_cast<unsigned char>(shown[i + 1]) <= 0x9F)
            << "a C1 control after byte " << byte;
      }
    }
  }
}

TEST(ShownNameTest, EveryOtherCharacterIsShownAsItIs) {
  // Every character: quoted when it is a control, a bidirectional control,
  // a line or paragraph separator or one that shows as nothing; otherwise
  // shown as it is. Whatever is shown is valid UTF-8.
  const uint32_t quoted[][2] = {
      {0x00, 0x1F},     {0x7F, 0x9F},     {0xAD, 0xAD},     {0x061C, 0x061C}, {0x115F, 0x1160},
      {0x200B, 0x200B}, {0x200E, 0x200F}, {0x2028, 0x202E}, {0x2060, 0x2064}, {0x2066, 0x2069},
      {0x3164, 0x3164}, {0xFEFF, 0xFEFF}, {0xFFA0, 0xFFA0},
  };
  int wrong = 0;
  for (uint32_t value = 1; value <= 0x10FFFF && wrong < 10; ++value) {
    if (value >= 0xD800 && value <= 0xDFFF) continue;
    bool mustQuote = false;
    for (const auto& range : quoted)
      mustQuote = mustQuote || (value >= range[0] && value <= range[1]);
    const std::string name = "a" + utf8(value) + "z";
    const std::string shown = shownName(name.c_str());
    if ((shown != name) != mustQuote || !validUtf8(shown)) {
      ++wrong;
      ADD_FAILURE() << "U+" << std::hex << value << " is shown as " << shown;
    }
  }
}

TEST(ShownNameTest, BashReadsTheQuotedFormBackAsTheSameName) {
  const std::string bash = test::findOnPath("bash");
  if (bash.empty()) GTEST_SKIP() << "no bash here";
  for (const NameCase& c : kNames) {
    SCOPED_TRACE(c.label);
    const std::string shown = shownName(c.name.c_str());
    if (shown == c.name) continue;  // shown as it is: nothing to read back
    const test::ProgramResult result = test::runProgram({bash, "-c", "printf %s " + shown}, "");
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, c.name);
  }
}

}  // namespace
}  // namespace diskpeel
