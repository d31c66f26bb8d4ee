#include "fuzz/fuzz_input.h"

#include <cstdio>

#include "testing/temp_dir.h"

namespace diskpeel {
namespace fuzz {

std::string scratchPath(bool directory) {
  // Removed with everything in it when the process exits.
  static const test::ScopedTempDir scratch;
  check(!scratch.path().empty(), "cannot make a scratch directory");
  return directory ? scratch.path() : scratch.file("image.d88");
}

void check(bool condition, const char* what) {
  if (condition) return;
  std::fprintf(stderr, "fuzz check failed: %s\n", what);
  std::abort();
}

}  // namespace fuzz
}  // namespace diskpeel
