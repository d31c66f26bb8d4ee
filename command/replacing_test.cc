// End-to-end tests of replacing earlier outputs safely: links, permissions,
// files that must be kept, failed writes and creates, temporary files that
// cannot be removed, and signals.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "command/extraction_plan.h"
#include "testing/d88_builder.h"
#include "testing/program_test.h"

namespace diskpeel {
namespace {

using test::Bytes;
using test::Disk;
using test::ProgramOptions;
using test::ProgramResult;

class ReplacingTest : public test::ProgramTest {};

TEST_F(ReplacingTest, ExistingFilesAreReplaced) {
  ASSERT_TRUE(test::writeFile(dir_.file("MDAT1"), Bytes(10000, 0xAB)));
  ASSERT_TRUE(test::writeFile(dir_.file("DRIVER.BIN"), Bytes(1, 0xAB)));
  const ProgramResult result = runOn(test::buildImage({test::standardDisk(40)}));
  EXPECT_EQ(result.status, 0);
  const std::vector<Bytes> expected = test::standardOutputs();
  EXPECT_TRUE(output("MDAT1") == expected[1]);
  EXPECT_TRUE(output("DRIVER.BIN") == expected[0]);
}

TEST_F(ReplacingTest, LinksAndFifosAtOutputNamesAreReplacedNotWrittenThrough) {
  const Bytes image = test::buildImage({test::standardDisk(40)});
  const Bytes target(100, 0x7E);
  enum Kind { kSymbolicLink, kHardLink, kFifo };
  struct Case {
    const char* name;
    Kind kind;
    const char* target;  // what the link names
    bool linuxOnly;
  };
  const Case cases[] = {
      {"symbolic link to a file", kSymbolicLink, "target.bin", false},
      {"symbolic link to nothing", kSymbolicLink, "absent.bin", false},
      {"hard link to a file", kHardLink, "target.bin", false},
      {"symbolic link to /dev/full", kSymbolicLink, "/dev/full", true},
      // Opening a FIFO for writing would wait for a reader that never comes.
      {"FIFO", kFifo, nullptr, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.linuxOnly && test::launched()) continue;
    test::ScopedTempDir dir;
    ASSERT_TRUE(test::writeFile(dir.file("image.d88"), image));
    ASSERT_TRUE(test::writeFile(dir.file("target.bin"), target));
    const std::string at = dir.file("MDAT3");
    switch (c.kind) {
      case kSymbolicLink:
        ASSERT_EQ(symlink(c.target, at.c_str()), 0);
        break;
      case kHardLink:
        ASSERT_EQ(link(dir.file(c.target).c_str(), at.c_str()), 0);
        break;
      case kFifo:
        ASSERT_EQ(mkfifo(at.c_str(), 0644), 0);
        break;
    }
    ProgramOptions options;
    options.dir = dir.path();
    options.timeoutSeconds = 30;
    const ProgramResult result = run({"image.d88"}, options);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, test::createdLines(13));
    EXPECT_EQ(result.err, "");
    // Reading a FIFO that is still there would wait for ever.
    if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(at))) {
      ADD_FAILURE() << "MDAT3 is not a regular file";
      continue;
    }
    Bytes got;
    EXPECT_TRUE(test::readFile(at, &got) && got == test::standardOutputs()[3]);
    EXPECT_TRUE(test::readFile(dir.file("target.bin"), &got) && got == target)
        << "the file behind the link must stay as it was";
    EXPECT_FALSE(std::filesystem::exists(dir.file("absent.bin")));
    test::expectUnchanged(dir.path(), "image.d88", image);
  }
}

// The access ACL of `path`, as the file system stores it; empty when it has
// none beyond its mode.
Bytes accessAcl(const std::string& path) {
  Bytes acl(1024);
  const ssize_t size = getxattr(path.c_str(), "system.posix_acl_access", acl.data(), acl.size());
  acl.resize(size > 0 ? static_cast<size_t>(size) : 0);
  return acl;
}

TEST_F(ReplacingTest, OutputsGetThePermissionsOfAPlainCreate) {
  // A replaced output is a new file, made as a plain create would make it:
  // the umask and the folder's default ACL decide its permissions, and no
  // change of permissions is needed (a file system may have none).
  if (test::launched()) GTEST_SKIP() << "POSIX permissions";
  const Bytes image = test::buildImage({test::standardDisk(40)});
  struct Case {
    const char* name;
    int umask;
    bool defaultAcl;      // the folder has a default ACL
    const char* failing;  // a call that fails, as on a file system without permissions
    mode_t mode;
  };
  const Case cases[] = {
      {"umask 000", 0, false, nullptr, 0666},
      {"umask 022", 022, false, nullptr, 0644},
      {"umask 027", 027, false, nullptr, 0640},
      // The group's write permission, and the ACL's mask, come from the ACL.
      {"a folder with a default ACL", 022, true, nullptr, 0664},
      {"a file system without chmod", 022, false, "fchmod", 0644},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::ScopedTempDir dir;
    if (c.defaultAcl) {
      const std::string setfacl = test::findOnPath("setfacl");
      if (setfacl.empty() ||
          test::runProgram({setfacl, "-m", "d:u::rwx,d:g::rwx,d:o::rx,d:u:65534:rwx", dir.path()},
                           dir.path())
                  .status != 0) {
        std::printf("skipped: %s (no setfacl, or no ACLs here)\n", c.name);
        continue;
      }
    }
    ASSERT_TRUE(test::writeFile(dir.file("image.d88"), image));
    ASSERT_TRUE(test::writeFile(dir.file("MDAT1"), Bytes(10, 1)));
    ASSERT_EQ(chmod(dir.file("MDAT1").c_str(), 0600), 0);
    // What a plain create makes in the same folder under the same umask.
    const mode_t mask = umask(static_cast<mode_t>(c.umask));
    const int plain = open(dir.file("plain").c_str(), O_CREAT | O_EXCL | O_WRONLY, 0666);
    umask(mask);
    ASSERT_GE(plain, 0);
    close(plain);
    struct stat reference;
    ASSERT_EQ(stat(dir.file("plain").c_str(), &reference), 0);
    ASSERT_EQ(reference.st_mode & 07777, c.mode);

    ProgramOptions options;
    options.dir = dir.path();
    options.fileModeMask = c.umask;
    if (c.failing != nullptr) test::preloadFailing(&options, c.failing);
    const ProgramResult result = run({"image.d88"}, options);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");
    for (const char* name : {"DRIVER.BIN", "MDAT1", "MDAT12"}) {
      struct stat info;
      ASSERT_EQ(stat(dir.file(name).c_str(), &info), 0) << name;
      EXPECT_EQ(info.st_mode & 07777, c.mode) << name;
      EXPECT_TRUE(accessAcl(dir.file(name)) == accessAcl(dir.file("plain")))
          << name << ": its ACL is not a plain create's";
    }
  }
}

TEST_F(ReplacingTest, AnOrdinaryUserKeepsWhatCouldNotBeOpenedForWriting) {
  // Runs as an ordinary user, in a folder of that user's. An earlier output
  // that could not be opened for writing is the user's to keep: the run
  // stops there, as at any file that cannot be made. Under wine, only the
  // read-only attribute (what `attrib +r` sets, and wine takes from the
  // mode) is there to try.
  const Bytes image = test::buildImage({test::standardDisk(40)});
  const bool root = geteuid() == 0;
  const std::string refusedMdat3 = "diskpeel: cannot create MDAT3: Permission denied\n";
  struct Case {
    const char* name;
    std::function<void(const test::ScopedTempDir&)> prepare;
    bool ordinaryUser;  // false: the run is the tests' own, root's when they run as root
    bool needsRoot;     // the row can be set up only by root
    bool underWine;     // the row also runs under a launcher
    int status;
    int made;  // outputs replaced before the run stops
    std::string err;
  };
  auto readOnly = [](const std::string& path) { ASSERT_EQ(chmod(path.c_str(), 0444), 0); };
  const Case cases[] = {
      {"MDAT3 read-only", [&](const auto& dir) { readOnly(dir.file("MDAT3")); }, true, false, true,
       1, 3, refusedMdat3},
      {"MDAT3 another user's",
       [](const auto& dir) { ASSERT_EQ(lchown(dir.file("MDAT3").c_str(), 0, 0), 0); }, true, true,
       false, 1, 3, refusedMdat3},
      {"MDAT3 a link to a read-only file",
       [&](const auto& dir) {
         ASSERT_EQ(std::rename(dir.file("MDAT3").c_str(), dir.file("kept.bin").c_str()), 0);
         ASSERT_EQ(symlink("kept.bin", dir.file("MDAT3").c_str()), 0);
         readOnly(dir.file("kept.bin"));
       },
       true, false, false, 1, 3, refusedMdat3},
      {"MDAT3 a link to nothing, which counts as no file",
       [](const auto& dir) {
         ASSERT_EQ(std::remove(dir.file("MDAT3").c_str()), 0);
         ASSERT_EQ(symlink("absent.bin", dir.file("MDAT3").c_str()), 0);
       },
       true, false, false, 0, 13, ""},
      // Root may open a read-only file for writing, and so may replace it.
      {"MDAT3 read-only, the run root's", [&](const auto& dir) { readOnly(dir.file("MDAT3")); },
       false, true, false, 0, 13, ""},
      {"a folder where no file can be made",
       [](const auto& dir) { ASSERT_EQ(chmod(dir.path().c_str(), 0555), 0); }, true, false, false,
       1, 0, "diskpeel: cannot create DRIVER.BIN: Permission denied\n"},
      {"an image the user cannot read",
       [](const auto& dir) { ASSERT_EQ(chmod(dir.file("image.d88").c_str(), 0), 0); }, true, false,
       false, 1, 0, test::kOpenFailure + "diskpeel: cannot open image.d88: Permission denied\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if ((test::launched() && !c.underWine) || (c.needsRoot && !root)) continue;
    test::ScopedTempDir dir;
    ASSERT_TRUE(test::writeFile(dir.file("image.d88"), image));
    const std::map<std::string, Bytes> previous = test::writePreviousOutputs(dir.path());
    ASSERT_TRUE(test::giveToOrdinaryUser(dir.path()));
    for (const std::string& name : test::directoryEntries(dir.path())) {
      ASSERT_TRUE(test::giveToOrdinaryUser(dir.file(name)));
    }
    c.prepare(dir);
    const std::vector<std::string> before = test::directoryEntries(dir.path());
    ProgramOptions options;
    options.dir = dir.path();
    // wine will not run as a user other than its prefix's owner.
    options.ordinaryUser = c.ordinaryUser && !test::launched();
    const ProgramResult result = run({"image.d88"}, options);
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.out, test::createdLines(c.made));
    EXPECT_EQ(result.err, test::lines(c.err));
    if (c.made == 0) {
      EXPECT_EQ(test::directoryEntries(dir.path()), before) << "nothing may be made";
    }
    chmod(dir.file("image.d88").c_str(), 0644);
    test::expectMadeAndPrevious(dir.path(), c.made, previous);
    test::expectUnchanged(dir.path(), "image.d88", image);
  }
}

TEST_F(ReplacingTest, AFailedWriteLeavesThePreviousFileAsItWas) {
  // Writing past the file size limit fails with EFBIG, as on a full disk.
  const Bytes image = test::buildImage({test::standardDisk(40)});
  struct Case {
    const char* name;
    int64_t limit;
    const char* linked;  // an output name made a link to another file, if any
    int made;            // outputs complete before the failure
  };
  const Case cases[] = {
      {"write of DRIVER.BIN fails", 100, nullptr, 0},
      {"write of MDAT1 fails", 1000, nullptr, 1},
      {"write of MDAT1 fails under ulimit -f 2", 2048, nullptr, 1},
      {"write of MDAT1, a link, fails", 1000, "MDAT1", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::ScopedTempDir dir;
    ASSERT_TRUE(test::writeFile(dir.file("image.d88"), image));
    const std::map<std::string, Bytes> previous = test::writePreviousOutputs(dir.path());
    if (c.linked != nullptr) {
      // The earlier file of that name is behind a link.
      ASSERT_EQ(std::rename(dir.file(c.linked).c_str(), dir.file("target.bin").c_str()), 0);
      ASSERT_EQ(symlink("target.bin", dir.file(c.linked).c_str()), 0);
    }
    ProgramOptions options;
    options.dir = dir.path();
    options.fileSizeLimit = c.limit;
    if (test::launched()) {
      // wine would start its server under the limit, and the server does
      // not survive it; one started here, without the limit, serves the run
      // (when none runs yet; the test run is best given a persistent one).
      const std::string launcher = test::envOr("DISKPEEL_LAUNCHER", "");
      test::runProgram({launcher.substr(0, launcher.rfind('/') + 1) + "wineserver", "-p"},
                       dir.path());
    }
    const ProgramResult result = run({"image.d88"}, options);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, test::createdLines(c.made));
    const std::string failed = test::kOutputNames[c.made];
    EXPECT_EQ(result.err.rfind("diskpeel: cannot write " + failed + ": ", 0), 0u) << result.err;
    if (!test::launched()) {
      EXPECT_EQ(result.err, "diskpeel: cannot write " + failed + ": File too large\n");
    }
    test::expectMadeAndPrevious(dir.path(), c.made, previous);
    if (c.linked != nullptr) {
      EXPECT_TRUE(std::filesystem::is_symlink(dir.file(c.linked))) << "the link stays";
    }
    EXPECT_EQ(test::temporaryFiles(dir.path()), std::vector<std::string>{});
    test::expectUnchanged(dir.path(), "image.d88", image);
  }
}

TEST_F(ReplacingTest, AFailureWithoutAReasonIsStillAFailure) {
  // A library loaded into the program makes one of its calls fail without
  // setting errno. The failure is reported as one without a reason, never
  // with a reason that is not true.
  if (test::launched()) GTEST_SKIP() << "LD_PRELOAD of Linux";
  const Bytes image = test::buildImage({test::standardDisk(40)});
  const std::string noReason = "no reason given by the system\n";
  struct Case {
    const char* call;
    int made;   // outputs complete before the failure
    int lines;  // lines on standard output
    std::string err;
  };
  const Case cases[] = {
      {"write", 0, 0, "diskpeel: cannot write DRIVER.BIN: " + noReason},
      {"close", 0, 0, "diskpeel: cannot write DRIVER.BIN: " + noReason},
      {"pread", 0, 0, test::kOpenFailure + "diskpeel: cannot read image.d88: " + noReason},
      // In a folder with no earlier files, as a first run meets it: looking
      // for them leaves errno set.
      {"stdout", 13, 1, "diskpeel: cannot write standard output: " + noReason},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call);
    test::ScopedTempDir dir;
    ASSERT_TRUE(test::writeFile(dir.file("image.d88"), image));
    const std::map<std::string, Bytes> previous =
        c.made == 0 ? test::writePreviousOutputs(dir.path()) : std::map<std::string, Bytes>();
    ProgramOptions options;
    options.dir = dir.path();
    test::preloadFailing(&options, c.call);
    const ProgramResult result = run({"image.d88"}, options);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, test::createdLines(c.lines));
    EXPECT_EQ(result.err, c.err);
    test::expectMadeAndPrevious(dir.path(), c.made, previous);
    test::expectUnchanged(dir.path(), "image.d88", image);
  }
}

TEST_F(ReplacingTest, ADirectoryInPlaceOfAnOutputStopsTheRun) {
  ASSERT_EQ(mkdir(dir_.file("MDAT5").c_str(), 0755), 0);
  const ProgramResult result = runOn(test::buildImage({test::standardDisk(40)}));
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, test::createdLines(5));
  EXPECT_EQ(result.err, test::lines("diskpeel: cannot create MDAT5: Is a directory\n"));
  EXPECT_TRUE(std::filesystem::is_directory(dir_.file("MDAT5")));
  EXPECT_FALSE(exists("MDAT6"));
  const std::vector<Bytes> expected = test::standardOutputs();
  for (int i = 0; i < 5; ++i) {
    EXPECT_TRUE(output(test::kOutputNames[i]) == expected[static_cast<size_t>(i)])
        << test::kOutputNames[i];
  }
}

TEST_F(ReplacingTest, ATemporaryFileThatCannotBeRemovedIsNamed) {
  // In an append-only folder (chattr +a) files can be made but neither
  // renamed nor removed: the temporary file stays, and the run says so.
  if (test::launched() || geteuid() != 0) GTEST_SKIP() << "chattr needs Linux and root";
  const std::string chattr = test::findOnPath("chattr");
  if (chattr.empty()) GTEST_SKIP() << "no chattr";
  const Bytes image = test::buildImage({test::standardDisk(40)});
  struct Case {
    const char* name;
    int signal;  // a signal that arrives as DRIVER.BIN is written, or 0
    const char* failure;
  };
  const Case cases[] = {
      {"the rename fails", 0, "diskpeel: cannot create DRIVER.BIN: Operation not permitted\n"},
      {"SIGINT while DRIVER.BIN is written", SIGINT, ""},
  };
  temporaryFileExpected_ = true;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::ScopedTempDir dir;
    ASSERT_TRUE(test::writeFile(dir.file("image.d88"), image));
    const std::map<std::string, Bytes> previous = test::writePreviousOutputs(dir.path());
    if (test::runProgram({chattr, "+a", dir.path()}, dir.path()).status != 0) {
      GTEST_SKIP() << "this file system has no append-only folders";
    }
    ProgramOptions options;
    options.dir = dir.path();
    const ProgramResult result =
        c.signal == 0 ? run({"image.d88"}, options)
                      : runTraced({"-e", "trace=write", "-e",
                                   "inject=write:signal=" + std::to_string(c.signal) + ":when=1"},
                                  {"image.d88"}, options);
    EXPECT_EQ(test::runProgram({chattr, "-a", dir.path()}, dir.path()).status, 0);
    if (!result.ran) GTEST_SKIP() << "strace cannot be used here";
    if (c.signal == 0) {
      EXPECT_EQ(result.status, 1);
    } else {
      EXPECT_EQ(result.signal, c.signal);
    }
    const std::vector<std::string> left = test::temporaryFiles(dir.path());
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].rfind("DRIVER.BIN.partial-", 0), 0u) << left[0];
    EXPECT_EQ(result.err, std::string(c.failure) + "diskpeel: cannot remove " + left[0] +
                              ": Operation not permitted\n");
    test::expectMadeAndPrevious(dir.path(), 0, previous);
    test::expectUnchanged(dir.path(), "image.d88", image);
  }
}

TEST_F(ReplacingTest, AnInterruptedRunLeavesNoTemporaryFile) {
  // strace delivers the signal as the program makes a call for an output:
  // the creation of its temporary file (openat), the write of its data, or
  // its rename into place. Output k's write is the program's write number
  // 2k + 1, after the data and the line of each output before it.
  const Bytes image = test::buildImage({test::standardDisk(40)});
  struct Case {
    const char* name;
    int signal;
    const char* call;
    int output;             // the output being made
    bool ignored;           // whoever started the program ignores the signal
    bool cutShort = false;  // the call fails with EINTR, not done
  };
  const Case cases[] = {
      {"SIGINT while DRIVER.BIN is written", SIGINT, "write", 0, false},
      {"SIGTERM while MDAT3 is written", SIGTERM, "write", 3, false},
      {"SIGHUP while MDAT12 is written", SIGHUP, "write", 12, false},
      {"SIGQUIT while MDAT1 is written", SIGQUIT, "write", 1, false},
      {"SIGUSR1 while MDAT2 is written", SIGUSR1, "write", 2, false},
      {"SIGUSR2 while MDAT4 is written", SIGUSR2, "write", 4, false},
      {"SIGALRM while MDAT5 is written", SIGALRM, "write", 5, false},
      {"SIGINT while DRIVER.BIN's temporary file is made", SIGINT, "openat", 0, false},
      {"SIGTERM while MDAT7's temporary file is made", SIGTERM, "openat", 7, false},
      {"SIGINT while DRIVER.BIN is renamed into place", SIGINT, "rename", 0, false},
      {"SIGHUP while MDAT12 is renamed into place", SIGHUP, "rename", 12, false},
      {"SIGTERM cuts MDAT2's rename short", SIGTERM, "rename", 2, false, true},
      {"SIGHUP ignored by the parent (nohup)", SIGHUP, "write", 3, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string call = c.call;
    const int number = call == "write"
                           ? 2 * c.output + 1
                           : callOnTemporaryFile(call, test::kOutputNames[c.output], image);
    if (number == 0) GTEST_SKIP() << "strace cannot be used here";
    test::ScopedTempDir dir;
    ASSERT_TRUE(test::writeFile(dir.file("image.d88"), image));
    const std::map<std::string, Bytes> previous = test::writePreviousOutputs(dir.path());
    ProgramOptions options;
    options.dir = dir.path();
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
      EXPECT_EQ(result.out, test::createdLines(c.output)) << "lines of finished files stay";
      // A rename that was done is not undone: the output is complete, only
      // its line is missing.
      const bool renamed = call == "rename" && !c.cutShort;
      test::expectMadeAndPrevious(dir.path(), c.output + (renamed ? 1 : 0), previous);
    }
    test::expectUnchanged(dir.path(), "image.d88", image);
  }
}

}  // namespace
}  // namespace diskpeel
