// What platform.cc shares with the code of each system.
#ifndef DISKPEEL_PLATFORM_PLATFORM_INTERNAL_H_
#define DISKPEEL_PLATFORM_PLATFORM_INTERNAL_H_

#include <cstddef>
#include <cstdint>

#include "platform/platform.h"

namespace diskpeel {
namespace platform {
namespace internal {

// A name already taken is tried again under another, this many times.
constexpr int kCreateAttempts = 100;

// Writes NAME.partial-XXXXXX for the final name `name` (at most
// kMaxFinalName bytes) into `temporary`, which holds kMaxTemporaryName + 1
// bytes; new on every call of the process. `seed`, drawn from the system's
// random source, counts on the first call only: the names that follow are
// as hard to guess as the seed. Allocates nothing.
void temporaryNameFor(const char* name, uint64_t seed, char* temporary);

// Mixes the process id and the time into a seed for temporaryNameFor(): the
// fallback for a system whose random source fails, as names that differ
// from run to run, though others could guess them.
uint64_t seedFromProcessAndTime(uint64_t process, uint64_t time);

// The C library's words for the errno value `error`, as describe() gives
// them.
const char* describeErrno(int error, ReasonText* room);

// The system's own words for the system error `code` (kSystemErrorBase +
// code), as describe() gives them.
const char* describeSystemError(uint32_t code, ReasonText* room);

}  // namespace internal
}  // namespace platform
}  // namespace diskpeel

#endif  // DISKPEEL_PLATFORM_PLATFORM_INTERNAL_H_
