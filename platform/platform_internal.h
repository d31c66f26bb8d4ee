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

// Mixes the process id and the time into a seed for TemporaryNames: the
// last resort, where every random source fails, as names that differ from
// run to run, though others could foresee them.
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
