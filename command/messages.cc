#include "command/messages.h"

#include <cstdarg>
#include <string>

#include "platform/platform.h"

namespace diskpeel {

void printMessage(std::FILE* stream, const char* format, ...) {
  std::va_list args;
  va_start(args, format);
  std::va_list again;
  va_copy(again, args);
  const int size = std::vsnprintf(nullptr, 0, format, args);
  va_end(args);
  if (size >= 0) {
    std::string text(static_cast<size_t>(size) + 1, '\0');
    std::vsnprintf(&text[0], text.size(), format, again);
    text.resize(static_cast<size_t>(size));
    platform::writeText(stream, text.c_str());
  }
  va_end(again);
}

}  // namespace diskpeel
