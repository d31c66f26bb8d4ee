#include "platform/platform.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <iterator>

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#endif

namespace diskpeel {
namespace platform {
namespace {

// Temporary files are named NAME.partial-XXXXXX, with six letters or digits
// that differ from run to run. Output names are short, so a fixed buffer
// holds the name for the signal handler, which may not allocate.
constexpr char kTemporaryInfix[] = ".partial-";
constexpr size_t kUniqueLength = 6;
constexpr size_t kMaxTemporaryName = 64;
// A name already taken is tried again under another, this many times.
constexpr int kCreateAttempts = 100;
volatile std::sig_atomic_t temporaryExists = 0;

// What handleSignals() was given, for the line a signal handler writes when
// it cannot remove the temporary file.
const char* signalProgramName = "";
const char* signalRemoveFailureFormat = "";

// The next unique part of a temporary file's name: letters and digits only,
// in one case, so that it is the same name on every file system. `seed` (the
// process and the time) counts the first time only; every call moves on.
std::string uniqueSuffix(uint64_t seed) {
  static uint64_t state = seed;
  // splitmix64: every call moves on, and nearby seeds give unrelated names.
  state += 0x9E3779B97F4A7C15u;
  uint64_t mixed = state;
  mixed = (mixed ^ (mixed >> 30)) * 0xBF58476D1CE4E5B9u;
  mixed = (mixed ^ (mixed >> 27)) * 0x94D049BB133111EBu;
  mixed ^= mixed >> 31;
  constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string suffix(kUniqueLength, '0');
  for (char& digit : suffix) {
    digit = kDigits[mixed % 36];
    mixed /= 36;
  }
  return suffix;
}

// Keeps errno across the clean-up after a failure.
class SavedErrno {
 public:
  SavedErrno() : saved(errno) {}
  ~SavedErrno() { errno = saved; }
  SavedErrno(const SavedErrno&) = delete;
  SavedErrno& operator=(const SavedErrno&) = delete;

 private:
  int saved;
};

}  // namespace

#ifdef _WIN32

namespace {

// Held while a temporary file comes into being or leaves, and by the Ctrl-C
// handler, which runs on a thread of its own.
SRWLOCK temporaryLock = SRWLOCK_INIT;
wchar_t temporaryWideName[kMaxTemporaryName];

// A replace that meets a file held open by another program (a virus scanner,
// an indexer, another run) is tried again after these pauses, in
// milliseconds: about a second in all.
constexpr DWORD kReplaceRetryPauses[] = {16, 32, 64, 128, 256, 512};

std::wstring widen(const char* utf8) {
  const int size = MultiByteToWideChar(CP_UTF8, 0, utf8, -1, nullptr, 0);
  if (size <= 0) return std::wstring();
  std::wstring wide(static_cast<size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8, -1, &wide[0], size);
  wide.resize(static_cast<size_t>(size) - 1);
  return wide;
}

std::string narrow(const wchar_t* wide) {
  const int size = WideCharToMultiByte(CP_UTF8, 0, wide, -1, nullptr, 0, nullptr, nullptr);
  if (size <= 0) return std::string();
  std::string utf8(static_cast<size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide, -1, &utf8[0], size, nullptr, nullptr);
  utf8.resize(static_cast<size_t>(size) - 1);
  return utf8;
}

// The nearest errno meaning of the Win32 error `error`.
int errnoOf(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      return EACCES;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return EEXIST;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    case ERROR_WRITE_PROTECT:
      return EROFS;
    case ERROR_FILENAME_EXCED_RANGE:
      return ENAMETOOLONG;
    default:
      return EIO;
  }
}

// Sets errno to the nearest meaning of the last Win32 error.
void setErrnoFromLastError() { errno = errnoOf(GetLastError()); }

bool isDirectory(const wchar_t* path) {
  const DWORD attributes = GetFileAttributesW(path);
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

bool isReadOnlyFile(const wchar_t* path) {
  const DWORD attributes = GetFileAttributesW(path);
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) != 0 &&
         (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

HANDLE handleOf(std::FILE* file) { return reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file))); }

bool identityOfHandle(HANDLE handle, FileIdentity* identity) {
  BY_HANDLE_FILE_INFORMATION info;
  if (handle == INVALID_HANDLE_VALUE || !GetFileInformationByHandle(handle, &info)) return false;
  identity->device = info.dwVolumeSerialNumber;
  identity->index = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  return true;
}

// Removes the temporary file, if there is one; false, with the Win32 error
// in *error, when it is there and cannot be removed. Needs temporaryLock.
bool deleteTemporary(DWORD* error) {
  if (!temporaryExists) return true;
  temporaryExists = 0;
  if (DeleteFileW(temporaryWideName)) return true;
  *error = GetLastError();
  return *error == ERROR_FILE_NOT_FOUND;
}

BOOL WINAPI removeTemporaryOnInterrupt(DWORD) {
  // The lock stays taken: the process ends once this returns, and no new
  // temporary file may appear before it does.
  AcquireSRWLockExclusive(&temporaryLock);
  DWORD error = 0;
  if (!deleteTemporary(&error)) {
    char line[512];
    std::snprintf(line, sizeof(line), signalRemoveFailureFormat, signalProgramName,
                  narrow(temporaryWideName).c_str(), std::strerror(errnoOf(error)));
    writeText(stderr, line);
  }
  return FALSE;  // on to the default handler, which ends the process
}

}  // namespace

std::vector<std::string> utf8Arguments(int argc, wchar_t** argv) {
  std::vector<std::string> arguments;
  for (int i = 0; i < argc; ++i) arguments.push_back(narrow(argv[i]));
  return arguments;
}

void handleSignals(const char* programName, const char* removeFailureFormat) {
  signalProgramName = programName;
  signalRemoveFailureFormat = removeFailureFormat;
  SetConsoleCtrlHandler(removeTemporaryOnInterrupt, TRUE);
}

std::FILE* openForReading(const char* path) {
  const std::wstring wide = widen(path);
  std::FILE* file = _wfopen(wide.c_str(), L"rb");
  // Windows refuses to open a directory as a file, and calls it a denied
  // access.
  if (file == nullptr && errno == EACCES && isDirectory(wide.c_str())) errno = EISDIR;
  return file;
}

void writeText(std::FILE* stream, const char* text) {
  const HANDLE handle = handleOf(stream);
  DWORD mode = 0;
  if (!GetConsoleMode(handle, &mode)) {
    // At once, so that a log shared with standard output keeps the order of
    // events.
    std::fputs(text, stream);
    std::fflush(stream);
    return;
  }
  // A console shows wide characters as they are; the line ends are the
  // console's.
  std::wstring wide;
  for (wchar_t ch : widen(text)) {
    if (ch == L'\n') wide += L'\r';
    wide += ch;
  }
  std::fflush(stream);
  DWORD written = 0;
  WriteConsoleW(handle, wide.data(), static_cast<DWORD>(wide.size()), &written, nullptr);
}

bool seekTo(std::FILE* file, int64_t offset) { return _fseeki64(file, offset, SEEK_SET) == 0; }

bool canSeek(std::FILE* file) { return GetFileType(handleOf(file)) == FILE_TYPE_DISK; }

bool identityOf(std::FILE* file, FileIdentity* identity) {
  return identityOfHandle(handleOf(file), identity);
}

bool identityOf(const char* path, FileIdentity* identity) {
  // No access is asked for, so the file is not opened for reading or
  // writing, and a directory can be asked too.
  const HANDLE handle =
      CreateFileW(widen(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return false;
  const bool found = identityOfHandle(handle, identity);
  CloseHandle(handle);
  return found;
}

bool ReplacementFile::mayReplace() const {
  // Opening a read-only file for writing is refused; so is replacing it.
  if (!isReadOnlyFile(widen(finalName.c_str()).c_str())) return true;
  errno = EACCES;
  return false;
}

bool ReplacementFile::createTemporary() {
  HANDLE created = INVALID_HANDLE_VALUE;
  for (int attempt = 0; attempt < kCreateAttempts && created == INVALID_HANDLE_VALUE; ++attempt) {
    const std::string candidate =
        finalName + kTemporaryInfix +
        uniqueSuffix((uint64_t{GetCurrentProcessId()} << 32) ^ GetTickCount64());
    const std::wstring wide = widen(candidate.c_str());
    AcquireSRWLockExclusive(&temporaryLock);
    // Shared for deletion, so that the interrupt handler can remove it
    // while it is open.
    created = CreateFileW(wide.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                          CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    const DWORD error = GetLastError();
    if (created != INVALID_HANDLE_VALUE) {
      // The name is ASCII: the final name and the suffix.
      std::copy(wide.c_str(), wide.c_str() + wide.size() + 1, temporaryWideName);
      temporaryName = candidate;
      temporaryExists = 1;
      pending = true;
    }
    ReleaseSRWLockExclusive(&temporaryLock);
    if (created == INVALID_HANDLE_VALUE && error != ERROR_FILE_EXISTS) {
      errno = errnoOf(error);
      return false;
    }
  }
  if (created == INVALID_HANDLE_VALUE) {
    errno = EEXIST;
    return false;
  }
  handle = created;
  return true;
}

bool ReplacementFile::write(const uint8_t* data, size_t size) {
  // Written straight to the file: a short write is then seen and never
  // taken for a whole one.
  while (size > 0) {
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(size, DWORD{1} << 30));
    DWORD written = 0;
    if (!WriteFile(static_cast<HANDLE>(handle), data, chunk, &written, nullptr)) {
      setErrnoFromLastError();
      SavedErrno saved;
      discard();
      return false;
    }
    if (written == 0) {
      errno = ENOSPC;
      SavedErrno saved;
      discard();
      return false;
    }
    data += written;
    size -= written;
  }
  return true;
}

bool ReplacementFile::close() {
  const bool closed = CloseHandle(static_cast<HANDLE>(handle)) != 0;
  handle = nullptr;
  if (closed) return true;
  setErrnoFromLastError();
  SavedErrno saved;
  discard();
  return false;
}

bool ReplacementFile::replace() {
  const std::wstring target = widen(finalName.c_str());
  DWORD error = 0;
  for (size_t attempt = 0;; ++attempt) {
    AcquireSRWLockExclusive(&temporaryLock);
    const bool moved = MoveFileExW(temporaryWideName, target.c_str(), MOVEFILE_REPLACE_EXISTING);
    error = moved ? 0 : GetLastError();
    if (moved) {
      temporaryExists = 0;
      pending = false;
    }
    ReleaseSRWLockExclusive(&temporaryLock);
    if (moved) return true;
    // Another program may hold the file a moment; a directory or a
    // read-only file at the name stays for good.
    const bool held = error == ERROR_SHARING_VIOLATION || error == ERROR_ACCESS_DENIED;
    if (!held || attempt == std::size(kReplaceRetryPauses) || isDirectory(target.c_str()) ||
        isReadOnlyFile(target.c_str())) {
      break;
    }
    Sleep(kReplaceRetryPauses[attempt]);
  }
  errno = isDirectory(target.c_str()) ? EISDIR : errnoOf(error);
  SavedErrno saved;
  discard();
  return false;
}

void ReplacementFile::discard() {
  if (handle != nullptr) CloseHandle(static_cast<HANDLE>(handle));
  handle = nullptr;
  if (!pending) return;
  AcquireSRWLockExclusive(&temporaryLock);
  DWORD error = 0;
  if (!deleteTemporary(&error)) removeError = errnoOf(error);
  pending = false;
  ReleaseSRWLockExclusive(&temporaryLock);
}

#else  // POSIX

namespace {

char signalTemporaryName[kMaxTemporaryName];

// Signals whose default action ends the process, besides SIGKILL, which
// cannot be caught, and SIGPIPE and SIGXFSZ, which are ignored.
constexpr int kEndingSignals[] = {
    SIGHUP,    SIGINT,  SIGQUIT, SIGILL,  SIGTRAP, SIGABRT,   SIGBUS,  SIGFPE, SIGUSR1,
    SIGSEGV,   SIGUSR2, SIGALRM, SIGTERM, SIGXCPU, SIGVTALRM, SIGPROF, SIGSYS,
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

// Blocks every signal for its lifetime, so that a handler never sees a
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

bool identityOfStat(const struct stat& info, FileIdentity* identity) {
  identity->device = static_cast<uint64_t>(info.st_dev);
  identity->index = static_cast<uint64_t>(info.st_ino);
  return true;
}

}  // namespace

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

std::FILE* openForReading(const char* path) {
  std::FILE* file = std::fopen(path, "rb");
  if (file == nullptr) return nullptr;
  // A directory opens for reading here, but is no file to read.
  struct stat info;
  if (fstat(fileno(file), &info) == 0 && S_ISDIR(info.st_mode)) {
    std::fclose(file);
    errno = EISDIR;
    return nullptr;
  }
  return file;
}

void writeText(std::FILE* stream, const char* text) { std::fputs(text, stream); }

bool seekTo(std::FILE* file, int64_t offset) {
  if (offset < 0) {
    errno = EINVAL;
    return false;
  }
  return fseeko(file, static_cast<off_t>(offset), SEEK_SET) == 0;
}

bool canSeek(std::FILE* file) { return lseek(fileno(file), 0, SEEK_CUR) != -1; }

bool identityOf(std::FILE* file, FileIdentity* identity) {
  struct stat info;
  return fstat(fileno(file), &info) == 0 && identityOfStat(info, identity);
}

bool identityOf(const char* path, FileIdentity* identity) {
  struct stat info;
  return stat(path, &info) == 0 && identityOfStat(info, identity);
}

bool ReplacementFile::mayReplace() const {
  // Nothing there, or a link to nothing: no earlier file to keep. Otherwise
  // the earlier file is replaced only where it could be opened for writing.
  if (access(finalName.c_str(), F_OK) != 0) return true;
  return access(finalName.c_str(), W_OK) == 0;
}

bool ReplacementFile::createTemporary() {
  int descriptor = -1;
  for (int attempt = 0; descriptor < 0; ++attempt) {
    if (attempt == kCreateAttempts) {
      errno = EEXIST;
      return false;
    }
    struct timespec now = {};
    clock_gettime(CLOCK_REALTIME, &now);
    const std::string candidate =
        finalName + kTemporaryInfix +
        uniqueSuffix((static_cast<uint64_t>(getpid()) << 32) ^
                     static_cast<uint64_t>(now.tv_sec * 1000000000 + now.tv_nsec));
    SignalsHeld held;
    // As a plain create makes a file: the umask and any default ACL of the
    // folder decide its permissions.
    descriptor = open(candidate.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0666);
    if (descriptor < 0) {
      if (errno != EEXIST) return false;
      continue;
    }
    temporaryName = candidate;
    std::memcpy(signalTemporaryName, candidate.c_str(), candidate.size() + 1);
    temporaryExists = 1;
    pending = true;
  }
  stream = fdopen(descriptor, "wb");
  if (stream != nullptr) return true;
  SavedErrno saved;
  ::close(descriptor);
  discard();
  return false;
}

bool ReplacementFile::replace() {
  {
    SignalsHeld held;
    if (std::rename(temporaryName.c_str(), finalName.c_str()) == 0) {
      temporaryExists = 0;
      pending = false;
      return true;
    }
  }
  SavedErrno saved;
  discard();
  return false;
}

bool ReplacementFile::write(const uint8_t* data, size_t size) {
  if (std::fwrite(data, 1, size, stream) == size) return true;
  SavedErrno saved;
  discard();
  return false;
}

bool ReplacementFile::close() {
  const int result = std::fclose(stream);
  stream = nullptr;
  if (result == 0) return true;
  SavedErrno saved;
  discard();
  return false;
}

void ReplacementFile::discard() {
  if (stream != nullptr) std::fclose(stream);
  stream = nullptr;
  if (!pending) return;
  SignalsHeld held;
  if (unlink(temporaryName.c_str()) != 0 && errno != ENOENT) removeError = errno;
  temporaryExists = 0;
  pending = false;
}

#endif  // _WIN32

ReplacementFile::~ReplacementFile() { discard(); }

bool ReplacementFile::create(const char* name) {
  discard();
  finalName = name;
  temporaryName.clear();
  removeError = 0;
  if (finalName.size() + sizeof(kTemporaryInfix) + kUniqueLength > kMaxTemporaryName) {
    errno = ENAMETOOLONG;
    return false;
  }
  return mayReplace() && createTemporary();
}

const char* ReplacementFile::leftBehind(int* error) const {
  if (removeError == 0) return nullptr;
  *error = removeError;
  return temporaryName.c_str();
}

}  // namespace platform
}  // namespace diskpeel
