// The one place where diskpeel meets the operating system beyond standard
// C++: paths as UTF-8 on every system, files read by offset, file identity,
// output files that replace their predecessors only when complete, and what
// went wrong, as a value. This is one declaration for both systems; the code
// is in platform_posix.cc or platform_windows.cc, whichever the build is for,
// and what both share is in platform.cc.
#ifndef DISKPEEL_PLATFORM_PLATFORM_H_
#define DISKPEEL_PLATFORM_PLATFORM_H_

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace diskpeel {
namespace platform {

// What went wrong, as every operation here returns it: 0 for nothing;
// otherwise an errno value (ENOENT, EACCES, ...), a Windows error code that
// has no errno meaning, as kSystemErrorBase + the code, or kNoReason when
// the system said that something failed but not why.
constexpr int kNoReason = -1;
constexpr int kSystemErrorBase = 1 << 20;

// A reason a person can read for `error`, as the system words it ("No such
// file or directory"); never empty.
std::string describe(int error);

#ifdef _WIN32
// The wide argument vector of wmain as UTF-8 strings, argv[0] included.
std::vector<std::string> utf8Arguments(int argc, wchar_t** argv);
#endif

// Prepares the process for writing files the way the command does. On
// POSIX:
// - SIGPIPE and SIGXFSZ are ignored, so that a reader that went away or a
//   file size limit makes a write fail (EPIPE, EFBIG) instead of ending the
//   process;
// - every other signal whose default action ends the process, and which is
//   neither ignored nor handled already, first removes the temporary file of
//   the ReplacementFile in hand, then ends the process as it would have. If
//   that file cannot be removed, a line goes to standard error, made from
//   `removeFailureFormat` with three %s: `programName`, the file's name and
//   the system's reason.
// On Windows nothing needs doing: the system deletes a temporary file when
// the process ends, however it ends.
void handleSignals(const char* programName, const char* removeFailureFormat);

// Writes the UTF-8 `text` to `stream`, a standard stream, at once. On a
// Windows console it is written as wide characters, so that names in any
// script show as they are, whatever the console's code page; everywhere else
// it goes as the bytes it is. Returns 0, or what went wrong.
int writeText(std::FILE* stream, const char* text);

// What makes a file the same file under any name: its device (volume serial
// number on Windows) and its index on that device (inode, file index).
struct FileIdentity {
  uint64_t device = 0;
  uint64_t index = 0;
};

inline bool operator==(const FileIdentity& a, const FileIdentity& b) {
  return a.device == b.device && a.index == b.index;
}

// The identity of the file that `path` names, following links. Returns false
// when nothing is there.
bool identityOf(const char* path, FileIdentity* identity);

// A file open for reading: at any offset when it can seek, from start to end
// when it cannot (a pipe, a FIFO, a terminal). Not copyable.
class InputFile {
 public:
  InputFile() = default;
  ~InputFile() { close(); }
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;

  // Opens the file at the UTF-8 `path` for reading, closing any file open
  // before, and learns its identity. Returns 0, or what went wrong (EISDIR
  // for a directory).
  int open(const char* path);
  void close();
  bool isOpen() const { return handle != kNoHandle; }

  // True when the open file can be read at any offset.
  bool canSeek() const;
  // Reads up to `size` bytes at `offset` into `dest`, and sets *got to the
  // bytes read: fewer than `size` only at the end of the file. Needs
  // canSeek(). Returns 0, or what went wrong (*got then tells what came
  // before).
  int readAt(int64_t offset, uint8_t* dest, size_t size, size_t* got);
  // Reads up to `size` bytes from where the last read ended into `dest`,
  // and sets *got to the bytes read: 0 only at the end of the file. Returns
  // 0, or what went wrong.
  int readNext(uint8_t* dest, size_t size, size_t* got);
  // The identity of the open file. Returns false when it could not be found.
  bool identity(FileIdentity* identity) const {
    if (!identityKnown) return false;
    *identity = fileIdentity;
    return true;
  }

 private:
  static constexpr intptr_t kNoHandle = -1;
  intptr_t handle = kNoHandle;  // the file descriptor, or the HANDLE
  FileIdentity fileIdentity;    // of the open file, when identityKnown
  bool identityKnown = false;
};

// An output file of the current directory that replaces an earlier file of
// its name only when it is complete. It is written under a new, unique name
// beside the final one, created exclusively as a plain create would make it
// (the umask and a folder's default ACL apply), then renamed over the final
// name. A link or FIFO at the final name is replaced, never written through;
// an earlier file that could not be opened for writing (read-only, or
// another's) is never replaced. Until the rename, a process that ends leaves
// no temporary file: on POSIX when a signal handled by handleSignals() ends
// it, on Windows however it ends. Only one exists at a time.
//
// Each operation returns 0, or what went wrong; after a failure the object
// removes its temporary file, and the final name is left as it was. When
// the temporary file cannot be removed, leftBehind() says so.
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
  int create(const char* name);
  // Writes `size` bytes of `data` to it, straight to the file.
  int write(const uint8_t* data, size_t size);
  // Finishes writing: every byte written must then be in the file.
  int close();
  // Puts the temporary file in place under the final name. A directory at
  // that name stays, and gives EISDIR.
  int replace();

  // The name of the temporary file that a failure could not remove, with
  // why in *error; nullptr when none was left.
  const char* leftBehind(int* error) const;

 private:
  // What keeps an earlier file of finalName from being replaced, or 0.
  int mayReplace() const;
  // Creates the temporary file for finalName.
  int createTemporary();
  // Closes and removes the temporary file, noting in removeError why it
  // cannot be removed.
  void discard();

  static constexpr intptr_t kNoHandle = -1;
  intptr_t handle = kNoHandle;  // the temporary file's descriptor, or HANDLE
  std::string finalName;
  std::string temporaryName;
  bool pending = false;  // the temporary file exists
  int removeError = 0;   // why the temporary file could not be removed, or 0
};

}  // namespace platform
}  // namespace diskpeel

#endif  // DISKPEEL_PLATFORM_PLATFORM_H_
