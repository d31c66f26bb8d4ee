// The one place where diskpeel meets the operating system beyond standard
// C++: paths as UTF-8 on every system, files read by offset, file identity,
// output files that replace their predecessors only when complete and on the
// disk, and what went wrong, as a value. This is one declaration for both
// systems; the code is in platform_posix.cc or platform_windows.cc, whichever
// the build is for, and what both share is in platform.cc.
#ifndef DISKPEEL_PLATFORM_PLATFORM_H_
#define DISKPEEL_PLATFORM_PLATFORM_H_

#include <cstddef>
#include <cstdint>
#include <cstdio>
#ifdef _WIN32
#include <string>
#include <vector>
#endif

namespace diskpeel {
namespace platform {

// An open file as the system knows it: a POSIX descriptor, or a Windows
// HANDLE.
#ifdef _WIN32
using NativeHandle = void*;
#else
using NativeHandle = int;
#endif

// What went wrong, as every operation here returns it: 0 for nothing;
// otherwise an errno value (ENOENT, EACCES, ...), a Windows error code that
// has no errno meaning, as kSystemErrorBase + the code, or kNoReason when
// the system said that something failed but not why.
constexpr int kNoReason = -1;
constexpr int kSystemErrorBase = 1 << 20;

// Room for a reason in words.
struct ReasonText {
  char text[256];
};

// A reason a person can read for `error`, as the system words it ("No such
// file or directory"); never empty. The text is a constant or in `room`, and
// lasts as long as `room`. Allocates nothing.
const char* describe(int error, ReasonText* room);

#ifdef _WIN32
// The wide argument vector of wmain as UTF-8 strings, argv[0] included. It
// allocates, and may throw std::bad_alloc.
std::vector<std::string> utf8Arguments(int argc, wchar_t** argv);
#endif

// Prepares the process for writing files the way the command does. On
// POSIX:
// - SIGPIPE and SIGXFSZ are ignored, so that a reader that went away or a
//   file size limit makes a write fail (EPIPE, EFBIG) instead of ending the
//   process;
// - every other signal whose default action on this system ends the
//   process, and which is neither ignored nor handled already, first removes
//   the temporary file of the ReplacementFile in hand, then ends the process
//   as it would have. If that file cannot be removed, a line goes to standard
//   error: `removeFailureStart`, the file's name, ": " and the system's
//   reason.
// On Windows nothing needs doing: the system deletes a temporary file when
// the process ends, however it ends.
void handleSignals(const char* removeFailureStart);

// Writes the `length` bytes of UTF-8 `text` to `stream`, a standard stream,
// at once. On a Windows console it is written as wide characters, so that
// names in any script show as they are, whatever the console's code page;
// everywhere else it goes as the bytes it is, in one write when the stream's
// buffer holds it. Allocates nothing. Returns 0, or what went wrong.
int writeText(std::FILE* stream, const char* text, size_t length);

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

// The NativeHandle of no file: -1, or INVALID_HANDLE_VALUE.
NativeHandle noHandle();

// An open file of the system, owned: a POSIX descriptor, never 0, 1 or 2, or
// a Windows HANDLE. It is closed when its owner goes.
class FileHandle {
 public:
  FileHandle() = default;
  ~FileHandle() { static_cast<void>(close()); }
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;

  bool isOpen() const { return value != noHandle(); }
  NativeHandle get() const { return value; }
  // Owns `opened`, closing what it owned before.
  void reset(NativeHandle opened) {
    static_cast<void>(close());
    value = opened;
  }
  // Closes the file, if one is open. Returns 0, or what went wrong: then
  // some of what was written may not be in the file.
  int close();

 private:
  NativeHandle value = noHandle();
};

// A file open for reading: at any offset when it can seek, from start to end
// when it cannot (a pipe, a FIFO, a terminal).
class InputFile {
 public:
  // Opens the file at the UTF-8 `path` for reading, closing any file open
  // before, and learns its identity. Returns 0, or what went wrong (EISDIR
  // for a directory).
  int open(const char* path);
  void close();
  bool isOpen() const { return handle.isOpen(); }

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
  FileHandle handle;
  FileIdentity fileIdentity;  // of the open file, when identityKnown
  bool identityKnown = false;
#ifdef _WIN32
  bool gotData = false;  // readNext() has read something
#endif
};

// Temporary files are named NAME.partial-XXXXXX, with kUniqueLength letters
// (a-z) or digits that differ from run to run. A final name may be at most
// kMaxFinalName bytes.
constexpr char kTemporaryInfix[] = ".partial-";
constexpr size_t kUniqueLength = 6;
constexpr size_t kMaxFinalName = 40;
constexpr size_t kMaxTemporaryName = kMaxFinalName + sizeof(kTemporaryInfix) - 1 + kUniqueLength;

class OutputFolder;

// An output file of the current directory that replaces an earlier file of
// its name only when it is complete and on the disk. It is written under a
// new, unique name beside the final one, created exclusively as a plain
// create would make it (the umask and a folder's default ACL apply), then
// flushed to the disk and renamed over the final name. A link or FIFO at the
// final name is replaced, never written through; an earlier file that could
// not be opened for writing (read-only, or another's) is never replaced. On
// Windows no other program may delete or rename the file while it is open.
//
// Until it is committed, a process that ends leaves no temporary file: on
// POSIX when a signal handled by handleSignals() ends it, or an exception
// unwinds past it; on Windows however it ends, but for the instant of the
// rename itself. Its name is known before the file exists, and nothing is
// allocated from then on. Only one exists at a time.
//
// Each operation returns 0, or what went wrong; after a failure the
// temporary file is removed, and the final name is left as it was. When the
// temporary file cannot be removed, leftBehind() says so.
class ReplacementFile {
 public:
  // The step of commit() that failed.
  enum class Step {
    kWrite,  // the data could not be put on the disk in full
    kName,   // the file could not take its final name
  };

  ReplacementFile() = default;
  // Removes the temporary file unless it was committed.
  ~ReplacementFile() { discard(); }
  ReplacementFile(const ReplacementFile&) = delete;
  ReplacementFile& operator=(const ReplacementFile&) = delete;

  // Creates the temporary file for the final name `name`. Fails with EACCES
  // (or the system's reason) when an earlier file of that name, followed if
  // it is a link, could not be opened for writing, and with ENAMETOOLONG
  // when `name` is longer than kMaxFinalName.
  int create(const char* name);
  // Writes `size` bytes of `data` to it, straight to the file.
  int write(const uint8_t* data, size_t size);
  // Flushes what was written to the disk, closes the file and renames it
  // over the final name, in the order the system needs, and tells `folder`
  // of the new name. A directory at the final name stays, and gives EISDIR.
  // On failure *failed tells the step.
  int commit(OutputFolder* folder, Step* failed);

  // The name of the temporary file that a failure could not remove, with
  // why in *error; nullptr when none was left.
  const char* leftBehind(int* error) const;

 private:
  // What keeps an earlier file of finalName from being replaced, or 0.
  int mayReplace() const;
  // Creates the temporary file for finalName.
  int createTemporary();
  // Flushes, closes and renames; see commit().
  int flushCloseRename(Step* failed);
  // Closes and removes the temporary file, noting in removeError why it
  // cannot be removed.
  void discard();

  FileHandle handle;
  char finalName[kMaxFinalName + 1] = {};
  char temporaryName[kMaxTemporaryName + 1] = {};
  bool pending = false;  // the temporary file may exist
  int removeError = 0;   // why the temporary file could not be removed, or 0
};

// The current folder as the place where ReplacementFiles are committed: it
// knows whether any was renamed into it since its last flush, and makes
// those renames durable.
class OutputFolder {
 public:
  // What flush() did.
  enum class Flushed {
    kNothing,     // nothing was renamed since the last flush
    kFolder,      // the folder went to the disk (or, on Windows, its
                  // renames were written through already)
    kFileSystem,  // the folder cannot be read, so the whole file system
                  // holding it went to the disk, through an output
    kNotFlushed,  // the folder cannot be read, and this system has no other
                  // way: its new names may not be on the disk
  };

  OutputFolder() = default;
  OutputFolder(const OutputFolder&) = delete;
  OutputFolder& operator=(const OutputFolder&) = delete;

  // Makes the renames since the last call durable, once: flushes the
  // folder to the disk, or, where the folder cannot be read (EACCES), the
  // file system that holds it, through the last output renamed. *done tells
  // which. A file system that does not flush folders (EINVAL, ENOTSUP)
  // keeps its renames its own way, and counts as flushed. Returns 0, or
  // what went wrong.
  int flush(Flushed* done);

 private:
  friend class ReplacementFile;
  // Notes that the file `name` was just renamed into the folder.
  void renamed(const char* name);

  char lastRenamed[kMaxFinalName + 1] = {};  // empty when nothing was renamed since the last flush
};

}  // namespace platform
}  // namespace diskpeel

#endif  // DISKPEEL_PLATFORM_PLATFORM_H_
