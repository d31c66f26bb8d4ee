// How a name the user gave is shown in a message: as it is, or quoted so
// that it cannot drive a terminal and a shell reads it back as the same
// name.
#include "command/messages.h"

#include <gtest/gtest.h>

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
};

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
      // The only bytes 0x80..0x9F that remain are parts of longer sequences.
      for (size_t i = 0; i + 1 < shown.size(); ++i) {
        EXPECT_FALSE(static_cast<unsigned char>(shown[i]) == 0xC2 &&
                     static_cast<unsigned char>(shown[i + 1]) <= 0x9F)
            << "a C1 control after byte " << byte;
      }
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
