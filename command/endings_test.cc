// End-to-end tests of how a run ends when it is stopped: by a signal, a
// kill, a failure that leaves a temporary file it cannot remove. What was
// made before the stop stays, announced once and on the disk; the rest
// keeps its earlier files; nothing half made is left.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "testing/program_test.h"
#include "testing/strace_log.h"

namespace diskpeel {
namespace {

class EndingsTest : public test::ProgramTest {};

TEST_F(EndingsTest, ATemporaryFileThatCannotBeRemovedIsNamed) {
  // In an append-only folder (chattr +a) files can be made but neither
  // renamed nor removed: the temporary file stays, and the run says so.
  // Whatever standard streams were closed at the start, the temporary file
  // holds its own bytes alone: never a line meant for standard error.
  if (test::targetIsWindows() || geteuid() != 0) GTEST_SKIP() << "chattr needs Linux and root";
  const std::string chattr = test::findOnPath("chattr");
  if (chattr.empty()) GTEST_SKIP() << "no chattr";
  const Bytes image = test::buildImage({test::standardDisk(40)});
  enum Fault {
    kRename,       // the rename fails, as it must there
    kSignal,       // strace delivers SIGINT as DRIVER.BIN is written
    kFileLimit,    // a file size limit fails DRIVER.BIN's write
    kTermOnWrite,  // SIGTERM arrives once DRIVER.BIN is written
    kDescriptors,  // ulimit -n 4: DRIVER.BIN's file cannot be moved off descriptor 0
  };
  struct Case {
    const char* name;
    Fault fault;
    std::vector<int> closed;  // standard streams closed at the start
    const char* failure;      // what is said before the temporary file is named
  };
  const Case cases[] = {
      {"the rename fails",
       kRename,
       {},
       "diskpeel: cannot create DRIVER.BIN: Operation not permitted\n"},
      {"SIGINT while DRIVER.BIN is written", kSignal, {}, ""},
      {"a write past ulimit -f",
       kFileLimit,
       {},
       "diskpeel: cannot write DRIVER.BIN: File too large\n"},
      {"SIGTERM, <&-", kTermOnWrite, {0}, ""},
      {"SIGTERM, >&-", kTermOnWrite, {1}, ""},
      {"SIGTERM, 2>&-", kTermOnWrite, {2}, ""},
      {"SIGTERM, >&- 2>&-", kTermOnWrite, {1, 2}, ""},
      {"SIGTERM, <&- >&- 2>&-", kTermOnWrite, {0, 1, 2}, ""},
      {"no descriptor left, <&-",
       kDescriptors,
       {0},
       "diskpeel: cannot create DRIVER.BIN: Too many open files\n"},
  };
  temporaryFileExpected_ = true;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const test::RowFolder dir(image);
    const std::map<std::string, Bytes>& previous = dir.previous();
    if (test::runProgram({chattr, "+a", dir.path()}, dir.path()).status != 0) {
      GTEST_SKIP() << "this file system has no append-only folders";
    }
    ProgramOptions options;
    options.dir = dir.path();
    options.closedStreams = c.closed;
    // Below DRIVER.BIN's 576 bytes, above the lines standard error takes
    // (a file here, under the same limit).
    if (c.fault == kFileLimit) options.fileSizeLimit = 400;
    if (c.fault == kTermOnWrite) test::preloadFailing(&options, "term-at-first-write");
    // Standard output and error, and the image on 3.
    if (c.fault == kDescriptors) options.limits = {{RLIMIT_NOFILE, 4}};
    const ProgramResult result =
        c.fault == kSignal
            ? runTraced({"-e", "trace=write", "-e",
                         "inject=write:signal=" + std::to_string(SIGINT) + ":when=1"},
                        {"image.d88"}, options)
            : run({"image.d88"}, options);
    EXPECT_EQ(test::runProgram({chattr, "-a", dir.path()}, dir.path()).status, 0);
    if (!result.ran) GTEST_SKIP() << "strace cannot be used here";
    const int ending = c.fault == kSignal ? SIGINT : c.fault == kTermOnWrite ? SIGTERM : 0;
    if (ending == 0) {
      EXPECT_EQ(result.status, 1);
    } else {
      EXPECT_EQ(result.signal, ending);
    }
    const std::vector<std::string> left = test::temporaryFiles(dir.path());
    ASSERT_EQ(left.size(), 1u) << result.err;
    EXPECT_EQ(left[0].rfind("DRIVER.BIN.partial-", 0), 0u) << left[0];
    const bool errorsClosed = std::count(c.closed.begin(), c.closed.end(), 2) > 0;
    EXPECT_EQ(result.err, errorsClosed ? ""
                                       : std::string(c.failure) + "diskpeel: cannot remove " +
                                             left[0] + ": Operation not permitted\n");
    EXPECT_EQ(result.out, "");
    // What the temporary file holds: DRIVER.BIN's bytes as far as they were
    // written, and nothing else.
    Bytes kept;
    EXPECT_TRUE(test::readFile(dir.file(left[0]), &kept));
    const Bytes driver = test::standardOutputs()[0];
    EXPECT_TRUE(kept.size() <= driver.size() &&
                std::equal(kept.begin(), kept.end(), driver.begin()))
        << left[0] << " holds " << kept.size() << " bytes that are not DRIVER.BIN's";
    if (c.fault == kTermOnWrite) {
      EXPECT_EQ(kept.size(), driver.size());
    }
    test::expectMadeAndPrevious(dir.path(), 0, previous);
    test::expectUnchanged(dir.path(), "image.d88", image);
  }
}

TEST_F(EndingsTest, ASignalNamesOnlyATemporaryFileItCouldNotRemove) {
  // strace delivers SIGINT at a write and makes the removal of a file fail
  // (EROFS, as on a disk that went read-only). The line names the file of
  // the output being made, alone; between two outputs there is no such
  // file, and nothing is said.
  if (test::targetIsWindows()) GTEST_SKIP() << "strace needs a Linux program";
  const Bytes image = test::buildImage({test::standardDisk(40)});
  struct Case {
    const char* name;
    const char* output;  // the output at whose write SIGINT arrives
    bool line;           // at the write of its line, not of its data
    const char* left;    // the output whose temporary file stays, if any
    int made;            // outputs in place
  };
  const Case cases[] = {
      {"at MDAT1's data", "MDAT1", false, "MDAT1", 1},
      {"at MDAT3's data", "MDAT3", false, "MDAT3", 3},
      {"at DRIVER.BIN's line, once it is in place", "DRIVER.BIN", true, nullptr, 1},
  };
  temporaryFileExpected_ = true;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int write =
        c.line ? lineWrite(c.output, image) : callOnTemporaryFile("write", c.output, image);
    if (write == 0) GTEST_SKIP() << "strace cannot be used here";
    const test::RowFolder dir(image);
    const std::map<std::string, Bytes>& previous = dir.previous();
    ProgramOptions options = dir.options();
    const ProgramResult result = runTraced(
        {"-e", "trace=write,unlink,unlinkat", "-e",
         "inject=write:signal=" + std::to_string(SIGINT) + ":when=" + std::to_string(write), "-e",
         "inject=unlink,unlinkat:error=EROFS"},
        {"image.d88"}, options);
    if (!result.ran) GTEST_SKIP() << "strace cannot be used here";
    EXPECT_EQ(result.signal, SIGINT);
    const std::vector<std::string> left = test::temporaryFiles(dir.path());
    if (c.left == nullptr) {
      EXPECT_EQ(left, std::vector<std::string>{});
      EXPECT_EQ(result.err, "");
    } else {
      ASSERT_EQ(left.size(), 1u);
      EXPECT_EQ(left[0].rfind(std::string(c.left) + ".partial-", 0), 0u) << left[0];
      EXPECT_EQ(result.err, "diskpeel: cannot remove " + left[0] + ": Read-only file system\n");
    }
    test::expectMadeAndPrevious(dir.path(), c.made, previous);
  }
}

TEST_F(EndingsTest, AnInterruptedRunLeavesNoTemporaryFile) {
  // strace delivers the signal as the program makes a call for an output:
  // the creation of its temporary file (openat), the write of its data, or
  // its rename into place. At a rename, the signal waits until the
  // output's line is out.
  const Bytes image = test::buildImage({test::standardDisk(40)});
  struct Case {
    const char* name;
    int signal;
    const char* call;
    int output;             // the output being made
    bool ignored;           // whoever started the program ignores the signal
    bool cutShort = false;  // the call fails with EINTR, not done
    // Why an emulator (qemu) cannot carry the row, if it cannot.
    const char* notEmulated = nullptr;
  };
  const char* const coreNote = "qemu says on standard error that the program dumped core";
  const char* const realTimeNote = "qemu numbers real-time signals apart from the host";
  const Case cases[] = {
      {"SIGINT while DRIVER.BIN is written", SIGINT, "write", 0, false},
      {"SIGTERM while MDAT3 is written", SIGTERM, "write", 3, false},
      {"SIGHUP while MDAT12 is written", SIGHUP, "write", 12, false},
      {"SIGQUIT while MDAT1 is written", SIGQUIT, "write", 1, false, false, coreNote},
      {"SIGUSR1 while MDAT2 is written", SIGUSR1, "write", 2, false},
      {"SIGUSR2 while MDAT4 is written", SIGUSR2, "write", 4, false},
      {"SIGALRM while MDAT5 is written", SIGALRM, "write", 5, false},
      {"SIGINT while DRIVER.BIN's temporary file is made", SIGINT, "openat", 0, false},
      {"SIGTERM while MDAT7's temporary file is made", SIGTERM, "openat", 7, false},
      {"SIGINT while DRIVER.BIN is renamed into place", SIGINT, "rename", 0, false},
      {"SIGHUP while MDAT12 is renamed into place", SIGHUP, "rename", 12, false},
      {"SIGTERM cuts MDAT2's rename short", SIGTERM, "rename", 2, false, true},
      {"SIGHUP ignored by the parent (nohup)", SIGHUP, "write", 3, true},
      // Real-time signals end a process too (kill -s RTMIN+2, kill -s RTMAX).
      {"SIGRTMIN+2 while MDAT6 is written", SIGRTMIN + 2, "write", 6, false, false, realTimeNote},
      {"SIGRTMAX while MDAT8 is written", SIGRTMAX, "write", 8, false, false, realTimeNote},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (test::launched() && c.notEmulated != nullptr) {
      std::printf("skipped: %s (%s)\n", c.name, c.notEmulated);
      continue;
    }
    const std::string call = c.call;
    const int number = callOnTemporaryFile(call, test::kOutputNames[c.output], image);
    if (number == 0) GTEST_SKIP() << "strace cannot be used here";
    const test::RowFolder dir(image);
    const std::map<std::string, Bytes>& previous = dir.previous();
    ProgramOptions options = dir.options();
    if (c.ignored) options.ignoredSignals = {c.signal};
    const std::string fault = "inject=" + call + ":signal=" + std::to_string(c.signal) +
                              (c.cutShort ? ":error=EINTR" : "") +
                              ":when=" + std::to_string(number);
    const ProgramResult result =
        runTraced({"-e", "trace=" + call, "-e", fault}, {"image.d88"}, options);
    if (!result.ran) GTEST_SKIP() << "strace cannot be used here";
    EXPECT_EQ(result.err, "");
    if (c.ignored) {
      EXPECT_EQ(result.status, 0) << "an ignored signal stays ignored";
      EXPECT_EQ(result.out, test::createdLines(13));
      test::expectMadeAndPrevious(dir.path(), 13, previous);
    } else {
      EXPECT_EQ(result.signal, c.signal) << "the run must end as the signal would";
      // A signal at a rename waits for the output's line: the output is
      // in place and announced. A rename cut short is made again.
      const int made = c.output + (call == "rename" ? 1 : 0);
      EXPECT_EQ(result.out, test::createdLines(made)) << "each output in place is announced";
      test::expectMadeAndPrevious(dir.path(), made, previous);
    }
    test::expectUnchanged(dir.path(), "image.d88", image);
  }
}

TEST_F(EndingsTest, TemporaryFilesOfKilledRunsDoNotStopTheNext) {
  // SIGKILL cannot be caught: two runs killed while MDAT3 is written leave
  // their temporary files. A third run in that folder makes every output,
  // and leaves those files as they are.
  const Bytes image = test::buildImage({test::standardDisk(40)});
  const int write = callOnTemporaryFile("write", "MDAT3", image);
  if (write == 0) GTEST_SKIP() << "strace cannot be used here";
  ASSERT_TRUE(test::writeFile(dir_.file("image.d88"), image));
  temporaryFileExpected_ = true;
  for (size_t killed = 1; killed <= 2; ++killed) {
    SCOPED_TRACE(::testing::Message() << "killed run " << killed);
    const ProgramResult result = runTraced(
        {"-e", "trace=write", "-e",
         "inject=write:signal=" + std::to_string(SIGKILL) + ":when=" + std::to_string(write)},
        {"image.d88"});
    if (!result.ran) GTEST_SKIP() << "strace cannot be used here";
    EXPECT_EQ(result.signal, SIGKILL);
    EXPECT_EQ(test::temporaryFiles(dir_.path()).size(), killed);
  }
  const std::vector<std::string> left = test::temporaryFiles(dir_.path());
  const ProgramResult result = run({"image.d88"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, test::createdLines(13));
  test::expectOutputs(dir_.path(), test::standardOutputs());
  EXPECT_EQ(test::temporaryFiles(dir_.path()), left);
  // NAME.partial- and six letters (a-z) or digits.
  const std::regex documented("MDAT3\\.partial-[0-9a-z]{6}");
  for (const std::string& name : left) EXPECT_TRUE(std::regex_match(name, documented)) << name;
}

TEST_F(EndingsTest, AKillWhileAHeldOutputIsWaitedForLeavesNoTemporaryFile) {
  // On Windows another program may hold an earlier output open without
  // sharing it (a virus scanner, an indexer): the run tries its rename again
  // for about a second. Killed while it waits, the run leaves no temporary
  // file, since the file stays marked to be deleted when it is closed
  // between the attempts.
  const std::vector<std::string> holding = holderCommandLine({"MDAT1"});
  if (holding.empty()) {
    GTEST_SKIP() << "needs the Windows program, and DISKPEEL_HOLDER naming hold_file.exe";
  }
  const Bytes image = test::buildImage({test::standardDisk(40)});
  ASSERT_TRUE(test::writeFile(dir_.file("image.d88"), image));
  const std::map<std::string, Bytes> previous = test::writePreviousOutputs(dir_.path());
  const test::ScopedProcess held(holding, dir_.path(), "held");
  ASSERT_TRUE(held.started()) << "hold_file did not hold MDAT1";

  temporaryFileExpected_ = true;
  bool killedWhileWaiting = false;
  std::chrono::steady_clock::time_point seen;
  ProgramOptions options;
  options.whileRunning = [&](test::RunningProgram& running) {
    if (killedWhileWaiting) return;
    bool waiting = false;
    for (const std::string& name : test::temporaryFiles(dir_.path())) {
      waiting = waiting || name.rfind("MDAT1.partial-", 0) == 0;
    }
    const auto now = std::chrono::steady_clock::now();
    if (!waiting) {
      seen = {};
    } else if (seen == std::chrono::steady_clock::time_point{}) {
      seen = now;
    } else if (now - seen > std::chrono::milliseconds(300)) {
      // Alive, with MDAT1's temporary file there: among its attempts.
      killedWhileWaiting = true;
      kill(running.pid, SIGKILL);
    }
  };
  const ProgramResult result = run({"image.d88"}, options);
  EXPECT_TRUE(killedWhileWaiting) << "the run ended before it could be killed while it waited";
  EXPECT_EQ(result.signal, SIGKILL);
  // The system deletes the file once it has closed what the killed process
  // held open.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!test::temporaryFiles(dir_.path()).empty() &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(test::temporaryFiles(dir_.path()), std::vector<std::string>{})
      << "a temporary file was left";
  test::expectMadeAndPrevious(dir_.path(), 1, previous);
}

}  // namespace
}  // namespace diskpeel
