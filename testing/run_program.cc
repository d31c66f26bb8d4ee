#include "testing/run_program.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "testing/files.h"

namespace diskpeel {
namespace test {
namespace {

// Starts the writer process that feeds the program's input; returns its
// pid, or -1. `pipeEnds` is the pipe for standard input when there is no
// feed path.
pid_t startFeeder(const ProgramOptions& options, const int pipeEnds[2]) {
  const pid_t pid = fork();
  if (pid != 0) return pid;
  signal(SIGPIPE, SIG_IGN);
  int fd = -1;
  if (options.feedPath.empty()) {
    close(pipeEnds[0]);
    fd = pipeEnds[1];
  } else {
    fd = open(options.feedPath.c_str(), O_WRONLY);
  }
  if (fd >= 0) options.feed(fd);
  _exit(0);
}

}  // namespace

ProgramResult runProgram(const std::vector<std::string>& args, const ProgramOptions& options) {
  ProgramResult result;
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  int pipeEnds[2] = {-1, -1};
  int outputEnds[2] = {-1, -1};
  const bool feedsPipe = options.feed && options.feedPath.empty();
  if (out == nullptr || err == nullptr || args.empty() || (feedsPipe && pipe(pipeEnds) != 0) ||
      (options.outputReaderGone && pipe(outputEnds) != 0)) {
    if (out != nullptr) std::fclose(out);
    if (err != nullptr) std::fclose(err);
    return result;
  }
  // The reader of standard output goes before the program writes a line.
  if (options.outputReaderGone) close(outputEnds[0]);
  std::vector<char*> argv;
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  std::fflush(nullptr);
  const pid_t feeder = options.feed ? startFeeder(options, pipeEnds) : -1;
  const pid_t pid = fork();
  if (pid == 0) {
    const int input = feedsPipe ? pipeEnds[0] : open("/dev/null", O_RDONLY);
    if (feedsPipe) close(pipeEnds[1]);
    const int output = options.outputReaderGone ? outputEnds[1]
                       : options.outputPath.empty()
                           ? fileno(out)
                           : open(options.outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int errors = options.errorsToOutput ? output : fileno(err);
    if (!options.dir.empty() && chdir(options.dir.c_str()) != 0) _exit(127);
    if (input < 0 || output < 0 || dup2(input, 0) < 0 || dup2(output, 1) < 0 ||
        dup2(errors, 2) < 0) {
      _exit(127);
    }
    for (int stream : options.closedStreams) close(stream);
      // Nothing else open, as a shell starts a program: what the tests hold
      // open would take descriptors a limit counts. One call where the
      // kernel has it; else each descriptor the limit allows.
#ifdef SYS_close_range
    if (syscall(SYS_close_range, 3u, ~0u, 0u) != 0)
#endif
    {
      const long maxOpen = sysconf(_SC_OPEN_MAX);
      for (int descriptor = 3; descriptor < (maxOpen > 0 ? maxOpen : 1024); ++descriptor) {
        close(descriptor);
      }
    }
    // Signals as a shell leaves them, even when the tests themselves run
    // with some ignored or blocked (in the background, say): SIGPIPE and
    // SIGXFSZ end the program unless it ignores them itself.
    for (int number = 1; number < NSIG; ++number) {
      signal(number, SIG_DFL);
    }
    for (int number : options.ignoredSignals) signal(number, SIG_IGN);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    const rlimit noCore = {0, 0};
    setrlimit(RLIMIT_CORE, &noCore);
    for (const std::string& setting : options.environment) {
      putenv(const_cast<char*>(setting.c_str()));
    }
    if (options.fileSizeLimit >= 0) {
      const rlimit limit = {static_cast<rlim_t>(options.fileSizeLimit),
                            static_cast<rlim_t>(options.fileSizeLimit)};
      if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(127);
    }
    for (const auto& [resource, value] : options.limits) {
      const rlimit limit = {static_cast<rlim_t>(value), static_cast<rlim_t>(value)};
      if (setrlimit(static_cast<__rlimit_resource_t>(resource), &limit) != 0) _exit(127);
    }
    if (options.fileModeMask >= 0) umask(static_cast<mode_t>(options.fileModeMask));
    if (options.ordinaryUser && geteuid() == 0 &&
        (setgroups(0, nullptr) != 0 ||
         setresgid(kOrdinaryUser, kOrdinaryUser, kOrdinaryUser) != 0 ||
         setresuid(kOrdinaryUser, kOrdinaryUser, kOrdinaryUser) != 0)) {
      _exit(127);
    }
    execv(argv[0], argv.data());
    _exit(127);
  }
  if (feedsPipe) {
    close(pipeEnds[0]);
    close(pipeEnds[1]);
  }
  if (options.outputReaderGone) close(outputEnds[1]);

  int status = 0;
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(options.timeoutSeconds);
  pid_t ended = 0;
  while (pid > 0 && (ended = waitpid(pid, &status, WNOHANG)) == 0) {
    if (options.whileRunning) options.whileRunning(pid);
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      result.timedOut = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  if (ended == pid && WIFEXITED(status)) {
    result.ran = true;
    result.status = WEXITSTATUS(status);
  } else if (ended == pid && WIFSIGNALED(status)) {
    result.ran = true;
    result.signal = WTERMSIG(status);
  }
  if (feeder > 0) {
    kill(feeder, SIGKILL);
    waitpid(feeder, nullptr, 0);
  }
  result.out = streamContents(out);
  result.err = streamContents(err);
  std::fclose(out);
  std::fclose(err);
  return result;
}

ProgramResult runProgram(const std::vector<std::string>& args, const std::string& dir) {
  ProgramOptions options;
  options.dir = dir;
  return runProgram(args, options);
}

bool canRunAsOrdinaryUser(const std::string& path) {
  if (geteuid() != 0) return true;
  const pid_t pid = fork();
  if (pid == 0) {
    const bool reached = setgroups(0, nullptr) == 0 &&
                         setresgid(kOrdinaryUser, kOrdinaryUser, kOrdinaryUser) == 0 &&
                         setresuid(kOrdinaryUser, kOrdinaryUser, kOrdinaryUser) == 0 &&
                         access(path.c_str(), X_OK) == 0;
    _exit(reached ? 0 : 1);
  }
  int status = 0;
  return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

bool giveToOrdinaryUser(const std::string& path) {
  return geteuid() != 0 || lchown(path.c_str(), kOrdinaryUser, kOrdinaryUser) == 0;
}

std::string findOnPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    const std::string candidate = dirs.substr(start, end - start) + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return "";
}

ScopedProcess::ScopedProcess(const std::vector<std::string>& command, const std::string& dir,
                             const std::string& ready) {
  int output[2];
  if (pipe(output) != 0) return;
  pid_ = fork();
  if (pid_ == 0) {
    dup2(output[1], STDOUT_FILENO);
    close(output[0]);
    close(output[1]);
    std::vector<char*> argv;
    for (const std::string& arg : command) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    if (chdir(dir.c_str()) == 0) execv(argv[0], argv.data());
    _exit(127);
  }
  close(output[1]);
  std::string said;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (pid_ > 0 && said.find(ready) == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    pollfd readable = {output[0], POLLIN, 0};
    if (poll(&readable, 1, 100) <= 0) continue;
    char chunk[256];
    const ssize_t got = read(output[0], chunk, sizeof(chunk));
    if (got <= 0) break;
    said.append(chunk, static_cast<size_t>(got));
  }
  close(output[0]);
  started_ = said.find(ready) != std::string::npos;
}

ScopedProcess::~ScopedProcess() {
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
}

ScopedTmpfs::ScopedTmpfs(const std::string& folder) : folder_(folder) {
  const std::string mount = findOnPath("mount");
  mounted_ = geteuid() == 0 && !mount.empty() &&
             runProgram({mount, "-t", "tmpfs", "-o", "size=4m", "tmpfs", folder}, "").status == 0;
}

ScopedTmpfs::~ScopedTmpfs() {
  if (mounted_) runProgram({findOnPath("umount"), folder_}, "");
}

}  // namespace test
}  // namespace diskpeel
