// End-to-end tests of the hold between an output's rename and its line: a
// signal waits there while the line can go out, and ends the run, folder
// flushed, when the line's stream cannot take it (a full pipe, a paused
// terminal, a background job its terminal stops). Signals that come
// together are one ending; a signal that comes at start-up ends the run.
#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/program_test.h"
#include "testing/strace_log.h"

namespace diskpeel {
namespace {

using Clock = std::chrono::steady_clock;

class HeldLineTest : public test::ProgramTest {};

// The name of `signal` as strace writes it.
std::string sigabbrev(int signal) {
  return signal == SIGTERM ? "SIGTERM" : signal == SIGINT ? "SIGINT" : "SIGHUP";
}

// The first child of process `pid` (strace's tracee), or -1.
int childOf(int pid) {
  std::ifstream children("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) +
                         "/children");
  int child = -1;
  return children >> child ? child : -1;
}

// True once DRIVER.BIN in `dir` is the new one: renamed into place.
bool driverInPlace(const std::string& dir) {
  Bytes driver;
  return test::readFile(dir + "/DRIVER.BIN", &driver) && driver == test::standardOutputs()[0];
}

// `words` as one command line for sh, each word quoted.
std::string shellLine(const std::vector<std::string>& words) {
  std::string line;
  for (const std::string& word : words) {
    std::string quoted = "'";
    for (char c : word) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    line += (line.empty() ? "" : " ") + quoted + "'";
  }
  return line;
}

// Waits up to `most` for `done`; returns whether it came.
template <typename Done>
bool waitFor(Done done, std::chrono::milliseconds most) {
  const auto deadline = Clock::now() + most;
  while (!done()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// A stream that will not take DRIVER.BIN's line.
enum class Stuck {
  kFullPipe,          // standard output a pipe whose reader stays and reads nothing
  kFullErrorPipe,     // standard output a pipe with no reader, standard error a full pipe
  kSharedPipe,        // two runs writing to one full pipe
  kPausedTerminal,    // a terminal paused with Ctrl-S
};

struct StuckRow {
  const char* name;
  Stuck stuck;
  int signal;
};

void PrintTo(const StuckRow& row, std::ostream* out) { *out << row.name; }

// clang-format off
const StuckRow kStuckRows[] = {
    {"SIGTERM, a full pipe", Stuck::kFullPipe, SIGTERM},
    {"SIGINT, a full pipe", Stuck::kFullPipe, SIGINT},
    {"SIGHUP, a full pipe", Stuck::kFullPipe, SIGHUP},
    {"SIGTERM, no reader and errors to a full pipe", Stuck::kFullErrorPipe, SIGTERM},
    {"SIGINT, no reader and errors to a full pipe", Stuck::kFullErrorPipe, SIGINT},
    {"SIGHUP, no reader and errors to a full pipe", Stuck::kFullErrorPipe, SIGHUP},
    {"SIGTERM, two runs sharing a full pipe", Stuck::kSharedPipe, SIGTERM},
    {"SIGINT, two runs sharing a full pipe", Stuck::kSharedPipe, SIGINT},
    {"SIGHUP, two runs sharing a full pipe", Stuck::kSharedPipe, SIGHUP},
    {"SIGTERM, a paused terminal", Stuck::kPausedTerminal, SIGTERM},
    {"SIGINT, a paused terminal", Stuck::kPausedTerminal, SIGINT},
    {"SIGHUP, a paused terminal", Stuck::kPausedTerminal, SIGHUP},
};
// clang-format on

class StuckStreamTest : public test::ProgramTest, public ::testing::WithParamInterface<StuckRow> {
 protected:
  // What became of one run that was signalled while its line was held.
  struct Ending {
    bool held = false;  // DRIVER.BIN was in place and the run still going when signalled
    bool ended = false;
    int signal = 0;
    Clock::duration after{};  // from the signal to the end
    std::vector<test::TracedCall> calls;
    bool traced = false;
    std::string out;
    std::string err;
  };

  // Runs the program in `dir` with `options`, under strace where it can,
  // and sends `signal` to it once DRIVER.BIN is in place and the run has
  // waited on its line for a while.
  Ending signalWhileHeld(const test::RowFolder& dir, ProgramOptions options, int signal) {
    Ending ending;
    test::ScopedTempDir logs;
    ending.traced = test::whyNoStrace().empty() && !test::launched();
    Clock::time_point placed{};
    Clock::time_point sent{};
    Clock::duration sentAt{};
    Clock::duration lasted{};
    options.timeoutSeconds = 10;
    options.whileRunning = [&](test::RunningProgram& running) {
      lasted = running.elapsed;
      if (sent != Clock::time_point{}) return;
      if (!driverInPlace(dir.path())) return;
      if (placed == Clock::time_point{}) placed = Clock::now();
      if (Clock::now() - placed < std::chrono::milliseconds(300)) return;
      const int target = ending.traced ? childOf(running.pid) : running.pid;
      if (target < 0) return;
      ending.held = true;
      kill(target, signal);
      sent = Clock::now();
      sentAt = running.elapsed;
    };
    const ProgramResult result =
        ending.traced ? runTraced({"-f", "-y", "-e", "trace=rename,fsync,syncfs"}, {"image.d88"},
                                  options, logs.file("strace.log"))
                      : run({"image.d88"}, options);
    ending.ended = result.ran && !result.timedOut;
    ending.signal = result.signal;
    ending.after = lasted - sentAt;
    if (ending.traced) ending.calls = test::readStraceLogFile(logs.file("strace.log"));
    ending.out = result.out;
    ending.err = result.err;
    return ending;
  }

  // Checks what a run signalled while its line was held left in `dir`.
  void expectEndedInPlace(const Ending& ending, const test::RowFolder& dir, int signal) {
    EXPECT_TRUE(ending.held) << "DRIVER.BIN was not in place while the run went on";
    ASSERT_TRUE(ending.ended) << "the signal did not end the run";
    EXPECT_EQ(ending.signal, signal);
    EXPECT_LT(ending.after, std::chrono::seconds(1));
    // In place, unannounced; the rest as they were.
    test::expectMadeAndPrevious(dir.path(), 1, dir.previous());
    EXPECT_EQ(test::temporaryFiles(dir.path()), std::vector<std::string>{});
    if (ending.traced) {
      EXPECT_EQ(test::renamesIn(ending.calls), 1);
      EXPECT_TRUE(test::flushedAfterLastRename(ending.calls, dir.path()))
          << "the rename was not flushed before the end";
    }
  }
};

TEST_P(StuckStreamTest, ASignalEndsARunWhoseLineCannotGoOut) {
  // DRIVER.BIN is renamed into place, and its line cannot go out. The
  // signal ends the run within a second: DRIVER.BIN stays, without its
  // line, the folder flushed, no temporary file left.
  const StuckRow& row = GetParam();
  if (test::targetIsWindows()) GTEST_SKIP() << "POSIX signals, pipes and terminals";
  const Bytes image = test::standardImage();
  const test::RowFolder dir(image);
  if (row.stuck == Stuck::kFullPipe || row.stuck == Stuck::kFullErrorPipe) {
    ProgramOptions options = dir.options();
    options.fullOutputPipe = row.stuck == Stuck::kFullPipe;
    options.outputReaderGone = row.stuck == Stuck::kFullErrorPipe;
    options.fullErrorPipe = row.stuck == Stuck::kFullErrorPipe;
    const Ending ending = signalWhileHeld(dir, options, row.signal);
    expectEndedInPlace(ending, dir, row.signal);
    EXPECT_EQ(ending.out, "");
    EXPECT_EQ(ending.err, "");
    return;
  }
  if (row.stuck == Stuck::kSharedPipe) {
    // One pipe, filled, on both runs' standard output; its reader stays.
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    fcntl(ends[1], F_SETFL, O_NONBLOCK);
    const std::string filler(4096, '.');
    while (write(ends[1], filler.data(), filler.size()) > 0) {
    }
    fcntl(ends[1], F_SETFL, 0);
    const test::RowFolder other(image);
    Ending endings[2];
    std::thread second([&] {
      ProgramOptions options = other.options();
      options.outputDescriptor = ends[1];
      endings[1] = signalWhileHeld(other, options, row.signal);
    });
    ProgramOptions options = dir.options();
    options.outputDescriptor = ends[1];
    endings[0] = signalWhileHeld(dir, options, row.signal);
    second.join();
    close(ends[0]);
    close(ends[1]);
    for (int run = 0; run < 2; ++run) {
      SCOPED_TRACE(::testing::Message() << "run " << run + 1);
      expectEndedInPlace(endings[run], run == 0 ? dir : other, row.signal);
    }
    return;
  }
  // A terminal paused with Ctrl-S before the run starts.
  if (const std::string why = test::whyNoTerminal(); !why.empty()) GTEST_SKIP() << why;
  const bool traced = test::whyNoStrace().empty() && !test::launched();
  test::ScopedTempDir logs;
  std::vector<std::string> command = commandLine({"image.d88"});
  if (traced) {
    command.insert(command.begin(), {test::findOnPath("strace"), "-f", "-y", "-o",
                                     logs.file("strace.log"), "-e", "trace=rename,fsync,syncfs"});
  }
  const std::string pidFile = logs.file("pid");
  test::ScopedTerminal terminal("cd " + shellLine({dir.path()}) + " && echo $$ > " +
                                shellLine({pidFile}) + " && read go && exec " +
                                shellLine(command));
  ASSERT_TRUE(terminal.started());
  ASSERT_TRUE(waitFor(
      [&] {
        Bytes pid;
        return test::readFile(pidFile, &pid) && !pid.empty() && pid.back() == '\n';
      },
      std::chrono::seconds(10)));
  ASSERT_TRUE(terminal.type({"C-s"}));
  ASSERT_TRUE(terminal.type({"go", "Enter"}));
  ASSERT_TRUE(waitFor([&] { return driverInPlace(dir.path()); }, std::chrono::seconds(20)));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_FALSE(terminal.ended()) << "the run did not wait on its paused terminal";
  int pid = 0;
  std::ifstream(pidFile) >> pid;
  const int target = traced ? childOf(pid) : pid;
  ASSERT_GT(target, 0);
  kill(target, row.signal);
  const bool ended = waitFor([&] { return terminal.ended(); }, std::chrono::seconds(1));
  terminal.type({"C-q"});
  ASSERT_TRUE(ended || waitFor([&] { return terminal.ended(); }, std::chrono::seconds(5)))
      << "the run did not end";
  EXPECT_TRUE(ended) << "the run took over a second to end";
  if (traced) {
    // strace ends as its tracee did, or says how it did.
    Bytes log;
    ASSERT_TRUE(test::readFile(logs.file("strace.log"), &log));
    const std::string killed = std::string("+++ killed by ") + sigabbrev(row.signal) + " +++";
    EXPECT_NE(std::string(log.begin(), log.end()).find(killed), std::string::npos) << killed;
  } else {
    EXPECT_EQ(terminal.endingSignal(), row.signal);
  }
  EXPECT_EQ(terminal.screen().find("is created."), std::string::npos) << terminal.screen();
  test::expectMadeAndPrevious(dir.path(), 1, dir.previous());
  EXPECT_EQ(test::temporaryFiles(dir.path()), std::vector<std::string>{});
  if (traced) {
    const std::vector<test::TracedCall> calls = test::readStraceLogFile(logs.file("strace.log"));
    EXPECT_EQ(test::renamesIn(calls), 1);
    EXPECT_TRUE(test::flushedAfterLastRename(calls, dir.path()));
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, StuckStreamTest, ::testing::ValuesIn(kStuckRows),
                         test::rowName<StuckRow>);

}  // namespace
}  // namespace diskpeel
