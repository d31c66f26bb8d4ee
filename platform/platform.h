// The one place where diskpeel meets the operating system beyond standard
// C++: paths as UTF-8 on every system, 64-bit seeks, file identity, and output
// files that replace their predecessors only when complete. POSIX and Win32
// live side by side in platform.cc; nothing else in diskpeel names either.
#ifndef DISKPEEL_PLATFORM_PLATFORM_H_
#define DISKPEEL_PLATFORM_PLATFORM_H_

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace diskpeel {
namespace platform {

#ifdef _WIN32
// The wide argument vector of wmain as UTF-8 strings, argv[0] included.
std::vector<std::string> utf8Arguments(int argc, wchar_t** argv);
#endif

// Opens the file at the UTF-8 `path` for binary reading. Returns nullptr,
// with errno set, when it cannot be opened.
std::FILE* openForReading(const char* path);

// Moves `file` to `offset` bytes from its start, with 64-bit offsets on every
// system. Returns false, with errno set, when the seek fails.
bool seekTo(std::FILE* file, int64_t offset);

// True when `file` can seek: false for a pipe, a FIFO, a socket or a terminal.
bool canSeek(std::FILE* file);

// What makes a file the same file under any name: its device (volume serial
// number on Windows) and its index on that device (inode, file index).
struct FileIdentity {
  uint64_t device = 0;
  uint64_t index = 0;
};

inline bool operator==(const FileIdentity& a, const FileIdentity& b) {
  return a.device == b.device && a.index == b.index;
}

// The identity of an open file. Returns false when it cannot be found.
bool identityOf(std::FILE* file, FileIdentity* identity);
// The identity of the file that `path` names, following links. Returns false
// when nothing is there.
bool identityOf(const char* path, FileIdentity* identity);

// An output file of the current directory that replaces an earlier file of
// its name only when it is complete. It is written under a new, unique name
// beside the final one (created exclusively, with the permissions a plain
// create would give), then renamed over the final name. A link or FIFO at the
// final name is replaced, never written through. Until then an interrupt
// (SIGINT, SIGTERM, SIGHUP; Ctrl-C on Windows) removes the temporary file
// before the process ends as the signal would. Only one exists at a time.
//
// Each operation returns false with errno set when it fails; the object then
// removes its temporary file, and the final name is left as it was.
class ReplacementFile {
 public:
  ReplacementFile() = default;
  // Removes the temporary file unless it was put in place.
  ~ReplacementFile();
  ReplacementFile(const ReplacementFile&) = delete;
  ReplacementFile& operator=(const ReplacementFile&) = delete;

  // Creates the temporary file for the final name `name`.
  bool create(const char* name);
  // Writes `size` bytes of `data` to it.
  bool write(const uint8_t* data, size_t size);
  // Closes the temporary file; its data must all have been written.
  bool close();
  // Renames the closed temporary file over the final name. A directory at
  // that name stays, and gives EISDIR.
  bool replace();

 private:
  // Creates the temporary file for finalName; false with errno set.
  bool createTemporary();
  void discard();

#ifdef _WIN32
  void* handle = nullptr;  // the temporary file's HANDLE while it is open
#else
  std::FILE* stream = nullptr;
#endif
  std::string finalName;
  bool pending = false;  // the temporary file exists
};

}  // namespace platform
}  // namespace diskpeel

#endif  // DISKPEEL_PLATFORM_PLATFORM_H_
