// What the POSIX and Windows code of the platform seam share.
#include "platform/platform.h"

#include <cerrno>
#include <cstring>

#include "platform/platform_internal.h"

namespace diskpeel {
namespace platform {
namespace internal {

std::string temporaryNameFor(const std::string& name, uint64_t seed) {
  static uint64_t state = seed;
  // splitmix64: every call moves on, and nearby seeds give unrelated names.
  state += 0x9E3779B97F4A7C15u;
  uint64_t mixed = state;
  mixed = (mixed ^ (mixed >> 30)) * 0xBF58476D1CE4E5B9u;
  mixed = (mixed ^ (mixed >> 27)) * 0x94D049BB133111EBu;
  mixed ^= mixed >> 31;
  // Letters in one case only: the same name on every file system.
  constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string temporary = name + kTemporaryInfix;
  for (size_t i = 0; i < kUniqueLength; ++i) {
    temporary += kDigits[mixed % 36];
    mixed /= 36;
  }
  return temporary;
}

}  // namespace internal

std::string describe(int error) {
  if (error == kNoReason) return "no reason given by the system";
  if (error >= kSystemErrorBase) {
    return internal::describeSystemError(static_cast<uint32_t>(error - kSystemErrorBase));
  }
  return std::strerror(error);
}

ReplacementFile::~ReplacementFile() { discard(); }

int ReplacementFile::create(const char* name) {
  discard();
  finalName = name;
  temporaryName.clear();
  removeError = 0;
  if (finalName.size() + sizeof(internal::kTemporaryInfix) + internal::kUniqueLength >
      internal::kMaxTemporaryName) {
    return ENAMETOOLONG;
  }
  const int refused = mayReplace();
  return refused != 0 ? refused : createTemporary();
}

const char* ReplacementFile::leftBehind(int* error) const {
  if (removeError == 0) return nullptr;
  *error = removeError;
  return temporaryName.c_str();
}

}  // namespace platform
}  // namespace diskpeel
