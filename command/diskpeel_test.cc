// End-to-end tests: the built diskpeel program, run in a fresh temporary
// directory, judged by its exact output bytes, files and exit status.
//
// DISKPEEL_PROGRAM names another build of the program to test, and
// DISKPEEL_LAUNCHER a program to start it with (an emulator, say). With
// DISKPEEL_CRLF=1 console lines are expected to end in CR LF.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "testing/d88_builder.h"
#include "testing/run_program.h"
#include "testing/temp_dir.h"

namespace diskpeel {
namespace {

using testing::Bytes;
using testing::Disk;
using testing::ProgramResult;

const char* const kOutputNames[] = {"DRIVER.BIN", "MDAT1",  "MDAT2", "MDAT3", "MDAT4",
                                    "MDAT5",      "MDAT6",  "MDAT7", "MDAT8", "MDAT9",
                                    "MDAT10",     "MDAT11", "MDAT12"};
const char kOpenFailure[] =
    "\x83\x74\x83\x40\x83\x43\x83\x8B\x82\xF0\x83\x49\x81\x5B\x83\x76"
    "\x83\x93\x82\xC5\x82\xAB\x82\xDC\x82\xB9\x82\xF1.\n";

std::string envOr(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : fallback;
}

bool windowsLineEnds() { return envOr("DISKPEEL_CRLF", "0") == "1"; }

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

class DiskpeelTest : public ::testing::Test {
 protected:
  // Runs the program in the work directory with `args`.
  ProgramResult run(const std::vector<std::string>& args) {
    std::vector<std::string> command;
    const std::string launcher = envOr("DISKPEEL_LAUNCHER", "");
    if (!launcher.empty()) command.push_back(launcher);
    command.push_back(envOr("DISKPEEL_PROGRAM", DISKPEEL_PROGRAM));
    command.insert(command.end(), args.begin(), args.end());
    ProgramResult result = testing::runProgram(command, dir_.path());
    EXPECT_TRUE(result.ran);
    return result;
  }

  // Writes the image into the work directory, runs the program on it and
  // checks that the image is unchanged afterwards.
  ProgramResult runOn(const Bytes& image) {
    EXPECT_TRUE(testing::writeFile(dir_.file("image.d88"), image));
    ProgramResult result = run({"image.d88"});
    Bytes after;
    EXPECT_TRUE(testing::readFile(dir_.file("image.d88"), &after));
    EXPECT_TRUE(after == image) << "the image was changed";
    return result;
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

  testing::ScopedTempDir dir_;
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
  const Case cases[] = {
      {"no argument", {}, "Usage: diskpeel [d88file]\n"},
      {"two arguments", {"image.d88", "image.d88"}, "Usage: diskpeel [d88file]\n"},
      {"missing file", {"absent.d88"}, kOpenFailure},
      {"empty argument", {""}, kOpenFailure},
      {"a directory", {"folder"}, kOpenFailure},
      {"a dash is a path", {"-h"}, kOpenFailure},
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
    for (int i = 0; i < 13; ++i) {
      EXPECT_TRUE(output(kOutputNames[i]) == expected[static_cast<size_t>(i)]) << kOutputNames[i];
    }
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
  // MDAT6: R 5 of slot 21 only 128 bytes long; those bytes still arrive.
  disk.tracks[21].records[4].data.resize(128);
  // MDAT12: slot 27 points past the disk.
  disk.forcedOffsets[27] = 0x7FFFFFFF;

  const ProgramResult result = runOn(testing::buildImage({disk}));
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, createdLines(13));
  EXPECT_EQ(
      result.err,
      lines(
          "diskpeel: warning: DRIVER.BIN: 512 of 576 bytes found in the image; the rest is zeros\n"
          "diskpeel: warning: MDAT3: 2048 of 4096 bytes found in the image; the rest is zeros\n"
          "diskpeel: warning: MDAT5: 0 of 4096 bytes found in the image; the rest is zeros\n"
          "diskpeel: warning: MDAT6: 1024 of 4096 bytes found in the image; the rest is zeros\n"
          "diskpeel: warning: MDAT12: 0 of 4096 bytes found in the image; the rest is zeros\n"));

  std::vector<Bytes> expected = standardOutputs();
  std::fill(expected[0].begin() + 512, expected[0].end(), 0);
  std::fill(expected[3].begin() + 2048, expected[3].end(), 0);
  std::fill(expected[5].begin(), expected[5].end(), 0);
  std::fill(expected[6].begin() + 1024 + 128, expected[6].end(), 0);
  std::fill(expected[12].begin(), expected[12].end(), 0);
  for (int i = 0; i < 13; ++i) {
    EXPECT_TRUE(output(kOutputNames[i]) == expected[static_cast<size_t>(i)]) << kOutputNames[i];
  }
}

TEST_F(DiskpeelTest, ImagesWithNoDiskGiveZerosAndWarnings) {
  std::string warnings;
  for (int i = 0; i < 13; ++i) {
    warnings += std::string("diskpeel: warning: ") + kOutputNames[i] + ": 0 of " +
                (i == 0 ? "576" : "4096") + " bytes found in the image; the rest is zeros\n";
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
    for (int i = 0; i < 13; ++i) {
      EXPECT_TRUE(output(kOutputNames[i]) == Bytes(i == 0 ? 576 : 4096, 0)) << kOutputNames[i];
    }
  }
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

// ------------------------------------------------------------ write failures

TEST_F(DiskpeelTest, AFullDiskStopsTheRunAndLeavesNoPartialFile) {
  if (windowsLineEnds()) GTEST_SKIP() << "needs /dev/full";
  ASSERT_EQ(symlink("/dev/full", dir_.file("MDAT3").c_str()), 0);
  const ProgramResult result = runOn(testing::buildImage({testing::standardDisk(40)}));
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, createdLines(3));
  EXPECT_EQ(result.err, "diskpeel: cannot write MDAT3: No space left on device\n");
  EXPECT_FALSE(exists("MDAT3"));
  EXPECT_FALSE(exists("MDAT4"));
  const std::vector<Bytes> expected = standardOutputs();
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(output(kOutputNames[i]) == expected[static_cast<size_t>(i)]) << kOutputNames[i];
  }
}

TEST_F(DiskpeelTest, ADirectoryInPlaceOfAnOutputStopsTheRun) {
  ASSERT_EQ(mkdir(dir_.file("MDAT5").c_str(), 0755), 0);
  const ProgramResult result = runOn(testing::buildImage({testing::standardDisk(40)}));
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, createdLines(5));
  EXPECT_EQ(result.err.rfind("diskpeel: cannot create MDAT5: ", 0), 0u) << result.err;
  if (!windowsLineEnds()) {
    EXPECT_EQ(result.err, "diskpeel: cannot create MDAT5: Is a directory\n");
  }
  EXPECT_TRUE(std::filesystem::is_directory(dir_.file("MDAT5")));
  EXPECT_FALSE(exists("MDAT6"));
  const std::vector<Bytes> expected = standardOutputs();
  for (int i = 0; i < 5; ++i) {
    EXPECT_TRUE(output(kOutputNames[i]) == expected[static_cast<size_t>(i)]) << kOutputNames[i];
  }
}

}  // namespace
}  // namespace diskpeel
