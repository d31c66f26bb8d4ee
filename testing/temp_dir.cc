#include "testing/temp_dir.h"

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>

namespace diskpeel {
namespace test {

ScopedTempDir::ScopedTempDir() {
  std::error_code error;
  std::string pattern = std::filesystem::temp_directory_path(error).string();
  if (error) pattern = "/tmp";
  pattern += "/diskpeel-XXXXXX";
  if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
}

ScopedTempDir::~ScopedTempDir() {
  if (path_.empty()) return;
  std::error_code error;
  // Tests may leave read-only directories behind; make them writable again.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(path_, error)) {
    if (entry.is_directory(error) && !entry.is_symlink(error)) {
      std::filesystem::permissions(entry.path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, error);
    }
  }
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, error);
  std::filesystem::remove_all(path_, error);
}

ScopedCurrentDir::ScopedCurrentDir(const std::string& dir) {
  std::error_code error;
  previous_ = std::filesystem::current_path(error).string();
  entered_ = !error && chdir(dir.c_str()) == 0;
}

ScopedCurrentDir::~ScopedCurrentDir() {
  if (entered_ && chdir(previous_.c_str()) != 0) std::abort();
}

}  // namespace test
}  // namespace diskpeel
