// End-to-end tests: the built diskpeel program, run in a fresh temporary
// directory, judged by its exact output bytes, files and exit status.
//
// DISKPEEL_PROGRAM names another build of the program to test, and
// DISKPEEL_LAUNCHER a program to start it with (an emulator, say). With
// DISKPEEL_CRLF=1 console lines are expected to end in CR LF. Faults that
// need Linux itself (strace, pipes, /dev/full) are skipped under a launcher.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "command/extraction_plan.h"
#include "testing/d88_builder.h"
#include "testing/extraction_model.h"
#include "testing/files.h"
#include "testing/generated_image.h"
#include "testing/run_program.h"
#include "testing/temp_dir.h"

namespace diskpeel {
namespace {

using testing::Bytes;
using testing::Disk;
using testing::ProgramOptions;
using testing::ProgramResult;

const char* const kOutputNames[] = {"DRIVER.BIN", "MDAT1",  "MDAT2", "MDAT3", "MDAT4",
                                    "MDAT5",      "MDAT6",  "MDAT7", "MDAT8", "MDAT9",
                                    "MDAT10",     "MDAT11", "MDAT12"};
const std::string kOpenFailure =
    "\x83\x74\x83\x40\x83\x43\x83\x8B\x82\xF0\x83\x49\x81\x5B\x83\x76"
    "\x83\x93\x82\xC5\x82\xAB\x82\xDC\x82\xB9\x82\xF1.\n";

std::string envOr(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : fallback;
}

bool windowsLineEnds() { return envOr("DISKPEEL_CRLF", "0") == "1"; }

// True when the program runs under a launcher (wine), not as a Linux process.
bool launched() { return !envOr("DISKPEEL_LAUNCHER", "").empty(); }

// `text` with each "\n" as the platform running the program writes it.
std::string lines(const std::string& text) {
  if (!windowsLineEnds()) return text;
  std::string converted;
  for (char ch : text) {
    if (ch == '\n') converted += '\r';
    converted += ch;
  }
  return converted;
}

std::string createdLines(int count) {
  std::string text;
  for (int i = 0; i < count; ++i) text += std::string(kOutputNames[i]) + " is created.\n";
  return lines(text);
}

std::vector<std::string> directoryEntries(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Names of files a run left half made: its temporary files.
std::vector<std::string> temporaryFiles(const std::string& dir) {
  std::vector<std::string> names;
  for (const std::string& name : directoryEntries(dir)) {
    if (name.find(".partial-") != std::string::npos) names.push_back(name);
  }
  return names;
}

// The 13 outputs in `dir`, in the order of the plan; empty for one that is
// missing.
std::vector<Bytes> outputsIn(const std::string& dir) {
  std::vector<Bytes> files;
  for (const char* name : kOutputNames) {
    files.emplace_back();
    testing::readFile(dir + "/" + name, &files.back());
  }
  return files;
}

// Checks that the 13 outputs in `dir` hold `expected`, in the order of the
// plan.
void expectOutputs(const std::string& dir, const std::vector<Bytes>& expected) {
  ASSERT_EQ(expected.size(), std::size(kOutputNames));
  for (size_t i = 0; i < expected.size(); ++i) {
    Bytes got;
    EXPECT_TRUE(testing::readFile(dir + "/" + kOutputNames[i], &got))
        << kOutputNames[i] << " is missing";
    EXPECT_TRUE(got == expected[i]) << kOutputNames[i] << " holds other bytes";
  }
}

class DiskpeelTest : public ::testing::Test {
 protected:
  // The command line that runs the program with `args`.
  static std::vector<std::string> commandLine(const std::vector<std::string>& args) {
    std::vector<std::string> command;
    if (launched()) command.push_back(envOr("DISKPEEL_LAUNCHER", ""));
    command.push_back(envOr("DISKPEEL_PROGRAM", DISKPEEL_PROGRAM));
    command.insert(command.end(), args.begin(), args.end());
    return command;
  }

  // Runs `command` in the work directory (unless `options` names another),
  // and checks that it ended in time and left no temporary file (unless a
  // test expects one).
  ProgramResult start(const std::vector<std::string>& command, ProgramOptions options) {
    if (options.dir.empty()) options.dir = dir_.path();
    // wine runs the Windows program in a Linux process, which a closed pipe
    // or a file size limit would end by a signal. Windows has no such
    // signals: it reports both as failed writes.
    if (launched()) options.ignoredSignals.insert(options.ignoredSignals.end(), {SIGPIPE, SIGXFSZ});
    ProgramResult result = testing::runProgram(command, options);
    EXPECT_TRUE(result.ran);
    EXPECT_FALSE(result.timedOut) << "the program did not end";
    if (!temporaryFileExpected_) {
      EXPECT_EQ(temporaryFiles(options.dir), std::vector<std::string>{})
          << "a temporary file was left";
    }
    return result;
  }

  // Runs the program in the work directory with `args`.
  ProgramResult run(const std::vector<std::string>& args, ProgramOptions options = {}) {
    return start(commandLine(args), std::move(options));
  }

  // Runs the program under strace with `straceArgs`, its log to `log`;
  // returns a result that did not run (the test is to be skipped) where
  // strace is missing, cannot trace, or the program is not a Linux process.
  ProgramResult runTraced(const std::vector<std::string>& straceArgs,
                          const std::vector<std::string>& args, ProgramOptions options = {},
                          const std::string& log = "/dev/null") {
    const std::string strace = testing::findOnPath("strace");
    if (launched() || strace.empty() ||
        testing::runProgram({strace, "-qq", "-o", "/dev/null", "/bin/true"}, dir_.path()).status !=
            0) {
      return ProgramResult();
    }
    // LeakSanitizer cannot work under ptrace; the rest of a sanitizer can.
    addSanitizerOption(&options, "detect_leaks=0");
    std::vector<std::string> command = {strace, "-qq", "-o", log};
    command.insert(command.end(), straceArgs.begin(), straceArgs.end());
    const std::vector<std::string> program = commandLine(args);
    command.insert(command.end(), program.begin(), program.end());
    return start(command, std::move(options));
  }

  // Writes the image into the work directory, runs the program on it and
  // checks that the image is unchanged afterwards.
  ProgramResult runOn(const Bytes& image, ProgramOptions options = {}) {
    EXPECT_TRUE(testing::writeFile(dir_.file("image.d88"), image));
    ProgramResult result = run({"image.d88"}, std::move(options));
    expectUnchanged("image.d88", image);
    return result;
  }

  void expectUnchanged(const std::string& name, const Bytes& bytes) {
    Bytes after;
    EXPECT_TRUE(testing::readFile(dir_.file(name), &after));
    EXPECT_TRUE(after == bytes) << name << " was changed";
  }

  Bytes output(const std::string& name) {
    Bytes bytes;
    EXPECT_TRUE(testing::readFile(dir_.file(name), &bytes)) << name;
    return bytes;
  }

  bool exists(const std::string& name) {
    struct stat info;
    return lstat(dir_.file(name).c_str(), &info) == 0;
  }

  // Puts a file under every output name in `dir`, holding text that names
  // it.
  static std::map<std::string, Bytes> writePreviousOutputs(const std::string& dir) {
    std::map<std::string, Bytes> previous;
    for (const char* name : kOutputNames) {
      const std::string text = std::string("previous ") + name + "\n";
      previous[name] = Bytes(text.begin(), text.end());
      EXPECT_TRUE(testing::writeFile(dir + "/" + name, previous[name]));
    }
    return previous;
  }
  std::map<std::string, Bytes> writePreviousOutputs() { return writePreviousOutputs(dir_.path()); }

  // Checks that the first `made` outputs in `dir` hold what a complete run
  // of the standard image makes, and the others still hold `previous`.
  static void expectMadeAndPrevious(const std::string& dir, int made,
                                    const std::map<std::string, Bytes>& previous);
  void expectMadeAndPrevious(int made, const std::map<std::string, Bytes>& previous) {
    expectMadeAndPrevious(dir_.path(), made, previous);
  }

  // Adds `option` to the sanitizers' options of the program's run.
  static void addSanitizerOption(ProgramOptions* options, const std::string& option) {
    const std::string key = "ASAN_OPTIONS=";
    std::vector<std::string>& environment = options->environment;
    auto setting = std::find_if(environment.begin(), environment.end(),
                                [&key](const auto& entry) { return entry.rfind(key, 0) == 0; });
    if (setting == environment.end()) {
      environment.push_back(key + envOr("ASAN_OPTIONS", ""));
      setting = environment.end() - 1;
    }
    if (setting->size() > key.size()) *setting += ":";
    *setting += option;
  }

  // Loads the library of testing/failing_calls.cc into the program, with
  // `call` failing.
  static void preloadFailing(ProgramOptions* options, const std::string& call) {
    options->environment.push_back(std::string("LD_PRELOAD=") + DISKPEEL_FAILING_CALLS);
    options->environment.push_back("DISKPEEL_FAIL=" + call);
    // The sanitizers' runtime would want to come first.
    addSanitizerOption(options, "verify_asan_link_order=0");
  }

  int callOnTemporaryFile(const std::string& call, const std::string& name, const Bytes& image);

  testing::ScopedTempDir dir_;
  // Set by a test whose run leaves a temporary file on purpose.
  bool temporaryFileExpected_ = false;
};

// The 13 files a complete run makes from an image whose sectors hold
// testing::sectorPattern() of their ID.
std::vector<Bytes> standardOutputs() {
  std::vector<Bytes> files;
  Bytes driver;
  for (int r = 1; r <= 3; ++r) {
    const Bytes sector = testing::sectorPattern(0, 1, r, 256);
    driver.insert(driver.end(), sector.begin(), sector.end());
  }
  driver.resize(576);
  files.push_back(driver);
  for (int k = 1; k <= 12; ++k) {
    const int c = (15 + k) / 2;
    const int h = (15 + k) % 2;
    Bytes side;
    for (int r = 1; r <= 16; ++r) {
      const Bytes sector = testing::sectorPattern(c, h, r, 256);
      side.insert(side.end(), sector.begin(), sector.end());
    }
    files.push_back(side);
  }
  return files;
}

void DiskpeelTest::expectMadeAndPrevious(const std::string& dir, int made,
                                         const std::map<std::string, Bytes>& previous) {
  SCOPED_TRACE(::testing::Message()
               << "the first " << made << " outputs new, the others as they were");
  std::vector<Bytes> expected = standardOutputs();
  for (size_t i = static_cast<size_t>(made); i < expected.size(); ++i) {
    expected[i] = previous.at(kOutputNames[i]);
  }
  expectOutputs(dir, expected);
}

// ------------------------------------------------------------ command line

TEST_F(DiskpeelTest, CommandLineErrors) {
  ASSERT_TRUE(
      testing::writeFile(dir_.file("image.d88"), testing::buildImage({testing::standardDisk(40)})));
  ASSERT_EQ(mkdir(dir_.file("folder").c_str(), 0755), 0);
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string err;
  };
  // The open-failure message is kept byte for byte; the line after it names
  // the image and the reason.
  const std::string noFile = ": No such file or directory\n";
  const Case cases[] = {
      {"no argument", {}, "Usage: diskpeel [d88file]\n"},
      {"two arguments", {"image.d88", "image.d88"}, "Usage: diskpeel [d88file]\n"},
      {"missing file", {"absent.d88"}, kOpenFailure + "diskpeel: cannot open absent.d88" + noFile},
      {"empty argument", {""}, kOpenFailure + "diskpeel: cannot open " + noFile},
      {"a directory", {"folder"}, kOpenFailure + "diskpeel: cannot open folder: Is a directory\n"},
      {"a dash is a path", {"-h"}, kOpenFailure + "diskpeel: cannot open -h" + noFile},
      {"so is --help", {"--help"}, kOpenFailure + "diskpeel: cannot open --help" + noFile},
      {"a name in Japanese",
       {"ゲーム.d88"},
       kOpenFailure + "diskpeel: cannot open ゲーム.d88" + noFile},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ProgramResult result = run(c.args);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, lines(c.err));
    EXPECT_EQ(directoryEntries(dir_.path()), (std::vector<std::string>{"folder", "image.d88"}))
        << "an error run must create nothing";
  }
}

// ------------------------------------------------------------ whole runs

TEST_F(DiskpeelTest, StandardAndInterleavedImagesGiveEveryByte) {
  Disk interleaved = testing::standardDisk(40);
  for (auto& [slot, track] : interleaved.tracks) {
    track = testing::standardTrack(slot / 2, slot % 2, 16, 256,
                                   {1, 9, 2, 10, 3, 11, 4, 12, 5, 13, 6, 14, 7, 15, 8, 16});
  }
  // A second disk whose data must never appear in the outputs.
  Disk other = testing::standardDisk(40);
  for (auto& [slot, track] : other.tracks) {
    for (auto& record : track.records) record.data.assign(256, 0xCC);
  }
  struct Case {
    const char* name;
    std::vector<Disk> disks;
  };
  const Case cases[] = {
      {"standard", {testing::standardDisk(40)}},
      {"interleaved", {interleaved}},
      {"two disks", {testing::standardDisk(40), other}},
  };
  const std::vector<Bytes> expected = standardOutputs();
  // Bytes a text-mode stream would change must come through untouched.
  for (uint8_t special : {0x0A, 0x0D, 0x1A}) {
    ASSERT_NE(std::count(expected[1].begin(), expected[1].end(), special), 0) << int{special};
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ProgramResult result = runOn(testing::buildImage(c.disks));
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, createdLines(13));
    EXPECT_EQ(result.err, "");
    expectOutputs(dir_.path(), expected);
  }
}

TEST_F(DiskpeelTest, MissingPartsBecomeZerosAndAreReported) {
  Disk disk = testing::standardDisk(40);
  // DRIVER.BIN: R 3 of C 0 H 1 missing.
  disk.tracks[1].records.erase(disk.tracks[1].records.begin() + 2);
  // MDAT3: R 9 of slot 18 missing.
  disk.tracks[18].records.erase(disk.tracks[18].records.begin() + 8);
  // MDAT5: no track in slot 20 (MDAT4 before it is complete).
  disk.tracks.erase(20);
  // MDAT6: R 5 of slot 21 only 128 bytes long; those bytes still arrive,
  // and the warning counts them.
  disk.tracks[21].records[4].data.resize(128);
  // MDAT12: slot 27 points past the disk.
  disk.forcedOffsets[27] = 0x7FFFFFFF;

  const ProgramResult result = runOn(testing::buildImage({disk}));
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, createdLines(13));
  EXPECT_EQ(
      result.err,
      lines(
          "diskpeel: warning: DRIVER.BIN: 512 of 576 bytes read from the image; the rest is zeros\n"
          "diskpeel: warning: MDAT3: 2048 of 4096 bytes read from the image; the rest is zeros\n"
          "diskpeel: warning: MDAT5: 0 of 4096 bytes read from the image; the rest is zeros\n"
          "diskpeel: warning: MDAT6: 1152 of 4096 bytes read from the image; the rest is zeros\n"
          "diskpeel: warning: MDAT12: 0 of 4096 bytes read from the image; the rest is zeros\n"));

  std::vector<Bytes> expected = standardOutputs();
  std::fill(expected[0].begin() + 512, expected[0].end(), 0);
  std::fill(expected[3].begin() + 2048, expected[3].end(), 0);
  std::fill(expected[5].begin(), expected[5].end(), 0);
  std::fill(expected[6].begin() + 1024 + 128, expected[6].end(), 0);
  std::fill(expected[12].begin(), expected[12].end(), 0);
  expectOutputs(dir_.path(), expected);
}

TEST_F(DiskpeelTest, ImagesWithNoDiskGiveZerosAndWarnings) {
  std::string warnings;
  for (int i = 0; i < 13; ++i) {
    warnings += std::string("diskpeel: warning: ") + kOutputNames[i] + ": 0 of " +
                (i == 0 ? "576" : "4096") + " bytes read from the image; the rest is zeros\n";
  }
  struct Case {
    const char* name;
    Bytes image;
  };
  const Case cases[] = {
      {"empty file", {}},
      {"shorter than a disk header", Bytes(687, 0x11)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ProgramResult result = runOn(c.image);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, createdLines(13));
    EXPECT_EQ(result.err, lines(warnings));
    std::vector<Bytes> zeros(13, Bytes(4096, 0));
    zeros[0].resize(576);
    expectOutputs(dir_.path(), zeros);
  }
}

TEST_F(DiskpeelTest, ImagesNamedInAnyScriptOpenByRelativeAndAbsolutePath) {
  // DISKPEEL_ABSOLUTE_PREFIX is put before an absolute path, for a launcher
  // whose programs see the file system under a drive letter (wine's Z:).
  const std::string prefix = envOr("DISKPEEL_ABSOLUTE_PREFIX", "");
  const Bytes image = testing::buildImage({testing::standardDisk(40)});
  const std::vector<Bytes> expected = standardOutputs();
  struct Case {
    const char* name;
    const char* folder;
    const char* file;
  };
  const Case cases[] = {
      {"Japanese", "ゲーム フォルダ", "ゲーム ディスク.d88"},
      {"Korean", "게임 폴더", "게임 디스크.d88"},
      {"emoji, outside the Basic Multilingual Plane", "🎮 folder", "disk 💾.d88"},
      {"Greek", "Φάκελος", "Δίσκος.d88"},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(mkdir(dir_.file(c.folder).c_str(), 0755), 0);
    const std::string relative = std::string(c.folder) + "/" + c.file;
    ASSERT_TRUE(testing::writeFile(dir_.file(relative), image));
    for (const std::string& path : {relative, prefix + dir_.file(relative)}) {
      SCOPED_TRACE(std::string(c.name) + ": " + path);
      const ProgramResult result = run({path});
      EXPECT_EQ(result.status, 0);
      EXPECT_EQ(result.out, createdLines(13));
      EXPECT_EQ(result.err, "");
      expectOutputs(dir_.path(), expected);
      for (const char* name : kOutputNames) std::remove(dir_.file(name).c_str());
      expectUnchanged(relative, image);
    }
  }
}

TEST_F(DiskpeelTest, PathsLongerThan260Characters) {
  // Windows limits a path to 260 characters unless the program declares
  // itself aware of longer ones.
  const Bytes image = testing::buildImage({testing::standardDisk(40)});
  const std::string prefix = envOr("DISKPEEL_ABSOLUTE_PREFIX", "");
  std::string deep = dir_.path();
  while (deep.size() < 300) {
    deep += "/a folder name of forty characters, long";
    ASSERT_EQ(mkdir(deep.c_str(), 0755), 0);
  }
  ASSERT_TRUE(testing::writeFile(deep + "/image.d88", image));
  struct Case {
    const char* name;
    std::string dir;  // where the program runs and the files go
    bool underWine;
  };
  const Case cases[] = {
      {"the image in a deep folder", dir_.path(), true},
      // wine itself cannot start in a folder whose path is that long.
      {"the files into a deep folder", deep, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (launched() && !c.underWine) continue;
    const std::map<std::string, Bytes> previous = writePreviousOutputs(c.dir);
    ProgramOptions options;
    options.dir = c.dir;
    const ProgramResult result = run({prefix + deep + "/image.d88"}, options);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, createdLines(13));
    EXPECT_EQ(result.err, "");
    expectMadeAndPrevious(c.dir, 13, previous);
  }
}

TEST_F(DiskpeelTest, TracksPast2GiBGiveTheirBytes) {
  // A sparse image with disk 0's size field at 2^32 - 1 and the tracks of
  // four outputs far out: one straddling 2^31, one past it, and two near
  // 2^32, one of them running past 2^32. Only the header and the tracks take
  // disk space.
  Disk disk = testing::standardDisk(40);
  disk.sizeField = 0xFFFFFFFFu;
  const std::map<int, uint32_t> placed = {
      {plannedOutput(0).slot, 0x7FFFFF00u},  // DRIVER.BIN
      {plannedOutput(1).slot, 0x80001000u},  // MDAT1
      {plannedOutput(2).slot, 0xFFFFF800u},  // MDAT2
      {plannedOutput(4).slot, 0xFFFFE000u},  // MDAT4
  };
  ASSERT_TRUE(testing::writeSparseImage(dir_.file("image.d88"), disk, placed));
  struct stat info;
  ASSERT_EQ(stat(dir_.file("image.d88").c_str(), &info), 0);
  ASSERT_GT(info.st_size, int64_t{1} << 32);
  ASSERT_LT(info.st_blocks * 512, 1 << 20) << "the image must be sparse";

  const ProgramResult result = run({"image.d88"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, createdLines(13));
  EXPECT_EQ(result.err, "");
  expectOutputs(dir_.path(), standardOutputs());
}

TEST_F(DiskpeelTest, ExistingFilesAreReplaced) {
  ASSERT_TRUE(testing::writeFile(dir_.file("MDAT1"), Bytes(10000, 0xAB)));
  ASSERT_TRUE(testing::writeFile(dir_.file("DRIVER.BIN"), Bytes(1, 0xAB)));
  const ProgramResult result = runOn(testing::buildImage({testing::standardDisk(40)}));
  EXPECT_EQ(result.status, 0);
  const std::vector<Bytes> expected = standardOutputs();
  EXPECT_TRUE(output("MDAT1") == expected[1]);
  EXPECT_TRUE(output("DRIVER.BIN") == expected[0]);
}

// ------------------------------------------------------------ against the model

TEST_F(DiskpeelTest, GeneratedImagesGiveTheModelsFiles) {
  std::mt19937 random(20261213);
  const int images = launched() ? 20 : 300;
  for (int i = 0; i < images; ++i) {
    SCOPED_TRACE(::testing::Message() << "image " << i);
    const Bytes image = testing::generatedImage(random);
    const std::vector<testing::ModelOutput> expected = testing::modelExtraction(image);
    const ProgramResult result = runOn(image);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, createdLines(13));
    EXPECT_EQ(result.err, lines(testing::modelWarnings(expected)));
    for (const testing::ModelOutput& output : expected) {
      EXPECT_TRUE(this->output(output.name) == output.bytes) << output.name;
    }
    if (HasFailure()) break;
  }
}

// ------------------------------------------------------------ the image is only read

TEST_F(DiskpeelTest, AnOutputNameThatIsTheImageStopsTheRunBeforeAnyWrite) {
  const Bytes image = testing::buildImage({testing::standardDisk(40)});
  struct Case {
    const char* name;
    const char* imageName;  // where the image is stored
    const char* argument;
    const char* link;  // an output name made a link to the image, if any
    bool symbolic;
    const char* err;
  };
  const Case cases[] = {
      {"image named MDAT1", "MDAT1", "MDAT1", nullptr, false,
       "diskpeel: MDAT1 is the image being read; nothing was written\n"},
      {"image named DRIVER.BIN", "DRIVER.BIN", "DRIVER.BIN", nullptr, false,
       "diskpeel: DRIVER.BIN is the image being read; nothing was written\n"},
      {"symbolic link MDAT7 to the image", "game.d88", "game.d88", "MDAT7", true,
       "diskpeel: MDAT7 is the image being read; nothing was written\n"},
      {"hard link MDAT12 to the image", "game.d88", "game.d88", "MDAT12", false,
       "diskpeel: MDAT12 is the image being read; nothing was written\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ScopedTempDir dir;
    ASSERT_TRUE(testing::writeFile(dir.file(c.imageName), image));
    if (c.link != nullptr) {
      ASSERT_EQ(c.symbolic ? symlink(c.imageName, dir.file(c.link).c_str())
                           : link(dir.file(c.imageName).c_str(), dir.file(c.link).c_str()),
                0);
    }
    const std::vector<std::string> before = directoryEntries(dir.path());
    ProgramOptions options;
    options.dir = dir.path();
    const ProgramResult result = run({c.argument}, options);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, lines(c.err));
    EXPECT_EQ(directoryEntries(dir.path()), before) << "nothing may be written";
    Bytes after;
    EXPECT_TRUE(testing::readFile(dir.file(c.imageName), &after) && after == image);
  }
}

TEST_F(DiskpeelTest, AnImageNamedLikeAnOutputInOtherLetterCase) {
  // On Windows "mdat3" is MDAT3, and so the image; elsewhere it is another
  // file, and the run goes on.
  const Bytes image = testing::buildImage({testing::standardDisk(40)});
  ASSERT_TRUE(testing::writeFile(dir_.file("mdat3"), image));
  const ProgramResult result = run({"mdat3"});
  expectUnchanged("mdat3", image);
  if (windowsLineEnds()) {
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, lines("diskpeel: MDAT3 is the image being read; nothing was written\n"));
    EXPECT_EQ(directoryEntries(dir_.path()), std::vector<std::string>{"mdat3"});
  } else {
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, createdLines(13));
    EXPECT_TRUE(output("MDAT3") == standardOutputs()[3]);
  }
}

// ------------------------------------------------------------ replacing earlier files

TEST_F(DiskpeelTest, LinksAndFifosAtOutputNamesAreReplacedNotWrittenThrough) {
  const Bytes image = testing::buildImage({testing::standardDisk(40)});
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
    if (c.linuxOnly && launched()) continue;
    testing::ScopedTempDir dir;
    ASSERT_TRUE(testing::writeFile(dir.file("image.d88"), image));
    ASSERT_TRUE(testing::writeFile(dir.file("target.bin"), target));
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
    EXPECT_EQ(result.out, createdLines(13));
    EXPECT_EQ(result.err, "");
    // Reading a FIFO that is still there would wait for ever.
    if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(at))) {
      ADD_FAILURE() << "MDAT3 is not a regular file";
      continue;
    }
    Bytes got;
    EXPECT_TRUE(testing::readFile(at, &got) && got == standardOutputs()[3]);
    EXPECT_TRUE(testing::readFile(dir.file("target.bin"), &got) && got == target)
        << "the file behind the link must stay as it was";
    EXPECT_FALSE(std::filesystem::exists(dir.file("absent.bin")));
    EXPECT_TRUE(testing::readFile(dir.file("image.d88"), &got) && got == image);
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

TEST_F(DiskpeelTest, OutputsGetThePermissionsOfAPlainCreate) {
  // A replaced output is a new file, made as a plain create would make it:
  // the umask and the folder's default ACL decide its permissions, and no
  // change of permissions is needed (a file system may have none).
  if (launched()) GTEST_SKIP() << "POSIX permissions";
  const Bytes image = testing::buildImage({testing::standardDisk(40)});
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
    testing::ScopedTempDir dir;
    if (c.defaultAcl) {
      const std::string setfacl = testing::findOnPath("setfacl");
      if (setfacl.empty() ||
          testing::runProgram(
              {setfacl, "-m", "d:u::rwx,d:g::rwx,d:o::rx,d:u:65534:rwx", dir.path()}, dir.path())
                  .status != 0) {
        std::printf("skipped: %s (no setfacl, or no ACLs here)\n", c.name);
        continue;
      }
    }
    ASSERT_TRUE(testing::writeFile(dir.file("image.d88"), image));
    ASSERT_TRUE(testing::writeFile(dir.file("MDAT1"), Bytes(10, 1)));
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
    if (c.failing != nullptr) preloadFailing(&options, c.failing);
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

TEST_F(DiskpeelTest, AnOrdinaryUserKeepsWhatCouldNotBeOpenedForWriting) {
  // Runs as an ordinary user, in a folder of that user's. An earlier output
  // that could not be opened for writing is the user's to keep: the run
  // stops there, as at any file that cannot be made. Under wine, only the
  // read-only attribute (what `attrib +r` sets, and wine takes from the
  // mode) is there to try.
  const Bytes image = testing::buildImage({testing::standardDisk(40)});
  const bool root = geteuid() == 0;
  const std::string refusedMdat3 = "diskpeel: cannot create MDAT3: Permission denied\n";
  struct Case {
    const char* name;
    std::function<void(const testing::ScopedTempDir&)> prepare;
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
       false, 1, 0, kOpenFailure + "diskpeel: cannot open image.d88: Permission denied\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if ((launched() && !c.underWine) || (c.needsRoot && !root)) continue;
    testing::ScopedTempDir dir;
    ASSERT_TRUE(testing::writeFile(dir.file("image.d88"), image));
    const std::map<std::string, Bytes> previous = writePreviousOutputs(dir.path());
    ASSERT_TRUE(testing::giveToOrdinaryUser(dir.path()));
    for (const std::string& name : directoryEntries(dir.path())) {
      ASSERT_TRUE(testing::giveToOrdinaryUser(dir.file(name)));
    }
    c.prepare(dir);
    const std::vector<std::string> before = directoryEntries(dir.path());
    ProgramOptions options;
    options.dir = dir.path();
    // wine will not run as a user other than its prefix's owner.
    options.ordinaryUser = c.ordinaryUser && !launched();
    const ProgramResult result = run({"image.d88"}, options);
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.out, createdLines(c.made));
    EXPECT_EQ(result.err, lines(c.err));
    if (c.made == 0) {
      EXPECT_EQ(directoryEntries(dir.path()), before) << "nothing may be made";
    }
    chmod(dir.file("image.d88").c_str(), 0644);
    expectMadeAndPrevious(dir.path(), c.made, previous);
    Bytes after;
    EXPECT_TRUE(testing::readFile(dir.file("image.d88"), &after) && after == image);
  }
}

// ------------------------------------------------------------ write failures

TEST_F(DiskpeelTest, AFailedWriteLeavesThePreviousFileAsItWas) {
  // Writing past the file size limit fails with EFBIG, as on a full disk.
  const Bytes image = testing::buildImage({testing::standardDisk(40)});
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
    testing::ScopedTempDir dir;
    ASSERT_TRUE(testing::writeFile(dir.file("image.d88"), image));
    const std::map<std::string, Bytes> previous = writePreviousOutputs(dir.path());
    if (c.linked != nullptr) {
      // The earlier file of that name is behind a link.
      ASSERT_EQ(std::rename(dir.file(c.linked).c_str(), dir.file("target.bin").c_str()), 0);
      ASSERT_EQ(symlink("target.bin", dir.file(c.linked).c_str()), 0);
    }
    ProgramOptions options;
    options.dir = dir.path();
    options.fileSizeLimit = c.limit;
    if (launched()) {
      // wine would start its server under the limit, and the server does
      // not survive it; one started here, without the limit, serves the run
      // (when none runs yet; the test run is best given a persistent one).
      const std::string launcher = envOr("DISKPEEL_LAUNCHER", "");
      testing::runProgram({launcher.substr(0, launcher.rfind('/') + 1) + "wineserver", "-p"},
                          dir.path());
    }
    const ProgramResult result = run({"image.d88"}, options);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, createdLines(c.made));
    const std::string failed = kOutputNames[c.made];
    EXPECT_EQ(result.err.rfind("diskpeel: cannot write " + failed + ": ", 0), 0u) << result.err;
    if (!launched()) {
      EXPECT_EQ(result.err, "diskpeel: cannot write " + failed + ": File too large\n");
    }
    expectMadeAndPrevious(dir.path(), c.made, previous);
    if (c.linked != nullptr) {
      EXPECT_TRUE(std::filesystem::is_symlink(dir.file(c.linked))) << "the link stays";
    }
    EXPECT_EQ(temporaryFiles(dir.path()), std::vector<std::string>{});
    Bytes after;
    EXPECT_TRUE(testing::readFile(dir.file("image.d88"), &after) && after == image);
  }
}

TEST_F(DiskpeelTest, AFailureWithoutAReasonIsStillAFailure) {
  // A library loaded into the program makes one of its calls fail without
  // setting errno. The failure is reported as one without a reason, never
  // with a reason that is not true.
  if (launched()) GTEST_SKIP() << "LD_PRELOAD of Linux";
  const Bytes image = testing::buildImage({testing::standardDisk(40)});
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
      {"pread", 0, 0, kOpenFailure + "diskpeel: cannot read image.d88: " + noReason},
      // In a folder with no earlier files, as a first run meets it: looking
      // for them leaves errno set.
      {"stdout", 13, 1, "diskpeel: cannot write standard output: " + noReason},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call);
    testing::ScopedTempDir dir;
    ASSERT_TRUE(testing::writeFile(dir.file("image.d88"), image));
    const std::map<std::string, Bytes> previous =
        c.made == 0 ? writePreviousOutputs(dir.path()) : std::map<std::string, Bytes>();
    ProgramOptions options;
    options.dir = dir.path();
    preloadFailing(&options, c.call);
    const ProgramResult result = run({"image.d88"}, options);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, createdLines(c.lines));
    EXPECT_EQ(result.err, c.err);
    expectMadeAndPrevious(dir.path(), c.made, previous);
    Bytes after;
    EXPECT_TRUE(testing::readFile(dir.file("image.d88"), &after) && after == image);
  }
}

TEST_F(DiskpeelTest, ADirectoryInPlaceOfAnOutputStopsTheRun) {
  ASSERT_EQ(mkdir(dir_.file("MDAT5").c_str(), 0755), 0);
  const ProgramResult result = runOn(testing::buildImage({testing::standardDisk(40)}));
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, createdLines(5));
  EXPECT_EQ(result.err, lines("diskpeel: cannot create MDAT5: Is a directory\n"));
  EXPECT_TRUE(std::filesystem::is_directory(dir_.file("MDAT5")));
  EXPECT_FALSE(exists("MDAT6"));
  const std::vector<Bytes> expected = standardOutputs();
  for (int i = 0; i < 5; ++i) {
    EXPECT_TRUE(output(kOutputNames[i]) == expected[static_cast<size_t>(i)]) << kOutputNames[i];
  }
}

TEST_F(DiskpeelTest, ATemporaryFileThatCannotBeRemovedIsNamed) {
  // In an append-only folder (chattr +a) files can be made but neither
  // renamed nor removed: the temporary file stays, and the run says so.
  if (launched() || geteuid() != 0) GTEST_SKIP() << "chattr needs Linux and root";
  const std::string chattr = testing::findOnPath("chattr");
  if (chattr.empty()) GTEST_SKIP() << "no chattr";
  const Bytes image = testing::buildImage({testing::standardDisk(40)});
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
    testing::ScopedTempDir dir;
    ASSERT_TRUE(testing::writeFile(dir.file("image.d88"), image));
    const std::map<std::string, Bytes> previous = writePreviousOutputs(dir.path());
    if (testing::runProgram({chattr, "+a", dir.path()}, dir.path()).status != 0) {
      GTEST_SKIP() << "this file system has no append-only folders";
    }
    ProgramOptions options;
    options.dir = dir.path();
    const ProgramResult result =
        c.signal == 0 ? run({"image.d88"}, options)
                      : runTraced({"-e", "trace=write", "-e",
                                   "inject=write:signal=" + std::to_string(c.signal) + ":when=1"},
                                  {"image.d88"}, options);
    EXPECT_EQ(testing::runProgram({chattr, "-a", dir.path()}, dir.path()).status, 0);
    if (!result.ran) GTEST_SKIP() << "strace cannot be used here";
    if (c.signal == 0) {
      EXPECT_EQ(result.status, 1);
    } else {
      EXPECT_EQ(result.signal, c.signal);
    }
    const std::vector<std::string> left = temporaryFiles(dir.path());
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].rfind("DRIVER.BIN.partial-", 0), 0u) << left[0];
    EXPECT_EQ(result.err, std::string(c.failure) + "diskpeel: cannot remove " + left[0] +
                              ": Operation not permitted\n");
    expectMadeAndPrevious(dir.path(), 0, previous);
    Bytes after;
    EXPECT_TRUE(testing::readFile(dir.file("image.d88"), &after) && after == image);
  }
}

// The number, among the calls of `call` that a run of the program on
// `image` makes (1-based), of the one that names output `name`'s temporary
// file; 0 when none does or strace cannot be used.
int DiskpeelTest::callOnTemporaryFile(const std::string& call, const std::string& name,
                                      const Bytes& image) {
  testing::ScopedTempDir scratch;
  const std::string log = scratch.file("strace.log");
  EXPECT_TRUE(testing::writeFile(scratch.file("image.d88"), image));
  ProgramOptions options;
  options.dir = scratch.path();
  if (!runTraced({"-e", "trace=" + call}, {"image.d88"}, options, log).ran) return 0;
  Bytes text;
  EXPECT_TRUE(testing::readFile(log, &text));
  std::istringstream entries(std::string(text.begin(), text.end()));
  int number = 0;
  for (std::string line; std::getline(entries, line);) {
    if (line.rfind(call + "(", 0) != 0) continue;
    ++number;
    if (line.find("\"" + name + ".partial-") != std::string::npos) return number;
  }
  return 0;
}

TEST_F(DiskpeelTest, AnInterruptedRunLeavesNoTemporaryFile) {
  // strace delivers the signal as the program makes a call for an output:
  // the creation of its temporary file (openat), the write of its data, or
  // its rename into place. Output k's write is the program's write number
  // 2k + 1, after the data and the line of each output before it.
  const Bytes image = testing::buildImage({testing::standardDisk(40)});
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
    const int number = call == "write" ? 2 * c.output + 1
                                       : callOnTemporaryFile(call, kOutputNames[c.output], image);
    if (number == 0) GTEST_SKIP() << "strace cannot be used here";
    testing::ScopedTempDir dir;
    ASSERT_TRUE(testing::writeFile(dir.file("image.d88"), image));
    const std::map<std::string, Bytes> previous = writePreviousOutputs(dir.path());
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
      EXPECT_EQ(result.out, createdLines(13));
      expectMadeAndPrevious(dir.path(), 13, previous);
    } else {
      EXPECT_EQ(result.signal, c.signal) << "the run must end as the signal would";
      EXPECT_EQ(result.out, createdLines(c.output)) << "lines of finished files stay";
      // A rename that was done is not undone: the output is complete, only
      // its line is missing.
      const bool renamed = call == "rename" && !c.cutShort;
      expectMadeAndPrevious(dir.path(), c.output + (renamed ? 1 : 0), previous);
    }
    Bytes after;
    EXPECT_TRUE(testing::readFile(dir.file("image.d88"), &after) && after == image);
  }
}

// ------------------------------------------------------------ reading the image

TEST_F(DiskpeelTest, ImagesThatCannotSeekAreReadInFull) {
  const Bytes image = testing::buildImage({testing::standardDisk(40)});
  auto feedImage = [&image](int fd) { (void)!write(fd, image.data(), image.size()); };
  struct Case {
    const char* name;
    const char* argument;
    const char* fifo;  // a FIFO made for the image, if any
  };
  const Case cases[] = {
      {"a pipe on standard input", "/dev/stdin", nullptr},
      {"a FIFO", "image.fifo", "image.fifo"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Windows has no /dev/stdin; under wine a FIFO is a pipe.
    if (launched() && c.fifo == nullptr) continue;
    testing::ScopedTempDir dir;
    ProgramOptions options;
    options.dir = dir.path();
    options.feed = feedImage;
    if (c.fifo != nullptr) {
      ASSERT_EQ(mkfifo(dir.file(c.fifo).c_str(), 0644), 0);
      options.feedPath = dir.file(c.fifo);
    }
    const ProgramResult result = run({c.argument}, options);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, createdLines(13));
    EXPECT_EQ(result.err, "");
    expectOutputs(dir.path(), standardOutputs());
  }
}

TEST_F(DiskpeelTest, APipedImageIsReadUpTo256MiB) {
  if (launched()) GTEST_SKIP() << "pipes of Linux";
  const Bytes image = testing::buildImage({testing::standardDisk(40)});
  constexpr int64_t kLimit = int64_t{256} << 20;
  struct Case {
    const char* name;
    int64_t length;  // the image, then zeros up to this length
    int status;
    int made;
    std::string err;
  };
  const Case cases[] = {
      {"256 MiB", kLimit, 0, 13, ""},
      {"one byte more", kLimit + 1, 1, 0,
       kOpenFailure +
           "diskpeel: /dev/stdin: a piped image over 256 MiB is not read; save it to a file "
           "first\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::map<std::string, Bytes> previous = writePreviousOutputs();
    ProgramOptions options;
    options.feed = [&image, &c](int fd) {
      if (write(fd, image.data(), image.size()) != static_cast<ssize_t>(image.size())) return;
      const std::vector<uint8_t> zeros(1 << 20, 0);
      int64_t left = c.length - static_cast<int64_t>(image.size());
      while (left > 0) {
        const ssize_t wrote =
            write(fd, zeros.data(), static_cast<size_t>(std::min<int64_t>(left, 1 << 20)));
        if (wrote <= 0) return;
        left -= wrote;
      }
    };
    const ProgramResult result = run({"/dev/stdin"}, options);
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.out, createdLines(c.made));
    EXPECT_EQ(result.err, c.err);
    expectMadeAndPrevious(c.made, previous);
  }
}

TEST_F(DiskpeelTest, APipedImageCutShortGivesWhatTheSameFileGives) {
  if (launched()) GTEST_SKIP() << "pipes of Linux";
  const Disk disk = testing::standardDisk(40);
  const Bytes whole = testing::buildImage({disk});
  // Disk 0 starts the file, so a track's offset is its place in the file.
  const size_t mdat1 = testing::trackOffsetOf(disk, plannedOutput(1).slot);
  constexpr size_t kRecord = 16 + 256;
  struct Case {
    const char* name;
    size_t length;
  };
  const Case cases[] = {
      {"inside the disk header", 300},
      {"inside the header of R 3 of MDAT1's track", mdat1 + 2 * kRecord + 5},
      {"inside the data of R 5 of MDAT1's track", mdat1 + 4 * kRecord + 16 + 100},
      {"between MDAT1's track and MDAT2's", testing::trackOffsetOf(disk, plannedOutput(2).slot)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes image(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(c.length));
    testing::ScopedTempDir fromFile;
    testing::ScopedTempDir fromPipe;
    ASSERT_TRUE(testing::writeFile(fromFile.file("image.d88"), image));
    ProgramOptions options;
    options.dir = fromFile.path();
    const ProgramResult expected = run({"image.d88"}, options);
    options.dir = fromPipe.path();
    options.feed = [&image](int fd) { (void)!write(fd, image.data(), image.size()); };
    const ProgramResult result = run({"/dev/stdin"}, options);
    EXPECT_EQ(result.status, expected.status);
    EXPECT_EQ(result.out, expected.out);
    EXPECT_EQ(result.err, expected.err);
    EXPECT_NE(expected.err, "") << "the cut must show in a warning";
    expectOutputs(fromPipe.path(), outputsIn(fromFile.path()));
  }
}

TEST_F(DiskpeelTest, APipedImageThatFailsToReadMakesNothing) {
  // The second read of a FIFO fails: the image is not all there, so no
  // output is made from it.
  if (launched()) GTEST_SKIP() << "FIFOs of Linux";
  const Bytes image = testing::buildImage({testing::standardDisk(40)});
  ASSERT_EQ(mkfifo(dir_.file("image.fifo").c_str(), 0644), 0);
  const std::map<std::string, Bytes> previous = writePreviousOutputs();
  ProgramOptions options;
  options.feed = [&image](int fd) { (void)!write(fd, image.data(), image.size()); };
  options.feedPath = dir_.file("image.fifo");
  options.timeoutSeconds = 30;
  const ProgramResult result = runTraced(
      {"-P", dir_.file("image.fifo"), "-e", "trace=read", "-e", "inject=read:error=EIO:when=2"},
      {"image.fifo"}, options);
  if (!result.ran) GTEST_SKIP() << "strace cannot be used here";
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, kOpenFailure + "diskpeel: cannot read image.fifo: Input/output error\n");
  expectMadeAndPrevious(0, previous);
}

TEST_F(DiskpeelTest, ReadErrorsStopTheRun) {
  // strace makes the n-th read of the image fail. The image is read in
  // 64 KiB windows, each by one read at its offset (pread64): read 1 is the
  // first disk header, read 2 looks for a second one at the end of the
  // file, read 3 holds disk 0's header again and DRIVER.BIN's track, read 4
  // the tracks of MDAT1 on.
  const Bytes image = testing::buildImage({testing::standardDisk(40)});
  const std::string cannotRead = "diskpeel: cannot read image.d88: Input/output error\n";
  struct Case {
    const char* name;
    const char* fault;
    int made;  // outputs complete before the run stops
    std::string err;
  };
  const Case cases[] = {
      {"the first header", "pread64:error=EIO:when=1", 0,
       kOpenFailure + "diskpeel: cannot read image.d88: Input/output error\n"},
      {"the search for a second disk", "pread64:error=EIO:when=2", 0, cannotRead},
      {"disk 0's header read again", "pread64:error=EIO:when=3", 0, cannotRead},
      {"MDAT1's track", "pread64:error=EIO:when=4", 1, cannotRead},
      {"every read from MDAT1's track on", "pread64:error=EIO:when=4+", 1, cannotRead},
      // Where a seek could fail before, the offset of a read can be refused.
      {"MDAT1's track, at an offset that cannot be reached", "pread64:error=ESPIPE:when=4", 1,
       "diskpeel: cannot read image.d88: Illegal seek\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(testing::writeFile(dir_.file("image.d88"), image));
    const std::map<std::string, Bytes> previous = writePreviousOutputs();
    const std::string syscall = std::string(c.fault).substr(0, std::string(c.fault).find(':'));
    const ProgramResult result = runTraced({"-P", dir_.file("image.d88"), "-e", "trace=" + syscall,
                                            "-e", std::string("inject=") + c.fault},
                                           {"image.d88"});
    if (!result.ran) GTEST_SKIP() << "strace cannot be used here";
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, createdLines(c.made));
    EXPECT_EQ(result.err, c.err);
    expectMadeAndPrevious(c.made, previous);
    expectUnchanged("image.d88", image);
  }
}

// ------------------------------------------------------------ the console

TEST_F(DiskpeelTest, AStandardOutputThatCannotBeWrittenIsReportedOnce) {
  // However standard output is buffered, a failure to write it is said once,
  // and the files, which are what matters, are all made.
  // /dev/full and stdbuf are Linux's; and wine takes a write to a pipe whose
  // reader has gone (EPIPE) for one that was done.
  if (launched()) GTEST_SKIP() << "failures of standard output under Linux";
  struct Case {
    const char* name;
    const char* buffering;  // stdbuf's -o mode, or nullptr for the default
    bool readerGone;        // a pipe whose reader has gone, in place of /dev/full
    const char* err;
  };
  const Case cases[] = {
      {"/dev/full", nullptr, false,
       "diskpeel: cannot write standard output: No space left on device\n"},
      {"/dev/full, line-buffered", "L", false,
       "diskpeel: cannot write standard output: No space left on device\n"},
      {"/dev/full, unbuffered", "0", false,
       "diskpeel: cannot write standard output: No space left on device\n"},
      // `diskpeel game.d88 | head -n1`: SIGPIPE must not end the run.
      {"a pipe whose reader has gone", nullptr, true,
       "diskpeel: cannot write standard output: Broken pipe\n"},
  };
  const Bytes image = testing::buildImage({testing::standardDisk(40)});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(testing::writeFile(dir_.file("image.d88"), image));
    const std::map<std::string, Bytes> previous = writePreviousOutputs();
    ProgramOptions options;
    options.outputReaderGone = c.readerGone;
    if (!c.readerGone) options.outputPath = "/dev/full";
    std::vector<std::string> command = commandLine({"image.d88"});
    if (c.buffering != nullptr) {
      command.insert(command.begin(), {"stdbuf", std::string("-o") + c.buffering});
      command.front() = testing::findOnPath("stdbuf");
      ASSERT_FALSE(command.front().empty()) << "stdbuf is missing";
      // stdbuf preloads a library of its own.
      addSanitizerOption(&options, "verify_asan_link_order=0");
    }
    const ProgramResult result = start(command, options);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, lines(c.err));
    expectMadeAndPrevious(13, previous);
    expectUnchanged("image.d88", image);
  }
}

TEST_F(DiskpeelTest, WarningsAndLinesKeepTheirOrderInOneLog) {
  Disk disk = testing::standardDisk(40);
  disk.tracks.erase(1);   // DRIVER.BIN: no track
  disk.tracks.erase(19);  // MDAT4: no track
  ProgramOptions options;
  options.errorsToOutput = true;
  const ProgramResult result = runOn(testing::buildImage({disk}), options);
  EXPECT_EQ(result.status, 0);
  std::string log =
      "diskpeel: warning: DRIVER.BIN: 0 of 576 bytes read from the image; the rest is zeros\n"
      "DRIVER.BIN is created.\n"
      "MDAT1 is created.\nMDAT2 is created.\nMDAT3 is created.\n"
      "diskpeel: warning: MDAT4: 0 of 4096 bytes read from the image; the rest is zeros\n";
  for (int k = 4; k <= 12; ++k) log += "MDAT" + std::to_string(k) + " is created.\n";
  EXPECT_EQ(result.out, lines(log));
}

}  // namespace
}  // namespace diskpeel
