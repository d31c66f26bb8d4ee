// An LD_PRELOAD library for tests that makes one call of the program fail,
// as DISKPEEL_FAIL in the environment names it:
// - write or close: fails with errno 0, no error number, on every file open
//   for writing that is not standard output or error (close really
//   closes);
// - pread: fails with errno 0;
// - stdout: flushing standard output fails and leaves errno as it was,
//   which the C standard allows of its streams.
// No C library is known to fail so, but nothing forbids it.
// - fchmod: fails with ENOSYS, as on a file system that has no permissions
//   (FAT through FUSE), where creating and renaming files still work.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

bool failing(const char* call) {
  const char* which = std::getenv("DISKPEEL_FAIL");
  return which != nullptr && std::strcmp(which, call) == 0;
}

// A file open for writing, neither standard output nor standard error.
bool isOutput(int descriptor) {
  if (descriptor <= 2) return false;
  const int flags = fcntl(descriptor, F_GETFL);
  return flags >= 0 && (flags & O_ACCMODE) != O_RDONLY;
}

template <typename Function>
Function real(const char* name) {
  return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

// Fails without a reason: -1 with errno 0.
template <typename Result>
Result withoutReason() {
  errno = 0;
  return static_cast<Result>(-1);
}

}  // namespace

extern "C" ssize_t write(int descriptor, const void* data, size_t size) {
  using Write = ssize_t (*)(int, const void*, size_t);
  static const Write next = real<Write>("write");
  if (failing("write") && isOutput(descriptor)) return withoutReason<ssize_t>();
  return next(descriptor, data, size);
}

extern "C" int close(int descriptor) {
  using Close = int (*)(int);
  static const Close next = real<Close>("close");
  const bool fail = failing("close") && isOutput(descriptor);
  const int result = next(descriptor);
  return fail ? withoutReason<int>() : result;
}

extern "C" ssize_t pread(int descriptor, void* data, size_t size, off_t offset) {
  using Pread = ssize_t (*)(int, void*, size_t, off_t);
  static const Pread next = real<Pread>("pread");
  if (failing("pread")) return withoutReason<ssize_t>();
  return next(descriptor, data, size, offset);
}

extern "C" ssize_t pread64(int descriptor, void* data, size_t size, off_t offset) {
  return pread(descriptor, data, size, offset);
}

extern "C" int fflush(std::FILE* stream) {
  using Fflush = int (*)(std::FILE*);
  static const Fflush next = real<Fflush>("fflush");
  if (failing("stdout") && stream == stdout) {
    const int saved = errno;
    next(stream);
    errno = saved;
    return EOF;
  }
  return next(stream);
}

extern "C" int fchmod(int descriptor, mode_t mode) {
  using Fchmod = int (*)(int, mode_t);
  static const Fchmod next = real<Fchmod>("fchmod");
  if (!failing("fchmod")) return next(descriptor, mode);
  errno = ENOSYS;
  return -1;
}
