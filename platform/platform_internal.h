// What platform.cc shares with the code of each system.
#ifndef DISKPEEL_PLATFORM_PLATFORM_INTERNAL_H_
#define DISKPEEL_PLATFORM_PLATFORM_INTERNAL_H_

#include <cstddef>
#include <cstdint>
#include <string>

namespace diskpeel {
namespace platform {
namespace internal {

// Temporary files are named NAME.partial-XXXXXX, with six letters or digits
// that differ from run to run; kMaxTemporaryName bounds the whole name, so
// that a fixed buffer can hold it where nothing may be allocated.
constexpr char kTemporaryInfix[] = ".partial-";
constexpr size_t kUniqueLength = 6;
constexpr size_t kMaxTemporaryName = 64;
// A name already taken is tried again under another, this many times.
constexpr int kCreateAttempts = 100;

// NAME.partial-XXXXXX for the final name `name`, new on every call of the
// process. `seed`, which should differ from process to process (the process
// and the time), counts on the first call only.
std::string temporaryNameFor(const std::string& name, uint64_t seed);

// The system's own words for the Windows error `code`.
std::string describeSystemError(uint32_t code);

}  // namespace internal
}  // namespace platform
}  // namespace diskpeel

#endif  // DISKPEEL_PLATFORM_PLATFORM_INTERNAL_H_
