// An LD_PRELOAD library for tests that makes one call fail, as named by
// DISKPEEL_FAIL in the environment:
// - fwrite or fclose: fails without setting errno on every stream that is
//   open for writing and is not the console. No C library is known to fail
//   so, but nothing forbids it.
// - fchmod: fails with ENOSYS, as on a file system that has no permissions
//   (FAT through FUSE), where creating and renaming files still work.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

bool failing(const char* call, std::FILE* file) {
  const char* which = std::getenv("DISKPEEL_FAIL");
  if (which == nullptr || std::strcmp(which, call) != 0) return false;
  const int descriptor = fileno(file);
  if (descriptor <= 2) return false;
  const int flags = fcntl(descriptor, F_GETFL);
  return flags >= 0 && (flags & O_ACCMODE) != O_RDONLY;
}

template <typename Function>
Function real(const char* name) {
  return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" size_t fwrite(const void* data, size_t size, size_t count, std::FILE* file) {
  using Fwrite = size_t (*)(const void*, size_t, size_t, std::FILE*);
  static const Fwrite next = real<Fwrite>("fwrite");
  if (failing("fwrite", file)) {
    errno = 0;
    return 0;
  }
  return next(data, size, count, file);
}

extern "C" int fclose(std::FILE* file) {
  using Fclose = int (*)(std::FILE*);
  static const Fclose next = real<Fclose>("fclose");
  const bool fail = failing("fclose", file);
  const int result = next(file);
  if (!fail) return result;
  errno = 0;
  return EOF;
}

extern "C" int fchmod(int descriptor, mode_t mode) {
  using Fchmod = int (*)(int, mode_t);
  static const Fchmod next = real<Fchmod>("fchmod");
  const char* which = std::getenv("DISKPEEL_FAIL");
  if (which == nullptr || std::strcmp(which, "fchmod") != 0) return next(descriptor, mode);
  errno = ENOSYS;
  return -1;
}
