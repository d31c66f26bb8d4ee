// Runs a program as a child process and captures what it prints.
#ifndef DISKPEEL_TESTING_RUN_PROGRAM_H_
#define DISKPEEL_TESTING_RUN_PROGRAM_H_

#include <string>
#include <vector>

namespace diskpeel {
namespace testing {

struct ProgramResult {
  bool ran = false;  // the program started and exited normally
  int status = -1;   // its exit status
  std::string out;   // everything it wrote to standard output
  std::string err;   // everything it wrote to standard error
};

// Runs args[0] with the arguments args[1..] in directory `dir`, with no
// standard input, and waits for it to end.
ProgramResult runProgram(const std::vector<std::string>& args, const std::string& dir);

}  // namespace testing
}  // namespace diskpeel

#endif  // DISKPEEL_TESTING_RUN_PROGRAM_H_
