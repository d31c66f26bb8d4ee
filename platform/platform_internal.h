// What platform.cc shares with the code of each system.
#ifndef DISKPEEL_PLATFORM_PLATFORM_INTERNAL_H_
#define DISKPEEL_PLATFORM_PLATFORM_INTERNAL_H_

#include <cstddef>
#include <cstdint>
#include <string>

namespace diskpeel {
namespace platform {
namespace internal {

// A name already taken is tried again under another, this many times.
constexpr int kCreateAttempts = 100;

// Writes NAME.partial-XXXXXX for the final name `name` (at most
// kMaxFinalName bytes) into `temporary`, which holds kMaxTemporaryName + 1
// bytes; new on every call of the process. `seed`, which should differ from
// process to process (the process and the time), counts on the first call
// only. Allocates nothing.
void temporaryNameFor(const char* name, uint64_t seed, char* temporary);

// True when a ReplacementFile was committed since flushCommits() last ran.
extern bool committedSinceFlush;

// The system's own words for the Windows error `code`.
std::string describeSystemError(uint32_t code);

}  // namespace internal
}  // namespace platform
}  // namespace diskpeel

#endif  // DISKPEEL_PLATFORM_PLATFORM_INTERNAL_H_
