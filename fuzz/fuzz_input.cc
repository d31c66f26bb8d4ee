#include "fuzz/fuzz_input.h"

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <system_error>

namespace diskpeel {
namespace fuzz {
namespace {

std::string scratch;

void removeScratch() {
  std::error_code error;
  std::filesystem::remove_all(scratch, error);
}

}  // namespace

std::string scratchPath(bool directory) {
  if (!scratch.empty()) return scratch;
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern =
      std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/diskpeel-fuzz-XXXXXX";
  if (directory) {
    check(mkdtemp(pattern.data()) != nullptr, "cannot make a scratch directory");
  } else {
    const int fd = mkstemp(pattern.data());
    check(fd >= 0, "cannot make a scratch file");
    close(fd);
  }
  scratch = pattern;
  std::atexit(removeScratch);
  return scratch;
}

void check(bool condition, const char* what) {
  if (condition) return;
  std::fprintf(stderr, "fuzz check failed: %s\n", what);
  std::abort();
}

}  // namespace fuzz
}  // namespace diskpeel
