#include "command/messages.h"

#include <cstdarg>
#include <cstring>

#include "platform/platform.h"

namespace diskpeel {
namespace {

// The length of the UTF-8 sequence at `at` (with `left` bytes from there
// on), or 0 when no valid one starts there: an overlong form, a surrogate,
// a code point past U+10FFFF, or a sequence cut short.
size_t utf8Length(const unsigned char* at, size_t left) {
  const unsigned char lead = at[0];
  if (lead < 0x80) return 1;
  size_t length = 0;
  unsigned char low = 0x80;  // the range of the second byte
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (left < length || at[1] < low || at[1] > high) return 0;
  for (size_t i = 2; i < length; ++i) {
    if (at[i] < 0x80 || at[i] > 0xBF) return 0;
  }
  return length;
}

// The code point of the valid UTF-8 sequence of `length` bytes at `at`.
uint32_t codePoint(const unsigned char* at, size_t length) {
  if (length == 1) return at[0];
  uint32_t value = at[0] & (0x7Fu >> length);
  for (size_t i = 1; i < length; ++i) value = (value << 6) | (at[i] & 0x3Fu);
  return value;
}

// Characters that reorder what is shown, break a line, or show as nothing,
// as ranges of code points.
struct CodePointRange {
  uint32_t first;
  uint32_t last;
};
constexpr CodePointRange kMisleading[] = {
    {0x0080, 0x009F},  // C1 controls
    {0x00AD, 0x00AD},  // soft hyphen
    {0x061C, 0x061C},  // Arabic letter mark
    {0x115F, 0x1160},  // Hangul choseong and jungseong fillers
    {0x200B, 0x200B},  // zero width space (U+200C and U+200D join scripts and emoji)
    {0x200E, 0x200F},  // left-to-right and right-to-left marks
    {0x2028, 0x202E},  // line and paragraph separators; embeddings and overrides
    {0x2060, 0x2064},  // word joiner, invisible operators
    {0x2066, 0x2069},  // isolates
    {0x3164, 0x3164},  // Hangul filler
    {0xFEFF, 0xFEFF},  // zero width no-break space
    {0xFFA0, 0xFFA0},  // halfwidth Hangul filler
};

// True when the `length` bytes at `at`, one UTF-8 sequence or a byte that
// starts none (length 0), must not reach a terminal as they are.
bool unsafe(const unsigned char* at, size_t length) {
  if (length == 0) return true;
  if (length == 1) return at[0] < 0x20 || at[0] == 0x7F;
  const uint32_t value = codePoint(at, length);
  for (const CodePointRange& range : kMisleading) {
    if (value >= range.first && value <= range.last) return true;
  }
  return false;
}

// The bytes of a shown name, made in place.
class ShownText {
 public:
  ShownText(char* text, size_t capacity) : text_(text), capacity_(capacity) {}

  // True when `bytes` more still leave room for the end of a cut name.
  bool fits(size_t bytes) const { return length_ + bytes + kCutEnd <= capacity_; }
  void add(char ch) { text_[length_++] = ch; }
  void add(const char* bytes, size_t count) {
    std::memcpy(text_ + length_, bytes, count);
    length_ += count;
  }
  void add(const char* bytes) { add(bytes, std::strlen(bytes)); }
  // Adds `byte` as bash's $'...' writes it.
  void addEscaped(unsigned char byte) {
    switch (byte) {
      case '\n':
        add("\\n");
        return;
      case '\t':
        add("\\t");
        return;
      case 0x1B:
        add("\\e");
        return;
      default:
        add('\\');
        add(static_cast<char>('0' + (byte >> 6)));
        add(static_cast<char>('0' + ((byte >> 3) & 7)));
        add(static_cast<char>('0' + (byte & 7)));
    }
  }
  const char* finish() {
    text_[length_] = '\0';
    return text_;
  }

  // Room kept for the end of a name that is cut: a closing quote and "...".
  static constexpr size_t kCutEnd = 5;

 private:
  char* text_;
  size_t capacity_;
  size_t length_ = 0;
};

// The most bytes one character of a name takes when shown: four escaped
// bytes, and the quotes that end one run and start another.
constexpr size_t kMaxShownCharacter = 4 * 4 + 3;

char shownBuffer[kMaxShownBytes];
char lineBuffer[kMaxLine];
char outputStreamBuffer[kMaxLine];
char errorStreamBuffer[kMaxLine];

}  // namespace

const char* shownName(const char* name) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(name);
  const size_t size = std::strlen(name);
  ShownText shown(shownBuffer, sizeof(shownBuffer));
  bool quoted = false;
  for (size_t at = 0; at < size && !quoted;) {
    const size_t length = utf8Length(bytes + at, size - at);
    quoted = unsafe(bytes + at, length);
    at += length == 0 ? 1 : length;
  }
  bool inQuotes = false;   // inside '...'
  bool inEscapes = false;  // inside $'...'
  for (size_t at = 0; at < size;) {
    const size_t length = utf8Length(bytes + at, size - at);
    const size_t count = length == 0 ? 1 : length;
    if (!shown.fits(kMaxShownCharacter)) {
      if (inQuotes || inEscapes) shown.add('\'');
      shown.add("...");
      return shown.finish();
    }
    if (!quoted) {
      shown.add(name + at, count);
    } else if (unsafe(bytes + at, length)) {
      if (inQuotes) shown.add('\'');
      if (!inEscapes) shown.add("$'");
      inQuotes = false;
      inEscapes = true;
      for (size_t i = 0; i < count; ++i) shown.addEscaped(bytes[at + i]);
    } else {
      if (inEscapes) shown.add('\'');
      inEscapes = false;
      if (bytes[at] == '\'') {
        // Outside any quotes: a quote written as \'.
        if (inQuotes) shown.add('\'');
        shown.add("\\'");
        inQuotes = false;
      } else {
        if (!inQuotes) shown.add('\'');
        inQuotes = true;
        shown.add(name + at, count);
      }
    }
    at += count;
  }
  if (inQuotes || inEscapes) shown.add('\'');
  return shown.finish();
}

int printMessage(std::FILE* stream, const char* format, ...) {
  std::va_list args;
  va_start(args, format);
  const int made = std::vsnprintf(lineBuffer, sizeof(lineBuffer), format, args);
  va_end(args);
  if (made < 0) return platform::kNoReason;
  size_t length = static_cast<size_t>(made);
  if (length >= sizeof(lineBuffer)) {
    // Cut short (it cannot be, with names shown by shownName()): still a
    // line.
    length = sizeof(lineBuffer) - 1;
    lineBuffer[length - 1] = '\n';
  }
  return platform::writeText(stream, lineBuffer, length);
}

void printConstant(std::FILE* stream, const char* text) {
  // A message that cannot be written has nowhere else to go.
  std::fputs(text, stream);
  std::fflush(stream);
}

void prepareStandardStreams() {
  // Full buffering, flushed after each line by the writers above.
  std::setvbuf(stdout, outputStreamBuffer, _IOFBF, sizeof(outputStreamBuffer));
  std::setvbuf(stderr, errorStreamBuffer, _IOFBF, sizeof(errorStreamBuffer));
}

}  // namespace diskpeel
