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

// Prepares the process for writing files the way the command does:
// - SIGPIPE and SIGXFSZ are ignored, so that a reader that went away or a
//   file size limit makes a write fail (EPIPE, EFBIG) instead of ending the
//   process;
// - every other signal whose default action ends the process, and which is
//   neither ignored nor handled already, first removes the temporary file of
//   the ReplacementFile in hand, then ends the process as it would have. If
//   that file cannot be removed, a line goes to standard error, made from
//   `removeFailureFormat` with three %s: `programName`, the file's name and
//   the system's reason.
// On Windows, Ctrl-C and Ctrl-Break do the same.
void handleSignals(const char* programName, const char* removeFailureFormat);

// Opens the file at the UTF-8 `path` for binary reading. Returns nullptr,
// with errno set, when it cannot be opened; a directory gives EISDIR.
std::FILE* openForReading(const char* path);

// Writes the UTF-8 `text` to `stream`, a standard stream. On a Windows
// console it is written as wide characters, so that names in any script show
// as they are, whatever the console's code page; everywhere else it goes as
// the bytes it is.
void writeText(std::FILE* stream, const char* text);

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
// beside the final one, created exclusively as a plain create would make it
// (the umask and a folder's default ACL apply), then renamed over the final
// name. A link or FIFO at the final name is replaced, never written through;
// an earlier file that could not be opened for writing (read-only, or
// another's) is never replaced. Until the rename, a signal handled by
// handleSignals() removes the temporary file. Only one exists at a time.
//
// Each operation returns false with errno set when it fails; the object then
// removes its temporary file, and the final name is left as it was. When the
// temporary file cannot be removed, leftBehind() says so.
class ReplacementFile {
 public:
  ReplacementFile() = default;
  // Removes the temporary file unless it was put in place.
  ~ReplacementFile();
  ReplacementFile(const ReplacementFile&) = delete;
  ReplacementFile& operator=(const ReplacementFile&) = delete;

  // Creates the temporary file for the final name `name`. Fails with EACCES
  // (or the system's reason) when an earlier file of that name, followed if
  // it is a link, could not be opened for writing.
  bool create(const char* name);
  // Writes `size` bytes of `data` to it.
  bool write(const uint8_t* data, size_t size);
  // Closes the temporary file; its data must all have been written.
  bool close();
  // Renames the closed temporary file over the final name. A directory at
  // that name stays, and gives EISDIR.
  bool replace();

  // The name of the temporary file that a failure could not remove, with
  // the reason in *error; nullptr when none was left.
  const char* leftBehind(int* error) const;

 private:
  // Fails, with errno set, when an earlier file of finalName may not be
  // replaced.
  bool mayReplace() const;
  // Creates the temporary file for finalName; false with errno set.
  bool createTemporary();
  void discard();

#ifdef _WIN32
  void* handle = nullptr;  // the temporary file's HANDLE while it is open
#else
  std::FILE* stream = nullptr;
#endif
  std::string finalName;
  std::string temporaryName;
  bool pending = false;  // the temporary file exists
  int removeError = 0;   // why the temporary file could not be removed, or 0
};

}  // namespace platform
}  // namespace diskpeel

#endif  // DISKPEEL_PLATFORM_PLATFORM_H_
