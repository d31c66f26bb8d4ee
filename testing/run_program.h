// Runs a program as a child process and captures what it prints.
#ifndef DISKPEEL_TESTING_RUN_PROGRAM_H_
#define DISKPEEL_TESTING_RUN_PROGRAM_H_

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace diskpeel {
namespace testing {

struct ProgramResult {
  bool ran = false;  // the program started and ended by itself or by a signal
  int status = -1;   // its exit status, or -1 when a signal ended it
  int signal = 0;    // the signal that ended it, or 0
  bool timedOut = false;
  std::string out;  // everything it wrote to standard output
  std::string err;  // everything it wrote to standard error
};

struct ProgramOptions {
  std::string dir;  // the directory it runs in
  // Standard output goes to this file (say /dev/full) instead of `out`.
  std::string outputPath;
  // Standard error goes where standard output goes, so `out` holds both.
  bool errorsToOutput = false;
  // Called in a writer process of its own with a descriptor to write the
  // program's input to: the write end of a pipe on its standard input, or
  // `feedPath` (a FIFO) opened for writing. Without it, standard input is
  // /dev/null.
  std::function<void(int)> feed;
  std::string feedPath;
  // RLIMIT_FSIZE in the child, with SIGXFSZ ignored, so that writing past
  // it fails with EFBIG; -1 for none.
  int64_t fileSizeLimit = -1;
  // NAME=value settings added to the environment.
  std::vector<std::string> environment;
  // The program is killed after this long.
  int timeoutSeconds = 120;
};

// Runs args[0] with the arguments args[1..] and waits for it to end.
ProgramResult runProgram(const std::vector<std::string>& args, const ProgramOptions& options);
// The same in directory `dir`, with no standard input.
ProgramResult runProgram(const std::vector<std::string>& args, const std::string& dir);

// The full path of the program `name` found on PATH, or "" when there is none.
std::string findOnPath(const std::string& name);

}  // namespace testing
}  // namespace diskpeel

#endif  // DISKPEEL_TESTING_RUN_PROGRAM_H_
