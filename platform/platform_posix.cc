// The platform seam on POSIX systems.
//
// Where a system has a better call than POSIX gives, the code uses it:
// Linux's fdatasync, syncfs and getrandom, and the arc4random_buf of macOS
// and the BSDs. A build with DISKPEEL_GENERIC_POSIX uses POSIX alone, as a
// system with none of them would.
#if defined(__linux__) && !defined(DISKPEEL_GENERIC_POSIX)
#define DISKPEEL_LINUX_CALLS 1
#endif
#if (defined(__APPLE__) || defined(__FreeBSD__) || defined(__NetBSD__) || defined(__OpenBSD__) || \
     defined(__DragonFly__)) &&                                                                   \
    !defined(DISKPEEL_GENERIC_POSIX)
#define DISKPEEL_ARC4RANDOM 1
#endif

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#ifdef DISKPEEL_LINUX_CALLS
#include <sys/random.h>
#endif

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "platform/platform.h"
#include "platform/platform_internal.h"

// Images past 2 GiB and 4 GiB are read at their offsets on 32-bit systems
// too: the build asks for 64-bit file offsets (_FILE_OFFSET_BITS=64).
static_assert(sizeof(off_t) >= 8, "off_t must hold 64 bits");

namespace diskpeel {
namespace platform {
namespace {

// What went wrong in the call that just failed: errno, which a library may
// leave unset.
int lastError() { return errno != 0 ? errno : kNoReason; }

// Signals whose default action ends the process, besides SIGKILL, which
// cannot be caught, and SIGPIPE and SIGXFSZ, which are ignored. SIGIO,
// SIGPWR and SIGSTKFLT end a process on Linux alone; elsewhere they are
// discarded or do not exist.
constexpr int kEndingSignals[] = {
    SIGHUP,    SIGINT,  SIGQUIT, SIGILL,  SIGTRAP, SIGABRT,   SIGBUS,  SIGFPE, SIGUSR1,
    SIGSEGV,   SIGUSR2, SIGALRM, SIGTERM, SIGXCPU, SIGVTALRM, SIGPROF, SIGSYS,
#ifdef __linux__
    SIGIO,     SIGPWR,
#ifdef SIGSTKFLT
    SIGSTKFLT,
#endif
#endif
#ifdef SIGEMT
    SIGEMT,
#endif
};

// The reasons a failed unlink can have, in the system's words, for the
// signal handler, which may not call strerror; any other is "Unknown error".
struct RemoveFailureReason {
  int error;
  char text[80];
};
RemoveFailureReason removeFailureReasons[] = {
    {EACCES, {}}, {EBUSY, {}},   {EIO, {}},   {EISDIR, {}}, {ELOOP, {}},
    {ENOMEM, {}}, {ENOTDIR, {}}, {EPERM, {}}, {EROFS, {}},  {ENAMETOOLONG, {}},
};

// For the signal handler: whether the temporary file of the ReplacementFile
// in hand may exist, its name, and the start of the line that says it could
// not be removed ("diskpeel: cannot remove NAME: "), made with the file.
volatile std::sig_atomic_t temporaryExists = 0;
char signalTemporaryName[kMaxTemporaryName + 1];
const char* removeFailureStart = "";
char removeFailureLine[256];
size_t removeFailureStartLength = 0;

// Appends `text` to the line of `capacity` bytes at `line` from *length on,
// as far as it fits. Safe in a signal handler.
void appendSafely(char* line, size_t capacity, size_t* length, const char* text) {
  for (; *text != '\0' && *length < capacity; ++text) line[(*length)++] = *text;
}

// Blocks every signal for its lifetime, so that the handler never sees a
// temporary file half made or half renamed.
class SignalsHeld {
 public:
  SignalsHeld() {
    sigset_t all;
    sigfillset(&all);
    sigprocmask(SIG_BLOCK, &all, &previous);
  }
  ~SignalsHeld() { sigprocmask(SIG_SETMASK, &previous, nullptr); }
  SignalsHeld(const SignalsHeld&) = delete;
  SignalsHeld& operator=(const SignalsHeld&) = delete;

 private:
  sigset_t previous;
};

extern "C" void removeTemporaryOnSignal(int signal) {
  if (temporaryExists && unlink(signalTemporaryName) != 0 && errno != ENOENT) {
    const int error = errno;
    const char* reason = "Unknown error";
    for (const RemoveFailureReason& known : removeFailureReasons) {
      if (known.error == error) reason = known.text;
    }
    char line[sizeof(removeFailureLine)];
    size_t length = removeFailureStartLength;
    std::memcpy(line, removeFailureLine, length);
    appendSafely(line, sizeof(line) - 1, &length, reason);
    line[length++] = '\n';
    if (write(STDERR_FILENO, line, length) < 0) {
      // Nothing more can be done: standard error may be closed.
    }
  }
  // End as the signal would have: it is blocked while this runs, and is
  // delivered with its default action as soon as this returns.
  struct sigaction byDefault = {};
  byDefault.sa_handler = SIG_DFL;
  sigemptyset(&byDefault.sa_mask);
  sigaction(signal, &byDefault, nullptr);
  raise(signal);
}

// Handles `signal` with removeTemporaryOnSignal, unless whoever started the
// process ignores it (nohup, say) or a handler is in place already (a
// sanitizer's, say).
void handleIfDefault(int signal) {
  struct sigaction current = {};
  if (sigaction(signal, nullptr, &current) != 0) return;
  if ((current.sa_flags & SA_SIGINFO) != 0 || current.sa_handler != SIG_DFL) return;
  struct sigaction action = {};
  action.sa_handler = removeTemporaryOnSignal;
  sigfillset(&action.sa_mask);
  sigaction(signal, &action, nullptr);
}

// `descriptor`, moved to 3 or above when it is a standard one, which a file
// gets when its stream was closed: what is meant for that stream must never
// land in the file. Returns -1 with errno set when it cannot be moved (the
// descriptor is then closed).
int aboveStandardStreams(int descriptor) {
  if (descriptor < 0 || descriptor > STDERR_FILENO) return descriptor;
  const int moved = fcntl(descriptor, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  const int error = errno;
  ::close(descriptor);
  errno = error;
  return moved;
}

FileIdentity identityFrom(const struct stat& info) {
  FileIdentity identity;
  identity.device = static_cast<uint64_t>(info.st_dev);
  identity.index = static_cast<uint64_t>(info.st_ino);
  return identity;
}

// Puts the data written to `descriptor` on the disk. Returns 0, or what
// went wrong.
int flushData(int descriptor) {
  for (;;) {
#if defined(__linux__)
    // The data, and what is needed to read it back; not the times.
    const int result = fdatasync(descriptor);
#else
#if defined(F_FULLFSYNC)
    // Past the drive's own cache, where the system can ask for it.
    if (fcntl(descriptor, F_FULLFSYNC) == 0) return 0;
#endif
    const int result = fsync(descriptor);
#endif
    if (result == 0) return 0;
    if (errno != EINTR) return lastError();
  }
}

// strerror_r comes in two kinds: POSIX's returns a number, and writes the
// text into the buffer; GNU's returns the text, which may be its own.
[[maybe_unused]] const char* strerrorText(int result, const char* buffer) {
  return result == 0 ? buffer : nullptr;
}
[[maybe_unused]] const char* strerrorText(const char* result, const char*) { return result; }

// A seed for the temporary names that no one else can guess, drawn once.
uint64_t randomSeed() {
#if defined(DISKPEEL_LINUX_CALLS)
  uint64_t seed = 0;
  for (;;) {
    // Never waits: a system whose pool is not ready yet takes the fallback.
    const ssize_t got = getrandom(&seed, sizeof(seed), GRND_NONBLOCK);
    if (got == static_cast<ssize_t>(sizeof(seed))) return seed;
    if (got < 0 && errno == EINTR) continue;
    break;
  }
#elif defined(DISKPEEL_ARC4RANDOM)
  uint64_t seed = 0;
  // Never fails there. (glibc has it too, but ends the process when the
  // kernel refuses getrandom, so Linux takes the call above.)
  arc4random_buf(&seed, sizeof(seed));
  return seed;
#endif
  struct timespec now = {};
  clock_gettime(CLOCK_REALTIME, &now);
  return internal::seedFromProcessAndTime(
      static_cast<uint64_t>(getpid()),
      static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec));
}

// Flushes the file system that holds the folder, where the folder itself
// cannot be opened, through the output `name` in it. Returns 0, or what
// went wrong; sets *flushed to whether the system could do it.
int flushFileSystemThrough(const char* name, bool* flushed) {
#if defined(DISKPEEL_LINUX_CALLS)
  *flushed = true;
  FileHandle output;
  // Never through a link someone put there, and never waiting on a FIFO.
  const int descriptor =
      aboveStandardStreams(::open(name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (descriptor < 0) return lastError();
  output.reset(descriptor);
  // syncfs does not report EINTR.
  if (syncfs(descriptor) != 0) return lastError();
  return 0;
#else
  static_cast<void>(name);
  *flushed = false;
  return 0;
#endif
}

}  // namespace

NativeHandle noHandle() { return -1; }

namespace internal {

const char* describeErrno(int error, ReasonText* room) {
  const char* text = strerrorText(strerror_r(error, room->text, sizeof(room->text)), room->text);
  if (text != nullptr && text[0] != '\0') return text;
  std::snprintf(room->text, sizeof(room->text), "Unknown error %d", error);
  return room->text;
}

const char* describeSystemError(uint32_t code, ReasonText* room) {
  std::snprintf(room->text, sizeof(room->text), "system error %u", static_cast<unsigned>(code));
  return room->text;
}

}  // namespace internal

void handleSignals(const char* removeFailureStartText) {
  removeFailureStart = removeFailureStartText;
  for (RemoveFailureReason& reason : removeFailureReasons) {
    ReasonText room;
    std::snprintf(reason.text, sizeof(reason.text), "%s", describe(reason.error, &room));
  }
  // A closed pipe and a file size limit become write errors, reported like
  // any other.
  for (int signal : {SIGPIPE, SIGXFSZ}) {
    struct sigaction ignored = {};
    ignored.sa_handler = SIG_IGN;
    sigemptyset(&ignored.sa_mask);
    sigaction(signal, &ignored, nullptr);
  }
  for (int signal : kEndingSignals) handleIfDefault(signal);
#ifdef SIGRTMIN
  for (int signal = SIGRTMIN; signal <= SIGRTMAX; ++signal) handleIfDefault(signal);
#endif
}

int writeText(std::FILE* stream, const char* text, size_t length) {
  // errno tells why only when the library sets it.
  errno = 0;
  if (std::fwrite(text, 1, length, stream) != length || std::fflush(stream) != 0) {
    return lastError();
  }
  return 0;
}

bool identityOf(const char* path, FileIdentity* identity) {
  struct stat info;
  if (stat(path, &info) != 0) return false;
  *identity = identityFrom(info);
  return true;
}

int FileHandle::close() {
  if (value == noHandle()) return 0;
  // Never tried again: the descriptor is gone whatever the result.
  const int result = ::close(value);
  value = noHandle();
  return result == 0 ? 0 : lastError();
}

int InputFile::open(const char* path) {
  close();
  const int descriptor = aboveStandardStreams(::open(path, O_RDONLY | O_CLOEXEC));
  if (descriptor < 0) return lastError();
  handle.reset(descriptor);
  struct stat info;
  identityKnown = fstat(descriptor, &info) == 0;
  // A directory opens for reading here, but is no file to read.
  if (identityKnown && S_ISDIR(info.st_mode)) {
    close();
    return EISDIR;
  }
  if (identityKnown) fileIdentity = identityFrom(info);
  return 0;
}

void InputFile::close() {
  // Closing a file open for reading loses nothing.
  static_cast<void>(handle.close());
  identityKnown = false;
}

bool InputFile::canSeek() const { return lseek(handle.get(), 0, SEEK_CUR) != -1; }

int InputFile::readAt(int64_t offset, uint8_t* dest, size_t size, size_t* got) {
  *got = 0;
  if (offset < 0) return EINVAL;
  while (*got < size) {
    const ssize_t count = pread(handle.get(), dest + *got, size - *got,
                                static_cast<off_t>(offset + static_cast<int64_t>(*got)));
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) return lastError();
    if (count == 0) break;
    *got += static_cast<size_t>(count);
  }
  return 0;
}

int InputFile::readNext(uint8_t* dest, size_t size, size_t* got) {
  *got = 0;
  for (;;) {
    const ssize_t count = read(handle.get(), dest, size);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) return lastError();
    *got = static_cast<size_t>(count);
    return 0;
  }
}

int ReplacementFile::mayReplace() const {
  // Nothing there, or a link to nothing: no earlier file to keep. Otherwise
  // the earlier file is replaced only where it could be opened for writing.
  if (access(finalName, F_OK) != 0) return 0;
  return access(finalName, W_OK) == 0 ? 0 : lastError();
}

int ReplacementFile::createTemporary() {
  // Drawn once a process: the names that follow cannot be guessed either.
  static const uint64_t seed = randomSeed();
  for (int attempt = 0; attempt < internal::kCreateAttempts; ++attempt) {
    internal::temporaryNameFor(finalName, seed, temporaryName);
    SignalsHeld held;
    // The name is known to the clean-up, and to the signal handler with its
    // line, before the file exists; from here to the file's end nothing is
    // allocated.
    std::memcpy(signalTemporaryName, temporaryName, sizeof(temporaryName));
    removeFailureStartLength = 0;
    appendSafely(removeFailureLine, sizeof(removeFailureLine) / 2, &removeFailureStartLength,
                 removeFailureStart);
    appendSafely(removeFailureLine, sizeof(removeFailureLine) / 2, &removeFailureStartLength,
                 temporaryName);
    appendSafely(removeFailureLine, sizeof(removeFailureLine) / 2, &removeFailureStartLength, ": ");
    // As a plain create makes a file: the umask and any default ACL of the
    // folder decide its permissions.
    const int descriptor = ::open(temporaryName, O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0666);
    if (descriptor < 0 && errno == EEXIST) continue;
    if (descriptor < 0) return lastError();
    pending = true;
    temporaryExists = 1;
    const int moved = aboveStandardStreams(descriptor);
    if (moved < 0) {
      const int error = lastError();
      discard();
      return error;
    }
    handle.reset(moved);
    return 0;
  }
  return EEXIST;
}

int ReplacementFile::write(const uint8_t* data, size_t size) {
  while (size > 0) {
    const ssize_t count = ::write(handle.get(), data, size);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) {
      // A write that takes nothing and says nothing is a full device.
      const int error = count < 0 ? lastError() : ENOSPC;
      discard();
      return error;
    }
    data += count;
    size -= static_cast<size_t>(count);
  }
  return 0;
}

int ReplacementFile::flushCloseRename(Step* failed) {
  *failed = Step::kWrite;
  if (const int error = flushData(handle.get())) return error;
  if (const int error = handle.close()) return error;
  *failed = Step::kName;
  SignalsHeld held;
  if (std::rename(temporaryName, finalName) != 0) return lastError();
  temporaryExists = 0;
  pending = false;
  return 0;
}

void ReplacementFile::discard() {
  static_cast<void>(handle.close());
  if (!pending) return;
  SignalsHeld held;
  if (unlink(temporaryName) != 0 && errno != ENOENT) removeError = lastError();
  temporaryExists = 0;
  pending = false;
}

int OutputFolder::flush(Flushed* done) {
  *done = Flushed::kNothing;
  if (lastRenamed[0] == '\0') return 0;
  char through[sizeof(lastRenamed)];
  std::memcpy(through, lastRenamed, sizeof(lastRenamed));
  lastRenamed[0] = '\0';
  *done = Flushed::kFolder;
  FileHandle folder;
  const int descriptor = aboveStandardStreams(::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (descriptor < 0 && errno == EACCES) {
    // A folder that lets files be made but not listed (a drop box, mode
    // 1733) cannot be opened: its file system goes to the disk instead,
    // which costs more, as it waits for every writer there.
    bool flushed = false;
    const int error = flushFileSystemThrough(through, &flushed);
    *done = flushed ? Flushed::kFileSystem : Flushed::kNotFlushed;
    return error;
  }
  if (descriptor < 0) return lastError();
  folder.reset(descriptor);
  for (;;) {
    if (fsync(descriptor) == 0) break;
    if (errno == EINTR) continue;
    // A file system that cannot flush a folder keeps its renames its own way.
    if (errno == EINVAL || errno == ENOTSUP) return 0;
#if EOPNOTSUPP != ENOTSUP
    if (errno == EOPNOTSUPP) return 0;
#endif
    return lastError();
  }
  return folder.close();
}

}  // namespace platform
}  // namespace diskpeel
