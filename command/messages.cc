#include "command/messages.h"

#include <cstdarg>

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

}  // namespace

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
