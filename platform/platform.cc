#include "platform/platform.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace diskpeel {
namespace platform {
namespace {

// The temporary file of the ReplacementFile in hand, known to the interrupt
// handler. Output names are short, so a fixed buffer does; the handler may
// not allocate.
constexpr char kTemporarySuffix[] = ".partial-XXXXXX";
constexpr size_t kMaxTemporaryName = 64;
volatile std::sig_atomic_t temporaryExists = 0;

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

// Sets errno to the nearest meaning of the last Win32 error.
void setErrnoFromLastError() {
  switch (GetLastError()) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      errno = ENOENT;
      break;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      errno = EACCES;
      break;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      errno = EEXIST;
      break;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      errno = ENOSPC;
      break;
    case ERROR_WRITE_PROTECT:
      errno = EROFS;
      break;
    case ERROR_FILENAME_EXCED_RANGE:
      errno = ENAMETOOLONG;
      break;
    default:
      errno = EIO;
      break;
  }
}

HANDLE handleOf(std::FILE* file) { return reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file))); }

bool identityOfHandle(HANDLE handle, FileIdentity* identity) {
  BY_HANDLE_FILE_INFORMATION info;
  if (handle == INVALID_HANDLE_VALUE || !GetFileInformationByHandle(handle, &info)) return false;
  identity->device = info.dwVolumeSerialNumber;
  identity->index = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  return true;
}

BOOL WINAPI removeTemporaryOnInterrupt(DWORD) {
  // The lock stays taken: the process ends once this returns, and no new
  // temporary file may appear before it does.
  AcquireSRWLockExclusive(&temporaryLock);
  if (temporaryExists) DeleteFileW(temporaryWideName);
  return FALSE;  // on to the default handler, which ends the process
}

void catchInterrupts() {
  static bool caught = false;
  if (caught) return;
  caught = true;
  SetConsoleCtrlHandler(removeTemporaryOnInterrupt, TRUE);
}

}  // namespace

std::vector<std::string> utf8Arguments(int argc, wchar_t** argv) {
  std::vector<std::string> arguments;
  for (int i = 0; i < argc; ++i) arguments.push_back(narrow(argv[i]));
  return arguments;
}

std::FILE* openForReading(const char* path) { return _wfopen(widen(path).c_str(), L"rb"); }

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

bool ReplacementFile::createTemporary() {
  static unsigned counter = 0;
  HANDLE created = INVALID_HANDLE_VALUE;
  for (int attempt = 0; attempt < 100 && created == INVALID_HANDLE_VALUE; ++attempt) {
    char candidate[kMaxTemporaryName];
    const unsigned unique =
        (GetCurrentProcessId() * 7919u + GetTickCount() + counter++) & 0xFFFFFFu;
    std::snprintf(candidate, sizeof(candidate), "%s.partial-%06x", finalName.c_str(), unique);
    AcquireSRWLockExclusive(&temporaryLock);
    // Shared for deletion, so that the interrupt handler can remove it
    // while it is open.
    created =
        CreateFileW(widen(candidate).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                    nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    const DWORD error = GetLastError();
    if (created != INVALID_HANDLE_VALUE) {
      // The name is ASCII, the final name and the suffix.
      for (size_t i = 0; i < kMaxTemporaryName; ++i) {
        temporaryWideName[i] = static_cast<wchar_t>(static_cast<unsigned char>(candidate[i]));
        if (candidate[i] == '\0') break;
      }
      temporaryExists = 1;
      pending = true;
    }
    ReleaseSRWLockExclusive(&temporaryLock);
    if (created == INVALID_HANDLE_VALUE && error != ERROR_FILE_EXISTS) {
      SetLastError(error);
      setErrnoFromLastError();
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
  AcquireSRWLockExclusive(&temporaryLock);
  const bool moved = MoveFileExW(temporaryWideName, widen(finalName.c_str()).c_str(),
                                 MOVEFILE_REPLACE_EXISTING) != 0;
  if (moved) {
    temporaryExists = 0;
    pending = false;
  }
  ReleaseSRWLockExclusive(&temporaryLock);
  if (moved) return true;
  const DWORD attributes = GetFileAttributesW(widen(finalName.c_str()).c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    errno = EISDIR;
  } else {
    setErrnoFromLastError();
  }
  SavedErrno saved;
  discard();
  return false;
}

void ReplacementFile::discard() {
  if (handle != nullptr) CloseHandle(static_cast<HANDLE>(handle));
  handle = nullptr;
  if (!pending) return;
  AcquireSRWLockExclusive(&temporaryLock);
  DeleteFileW(temporaryWideName);
  temporaryExists = 0;
  pending = false;
  ReleaseSRWLockExclusive(&temporaryLock);
}

#else  // POSIX

namespace {

constexpr int kInterrupts[] = {SIGINT, SIGTERM, SIGHUP};
char temporaryName[kMaxTemporaryName];

// Blocks the interrupts for its lifetime, so that the handler never sees a
// temporary file half made or half renamed.
class InterruptsHeld {
 public:
  InterruptsHeld() {
    sigset_t interrupts;
    sigemptyset(&interrupts);
    for (int signal : kInterrupts) sigaddset(&interrupts, signal);
    sigprocmask(SIG_BLOCK, &interrupts, &previous);
  }
  ~InterruptsHeld() { sigprocmask(SIG_SETMASK, &previous, nullptr); }
  InterruptsHeld(const InterruptsHeld&) = delete;
  InterruptsHeld& operator=(const InterruptsHeld&) = delete;

 private:
  sigset_t previous;
};

extern "C" void removeTemporaryOnInterrupt(int signal) {
  if (temporaryExists) unlink(temporaryName);
  // End as the signal would have: it is blocked while this runs, and is
  // delivered with its default action as soon as this returns.
  struct sigaction byDefault = {};
  byDefault.sa_handler = SIG_DFL;
  sigemptyset(&byDefault.sa_mask);
  sigaction(signal, &byDefault, nullptr);
  raise(signal);
}

void catchInterrupts() {
  static bool caught = false;
  if (caught) return;
  caught = true;
  for (int signal : kInterrupts) {
    struct sigaction current = {};
    // A signal ignored by whoever started us (nohup, say) stays ignored.
    if (sigaction(signal, nullptr, &current) != 0 || current.sa_handler == SIG_IGN) continue;
    struct sigaction action = {};
    action.sa_handler = removeTemporaryOnInterrupt;
    sigemptyset(&action.sa_mask);
    for (int other : kInterrupts) sigaddset(&action.sa_mask, other);
    sigaction(signal, &action, nullptr);
  }
}

// The permissions a plain create gives: 0666 less the umask.
mode_t plainCreateMode() {
  static const mode_t mask = [] {
    const mode_t current = umask(0);
    umask(current);
    return current;
  }();
  return 0666 & ~mask;
}

bool identityOfStat(const struct stat& info, FileIdentity* identity) {
  identity->device = static_cast<uint64_t>(info.st_dev);
  identity->index = static_cast<uint64_t>(info.st_ino);
  return true;
}

}  // namespace

std::FILE* openForReading(const char* path) { return std::fopen(path, "rb"); }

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

bool ReplacementFile::createTemporary() {
  const mode_t mode = plainCreateMode();
  int descriptor = -1;
  {
    InterruptsHeld held;
    std::memcpy(temporaryName, finalName.data(), finalName.size());
    std::memcpy(temporaryName + finalName.size(), kTemporarySuffix, sizeof(kTemporarySuffix));
    descriptor = mkstemp(temporaryName);
    if (descriptor < 0) return false;
    temporaryExists = 1;
    pending = true;
  }
  // mkstemp makes the file readable by its owner alone.
  if (fchmod(descriptor, mode) == 0) stream = fdopen(descriptor, "wb");
  if (stream != nullptr) return true;
  SavedErrno saved;
  ::close(descriptor);
  discard();
  return false;
}

bool ReplacementFile::replace() {
  {
    InterruptsHeld held;
    if (std::rename(temporaryName, finalName.c_str()) == 0) {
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
  InterruptsHeld held;
  unlink(temporaryName);
  temporaryExists = 0;
  pending = false;
}

#endif  // _WIN32

ReplacementFile::~ReplacementFile() { discard(); }

bool ReplacementFile::create(const char* name) {
  discard();
  finalName = name;
  if (finalName.size() + sizeof(kTemporarySuffix) > kMaxTemporaryName) {
    errno = ENAMETOOLONG;
    return false;
  }
  catchInterrupts();
  return createTemporary();
}

}  // namespace platform
}  // namespace diskpeel
