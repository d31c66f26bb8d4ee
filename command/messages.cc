#include "command/messages.h"

#include <cstdarg>
#include <cstring>

#include "platform/platform.h"

namespace diskpeel {
namespace {

std::string formatArguments(const char* format, std::va_list args) {
  std::va_list again;
  va_copy(again, args);
  const int size = std::vsnprintf(nullptr, 0, format, args);
  std::string text(size > 0 ? static_cast<size_t>(size) + 1 : 1, '\0');
  if (size > 0) std::vsnprintf(&text[0], text.size(), format, again);
  va_end(again);
  text.pop_back();
  return text;
}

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

// True when the `length` bytes at `at`, one UTF-8 sequence or a byte that
// starts none (length 0), must not reach a terminal as they are.
bool unsafe(const unsigned char* at, size_t length) {
  if (length == 0) return true;
  if (length == 1) return at[0] < 0x20 || at[0] == 0x7F;
  // U+0080..U+009F: C2 80 .. C2 9F.
  return length == 2 && at[0] == 0xC2 && at[1] <= 0x9F;
}

// Appends `byte` as bash's $'...' writes it.
void appendEscaped(std::string* text, unsigned char byte) {
  switch (byte) {
    case '\n':
      *text += "\\n";
      return;
    case '\t':
      *text += "\\t";
      return;
    case 0x1B:
      *text += "\\e";
      return;
    default:
      *text += '\\';
      *text += static_cast<char>('0' + (byte >> 6));
      *text += static_cast<char>('0' + ((byte >> 3) & 7));
      *text += static_cast<char>('0' + (byte & 7));
  }
}

}  // namespace

std::string shownName(const char* name) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(name);
  const size_t size = std::strlen(name);
  bool quoted = false;
  for (size_t at = 0; at < size && !quoted;) {
    const size_t length = utf8Length(bytes + at, size - at);
    quoted = unsafe(bytes + at, length);
    at += length == 0 ? 1 : length;
  }
  if (!quoted) return name;
  std::string shown;
  bool inQuotes = false;   // inside '...'
  bool inEscapes = false;  // inside $'...'
  for (size_t at = 0; at < size;) {
    const size_t length = utf8Length(bytes + at, size - at);
    if (unsafe(bytes + at, length)) {
      if (inQuotes) shown += '\'';
      if (!inEscapes) shown += "$'";
      inQuotes = false;
      inEscapes = true;
      for (size_t i = 0; i < (length == 0 ? 1 : length); ++i) appendEscaped(&shown, bytes[at + i]);
      at += length == 0 ? 1 : length;
      continue;
    }
    if (inEscapes) shown += '\'';
    inEscapes = false;
    if (bytes[at] == '\'') {
      // Outside any quotes: a quote written as \'.
      if (inQuotes) shown += '\'';
      shown += "\\'";
      inQuotes = false;
    } else {
      if (!inQuotes) shown += '\'';
      inQuotes = true;
      shown.append(name + at, length);
    }
    at += length;
  }
  if (inQuotes || inEscapes) shown += '\'';
  return shown;
}

std::string formatMessage(const char* format, ...) {
  std::va_list args;
  va_start(args, format);
  std::string text = formatArguments(format, args);
  va_end(args);
  return text;
}

void printMessage(std::FILE* stream, const char* format, ...) {
  std::va_list args;
  va_start(args, format);
  const std::string text = formatArguments(format, args);
  va_end(args);
  // A message that cannot be written has nowhere else to go.
  static_cast<void>(platform::writeText(stream, text.c_str()));
}

}  // namespace diskpeel
