// End-to-end tests of what a crash of the whole system cannot take: each
// output's data on the disk before its rename, and the renames on the disk
// before the run ends, in any folder, however the run ends, whatever
// another does to the outputs meanwhile.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "testing/program_test.h"
#include "testing/strace_log.h"

namespace diskpeel {
namespace {

class DurabilityTest : public test::ProgramTest {};

TEST_F(DurabilityTest, EveryRenameFollowsAFlushOfItsData) {
  // A rename can reach the disk before the data of the file it renames: each
  // output's data is flushed after its last write and before its rename, and
  // the folder once after the last rename, however the run ends.
  const Bytes image = test::buildImage({test::standardDisk(40)});
  struct Case {
    const char* name;
    const char* folder;  // an output name taken by a folder, if any
    int renames;
  };
  const Case cases[] = {
      {"a whole run", nullptr, 13},
      {"a run that stops at MDAT5, a folder", "MDAT5", 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::ScopedTempDir dir;
    test::ScopedTempDir logs;
    ASSERT_TRUE(test::writeFile(dir.file("image.d88"), image));
    if (c.folder != nullptr) {
      ASSERT_EQ(mkdir(dir.file(c.folder).c_str(), 0755), 0);
    }
    ProgramOptions options;
    options.dir = dir.path();
    const ProgramResult result =
        runTraced({"-f", "-y", "-e", "trace=write,fdatasync,fsync,rename,renameat,renameat2"},
                  {"image.d88"}, options, logs.file("strace.log"));
    if (!result.ran) GTEST_SKIP() << "strace cannot be used here";
    EXPECT_EQ(result.status, c.folder == nullptr ? 0 : 1);
    Bytes log;
    ASSERT_TRUE(test::readFile(logs.file("strace.log"), &log));
    const std::vector<test::TracedCall> calls =
        test::readStraceLog(std::string(log.begin(), log.end()));
    int renames = 0;
    int flushes = 0;
    size_t lastRename = 0;
    for (size_t i = 0; i < calls.size(); ++i) {
      const test::TracedCall& call = calls[i];
      if (call.name == "fdatasync" || call.name == "fsync") ++flushes;
      if (call.name.rfind("rename", 0) != 0 || !call.worked) continue;
      ++renames;
      lastRename = i;
      // The last write of the renamed file, and a flush of it after that.
      const std::string temporary = "/" + call.file;
      bool flushed = false;
      for (size_t j = 0; j < i; ++j) {
        if (!test::endsWith(calls[j].file, temporary)) continue;
        if (calls[j].name == "write") flushed = false;
        if (calls[j].name == "fdatasync" || calls[j].name == "fsync") flushed = calls[j].worked;
      }
      EXPECT_TRUE(flushed) << call.second << " was renamed before its data was flushed";
    }
    EXPECT_EQ(renames, c.renames);
    bool folderFlushed = false;
    for (size_t i = lastRename + 1; i < calls.size(); ++i) {
      folderFlushed = folderFlushed ||
                      (calls[i].name == "fsync" && calls[i].file == dir.path() && calls[i].worked);
    }
    EXPECT_TRUE(folderFlushed) << "the folder was not flushed after the last rename";
    EXPECT_LE(flushes, 14);
  }
}

TEST_F(DurabilityTest, AFailedFlushIsAFailedWrite) {
  // strace makes a flush fail: of an output's data (fdatasync; the 5th is
  // MDAT4's), or of the folder after the renames (fsync). A run that renamed
  // nothing has no folder to flush, and so no flush to fail.
  const Bytes image = test::buildImage({test::standardDisk(40)});
  struct Case {
    const char* name;
    const char* fault;
    const char* image;  // the image's name, and the argument
    int status;
    int made;  // outputs complete before the run stops
    std::string err;
  };
  const Case cases[] = {
      {"DRIVER.BIN's data", "fdatasync:error=EIO:when=1", "image.d88", 1, 0,
       "diskpeel: cannot write DRIVER.BIN: Input/output error\n"},
      {"MDAT4's data", "fdatasync:error=EIO:when=5", "image.d88", 1, 4,
       "diskpeel: cannot write MDAT4: Input/output error\n"},
      {"the folder", "fsync:error=EIO:when=1", "image.d88", 1, 13,
       "diskpeel: cannot flush the current folder: Input/output error\n"},
      // A file system that cannot flush a folder keeps its renames its own
      // way.
      {"the folder, where it cannot be flushed", "fsync:error=EINVAL:when=1", "image.d88", 0, 13,
       ""},
      {"the folder, when nothing was renamed", "fsync:error=EIO:when=1", "MDAT1", 1, 0,
       "diskpeel: MDAT1 is the image being read; nothing was written\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::ScopedTempDir dir;
    const std::map<std::string, Bytes> previous = test::writePreviousOutputs(dir.path());
    ASSERT_TRUE(test::writeFile(dir.file(c.image), image));
    const std::string call = std::string(c.fault).substr(0, std::string(c.fault).find(':'));
    ProgramOptions options;
    options.dir = dir.path();
    const ProgramResult result = runTraced(
        {"-e", "trace=" + call, "-e", std::string("inject=") + c.fault}, {c.image}, options);
    if (!result.ran) GTEST_SKIP() << "strace cannot be used here";
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.out, test::createdLines(c.made));
    EXPECT_EQ(result.err, c.err);
    std::map<std::string, Bytes> kept = previous;
    kept[c.image] = image;
    test::expectMadeAndPrevious(dir.path(), c.made, kept);
    test::expectUnchanged(dir.path(), c.image, image);
  }
}

TEST_F(DurabilityTest, AFolderThatCannotBeListedTakesEveryOutput) {
  // A folder that lets files be made but not listed (a drop box; a folder
  // at mode 300) cannot be opened to be flushed. Its file system is flushed
  // instead, through an output made there (syncfs), after the last rename,
  // and the run ends as any other; a system with no such flush says that
  // the new names were not flushed. The run is an ordinary user's: root
  // opens any folder.
  if (test::targetIsWindows()) GTEST_SKIP() << "POSIX permissions";
  const Bytes image = test::buildImage({test::standardDisk(40)});
  const bool root = geteuid() == 0;
  struct Case {
    const char* name;
    bool dropBox;       // root's folder at mode 1733; otherwise the user's own at mode 300
    const char* fault;  // what strace makes of syncfs, if anything
    int status;
    std::string err;
  };
  const Case cases[] = {
      {"a drop box", true, nullptr, 0, ""},
      {"the user's own folder at mode 300", false, nullptr, 0, ""},
      {"mode 300, where the file system cannot be flushed", false, "syncfs:error=EIO", 1,
       "diskpeel: cannot flush the current folder: Input/output error\n"},
  };
  const bool canFlushFileSystem = !test::targetIsGenericPosix();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.fault != nullptr && !canFlushFileSystem) continue;
    if (c.dropBox && !root) {
      std::printf("skipped: %s (a folder of another user's needs root to make)\n", c.name);
      continue;
    }
    test::ScopedTempDir base;
    test::ScopedTempDir logs;
    ASSERT_EQ(chmod(base.path().c_str(), 0755), 0);
    ASSERT_EQ(chmod(logs.path().c_str(), 0777), 0);
    if (!test::canRunAsOrdinaryUser(base.path())) {
      std::printf("skipped: %s (%s is out of an ordinary user's reach)\n", c.name,
                  base.path().c_str());
      continue;
    }
    ASSERT_TRUE(test::writeFile(base.file("image.d88"), image));
    const std::string folder = base.file("outputs");
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    if (!c.dropBox) {
      ASSERT_TRUE(test::giveToOrdinaryUser(folder));
    }
    ASSERT_EQ(chmod(folder.c_str(), c.dropBox ? 01733 : 0300), 0);
    ProgramOptions options;
    options.dir = folder;
    options.ordinaryUser = true;
    std::vector<std::string> strace = {"-f", "-y", "-e",
                                       "trace=rename,renameat,renameat2,fsync,syncfs"};
    if (c.fault != nullptr) strace.insert(strace.end(), {"-e", std::string("inject=") + c.fault});
    const ProgramResult result =
        runTraced(strace, {"../image.d88"}, options, logs.file("strace.log"));
    ASSERT_EQ(chmod(folder.c_str(), 0700), 0);
    if (!result.ran) {
      std::printf("skipped: %s (strace cannot be used, or the program is out of reach)\n", c.name);
      continue;
    }
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.out, test::createdLines(13));
    EXPECT_EQ(result.err, canFlushFileSystem ? c.err
                                             : "diskpeel: warning: the current folder cannot be "
                                               "read, so its new names were not flushed to the "
                                               "disk\n");
    test::expectOutputs(folder, test::standardOutputs());
    EXPECT_EQ(test::temporaryFiles(folder), std::vector<std::string>{});
    Bytes log;
    ASSERT_TRUE(test::readFile(logs.file("strace.log"), &log));
    const std::vector<test::TracedCall> calls =
        test::readStraceLog(std::string(log.begin(), log.end()));
    size_t lastRename = 0;
    for (size_t i = 0; i < calls.size(); ++i) {
      if (calls[i].name.rfind("rename", 0) == 0 && calls[i].worked) lastRename = i;
    }
    int fileSystemFlushes = 0;
    for (size_t i = lastRename + 1; i < calls.size(); ++i) {
      if (calls[i].name != "syncfs") continue;
      ++fileSystemFlushes;
      EXPECT_TRUE(test::endsWith(calls[i].file, "/outputs/MDAT12")) << calls[i].file;
    }
    EXPECT_EQ(fileSystemFlushes, canFlushFileSystem ? 1 : 0)
        << "the file system was not flushed after the last rename";
  }
}

}  // namespace
}  // namespace diskpeel
