// The platform seam on POSIX systems.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include "platform/platform.h"
#include "platform/platform_internal.h"

namespace diskpeel {
namespace platform {
namespace {

using internal::kMaxTemporaryName;

// What went wrong in the call that just failed: errno, which a library may
// leave unset.
int lastError() { return errno != 0 ? errno : kNoReason; }

// The temporary file of the ReplacementFile in hand, for the signal handler.
volatile std::sig_atomic_t temporaryExists = 0;
char signalTemporaryName[kMaxTemporaryName];

// What handleSignals() was given, for the line the signal handler writes
// when it cannot remove the temporary file.
const char* signalProgramName = "";
const char* signalRemoveFailureFormat = "";

// Signals whose default action ends the process, besides SIGKILL, which
// cannot be caught, and SIGPIPE and SIGXFSZ, which are ignored.
constexpr int kEndingSignals[] = {
    SIGHUP,    SIGINT,  SIGQUIT, SIGILL,  SIGTRAP, SIGABRT, SIGBUS,    SIGFPE,  SIGUSR1,
    SIGSEGV,   SIGUSR2, SIGALRM, SIGTERM, SIGXCPU, SIGSYS,  SIGVTALRM, SIGPROF,
#ifdef SIGSTKFLT
    SIGSTKFLT,
#endif
#ifdef SIGIO
    SIGIO,
#endif
#ifdef SIGPWR
    SIGPWR,
#endif
#ifdef SIGEMT
    SIGEMT,
#endif
};

// The system's reasons for a failed unlink, looked up by the signal handler,
// which may not call strerror; any other is "Unknown error".
struct RemoveFailureReason {
  int error;
  char text[80];
};
RemoveFailureReason removeFailureReasons[] = {
    {EACCES, {}}, {EBUSY, {}},   {EIO, {}},   {EISDIR, {}}, {ELOOP, {}},
    {ENOMEM, {}}, {ENOTDIR, {}}, {EPERM, {}}, {EROFS, {}},  {ENAMETOOLONG, {}},
};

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

// Appends `text` to the line of `capacity` bytes at `line` from *length on,
// as far as it fits. Safe in a signal handler.
void appendSafely(char* line, size_t capacity, size_t* length, const char* text) {
  for (; *text != '\0' && *length < capacity; ++text) line[(*length)++] = *text;
}

// Writes the line that says the temporary file could not be removed, for
// `error`, to standard error. Safe in a signal handler.
void writeRemoveFailure(int error) {
  const char* reason = "Unknown error";
  for (const RemoveFailureReason& known : removeFailureReasons) {
    if (known.error == error) reason = known.text;
  }
  const char* const values[] = {signalProgramName, signalTemporaryName, reason};
  size_t used = 0;
  char line[256];
  size_t length = 0;
  for (const char* at = signalRemoveFailureFormat; *at != '\0' && length < sizeof(line); ++at) {
    if (at[0] == '%' && at[1] == 's' && used < 3) {
      appendSafely(line, sizeof(line), &length, values[used++]);
      ++at;
    } else {
      line[length++] = *at;
    }
  }
  if (write(STDERR_FILENO, line, length) < 0) return;  // nothing more can be done
}

extern "C" void removeTemporaryOnSignal(int signal) {
  if (temporaryExists && unlink(signalTemporaryName) != 0 && errno != ENOENT) {
    writeRemoveFailure(errno);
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

int descriptorOf(intptr_t handle) { return static_cast<int>(handle); }

FileIdentity identityFrom(const struct stat& info) {
  FileIdentity identity;
  identity.device = static_cast<uint64_t>(info.st_dev);
  identity.index = static_cast<uint64_t>(info.st_ino);
  return identity;
}

}  // namespace

namespace internal {

std::string describeSystemError(uint32_t code) { return "system error " + std::to_string(code); }

}  // namespace internal

void handleSignals(const char* programName, const char* removeFailureFormat) {
  signalProgramName = programName;
  signalRemoveFailureFormat = removeFailureFormat;
  for (RemoveFailureReason& reason : removeFailureReasons) {
    std::snprintf(reason.text, sizeof(reason.text), "%s", std::strerror(reason.error));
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

int writeText(std::FILE* stream, const char* text) {
  // errno tells why only when the library sets it.
  errno = 0;
  if (std::fputs(text, stream) < 0 || std::fflush(stream) != 0) return lastError();
  return 0;
}

bool identityOf(const char* path, FileIdentity* identity) {
  struct stat info;
  if (stat(path, &info) != 0) return false;
  *identity = identityFrom(info);
  return true;
}

int InputFile::open(const char* path) {
  close();
  const int descriptor = ::open(path, O_RDONLY | O_CLOEXEC);
  if (descriptor < 0) return lastError();
  struct stat info;
  identityKnown = fstat(descriptor, &info) == 0;
  // A directory opens for reading here, but is no file to read.
  if (identityKnown && S_ISDIR(info.st_mode)) {
    ::close(descriptor);
    identityKnown = false;
    return EISDIR;
  }
  if (identityKnown) fileIdentity = identityFrom(info);
  handle = descriptor;
  return 0;
}

void InputFile::close() {
  if (isOpen()) ::close(descriptorOf(handle));
  handle = kNoHandle;
  identityKnown = false;
}

bool InputFile::canSeek() const { return lseek(descriptorOf(handle), 0, SEEK_CUR) != -1; }

int InputFile::readAt(int64_t offset, uint8_t* dest, size_t size, size_t* got) {
  *got = 0;
  if (offset < 0) return EINVAL;
  while (*got < size) {
    const ssize_t count = pread(descriptorOf(handle), dest + *got, size - *got,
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
    const ssize_t count = read(descriptorOf(handle), dest, size);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) return lastError();
    *got = static_cast<size_t>(count);
    return 0;
  }
}

int ReplacementFile::mayReplace() const {
  // Nothing there, or a link to nothing: no earlier file to keep. Otherwise
  // the earlier file is replaced only where it could be opened for writing.
  if (access(finalName.c_str(), F_OK) != 0) return 0;
  return access(finalName.c_str(), W_OK) == 0 ? 0 : lastError();
}

int ReplacementFile::createTemporary() {
  // The names differ from process to process and from run to run.
  static const uint64_t seed = [] {
    struct timespec now = {};
    clock_gettime(CLOCK_REALTIME, &now);
    return (static_cast<uint64_t>(getpid()) << 32) ^
           static_cast<uint64_t>(now.tv_sec * 1000000000 + now.tv_nsec);
  }();
  for (int attempt = 0; attempt < internal::kCreateAttempts; ++attempt) {
    const std::string candidate = internal::temporaryNameFor(finalName, seed);
    SignalsHeld held;
    // As a plain create makes a file: the umask and any default ACL of the
    // folder decide its permissions.
    const int descriptor = ::open(candidate.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0666);
    if (descriptor < 0 && errno == EEXIST) continue;
    if (descriptor < 0) return lastError();
    handle = descriptor;
    temporaryName = candidate;
    std::memcpy(signalTemporaryName, candidate.c_str(), candidate.size() + 1);
    temporaryExists = 1;
    pending = true;
    return 0;
  }
  return EEXIST;
}

int ReplacementFile::write(const uint8_t* data, size_t size) {
  while (size > 0) {
    const ssize_t count = ::write(descriptorOf(handle), data, size);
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

int ReplacementFile::close() {
  const int result = ::close(descriptorOf(handle));
  handle = kNoHandle;
  if (result == 0) return 0;
  const int error = lastError();
  discard();
  return error;
}

int ReplacementFile::replace() {
  int error = 0;
  {
    SignalsHeld held;
    if (std::rename(temporaryName.c_str(), finalName.c_str()) == 0) {
      temporaryExists = 0;
      pending = false;
      return 0;
    }
    error = lastError();
  }
  discard();
  return error;
}

void ReplacementFile::discard() {
  if (handle != kNoHandle) ::close(descriptorOf(handle));
  handle = kNoHandle;
  if (!pending) return;
  SignalsHeld held;
  if (unlink(temporaryName.c_str()) != 0 && errno != ENOENT) removeError = lastError();
  temporaryExists = 0;
  pending = false;
}

}  // namespace platform
}  // namespace diskpeel
