// End-to-end tests of whole runs: every byte of every output, on images
// built by hand and on images drawn at random, against the independent
// model.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "testing/extraction_model.h"
#include "testing/generated_image.h"
#include "testing/output_table.h"
#include "testing/program_test.h"

namespace diskpeel {
namespace {

class WholeRunTest : public test::ProgramTest {};

TEST_F(WholeRunTest, StandardAndInterleavedImagesGiveEveryByte) {
  Disk interleaved = test::standardDisk(40);
  for (auto& [slot, track] : interleaved.tracks) {
    track = test::standardTrack(slot / 2, slot % 2, 16, 256,
                                {1, 9, 2, 10, 3, 11, 4, 12, 5, 13, 6, 14, 7, 15, 8, 16});
  }
  // A second disk whose data must never appear in the outputs.
  Disk other = test::standardDisk(40);
  for (auto& [slot, track] : other.tracks) {
    for (auto& record : track.records) record.data.assign(256, 0xCC);
  }
  struct Case {
    const char* name;
    std::vector<Disk> disks;
  };
  const Case cases[] = {
      {"standard", {test::standardDisk(40)}},
      {"interleaved", {interleaved}},
      {"two disks", {test::standardDisk(40), other}},
  };
  const std::vector<Bytes> expected = test::standardOutputs();
  // Bytes a text-mode stream would change must come through untouched.
  for (uint8_t special : {0x0A, 0x0D, 0x1A}) {
    ASSERT_NE(std::count(expected[1].begin(), expected[1].end(), special), 0) << int{special};
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ProgramResult result = runOn(test::buildImage(c.disks));
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, test::createdLines(13));
    EXPECT_EQ(result.err, "");
    test::expectOutputs(dir_.path(), expected);
  }
}

TEST_F(WholeRunTest, MissingPartsBecomeZerosAndAreReported) {
  Disk disk = test::standardDisk(40);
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

  const ProgramResult result = runOn(test::buildImage({disk}));
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, test::createdLines(13));
  EXPECT_EQ(
      result.err,
      test::lines(
          "diskpeel: warning: DRIVER.BIN: 512 of 576 bytes read from the image; the rest is zeros\n"
          "diskpeel: warning: MDAT3: 2048 of 4096 bytes read from the image; the rest is zeros\n"
          "diskpeel: warning: MDAT5: 0 of 4096 bytes read from the image; the rest is zeros\n"
          "diskpeel: warning: MDAT6: 1152 of 4096 bytes read from the image; the rest is zeros\n"
          "diskpeel: warning: MDAT12: 0 of 4096 bytes read from the image; the rest is zeros\n"));

  std::vector<Bytes> expected = test::standardOutputs();
  std::fill(expected[0].begin() + 512, expected[0].end(), 0);
  std::fill(expected[3].begin() + 2048, expected[3].end(), 0);
  std::fill(expected[5].begin(), expected[5].end(), 0);
  std::fill(expected[6].begin() + 1024 + 128, expected[6].end(), 0);
  std::fill(expected[12].begin(), expected[12].end(), 0);
  test::expectOutputs(dir_.path(), expected);
}

TEST_F(WholeRunTest, ImagesWithNoDiskGiveZerosAndWarnings) {
  std::string warnings;
  for (int i = 0; i < 13; ++i) {
    warnings += std::string("diskpeel: warning: ") + test::kOutputNames[i] + ": 0 of " +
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
    EXPECT_EQ(result.out, test::createdLines(13));
    EXPECT_EQ(result.err, test::lines(warnings));
    std::vector<Bytes> zeros(13, Bytes(4096, 0));
    zeros[0].resize(576);
    test::expectOutputs(dir_.path(), zeros);
  }
}

TEST_F(WholeRunTest, TracksPast2GiBGiveTheirBytes) {
  // A sparse image with disk 0's size field at 2^32 - 1 and the tracks of
  // four outputs far out: one straddling 2^31, one past it, and two near
  // 2^32, one of them running past 2^32. Only the header and the tracks take
  // disk space.
  Disk disk = test::standardDisk(40);
  disk.sizeField = 0xFFFFFFFFu;
  const std::map<int, uint32_t> placed = {
      {test::kOutputTable[0].slot, 0x7FFFFF00u},  // DRIVER.BIN
      {test::kOutputTable[1].slot, 0x80001000u},  // MDAT1
      {test::kOutputTable[2].slot, 0xFFFFF800u},  // MDAT2
      {test::kOutputTable[4].slot, 0xFFFFE000u},  // MDAT4
  };
  ASSERT_TRUE(test::writeSparseImage(dir_.file("image.d88"), disk, placed));
  struct stat info;
  ASSERT_EQ(stat(dir_.file("image.d88").c_str(), &info), 0);
  ASSERT_GT(info.st_size, int64_t{1} << 32);
  ASSERT_LT(info.st_blocks * 512, 1 << 20) << "the image must be sparse";

  const ProgramResult result = run({"image.d88"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, test::createdLines(13));
  EXPECT_EQ(result.err, "");
  test::expectOutputs(dir_.path(), test::standardOutputs());
}

TEST_F(WholeRunTest, GeneratedImagesGiveTheModelsFiles) {
  std::mt19937 random(20261213);
  const int images = test::targetIsWindows() ? 20 : 300;
  for (int i = 0; i < images; ++i) {
    SCOPED_TRACE(::testing::Message() << "image " << i);
    const Bytes image = test::generatedImage(random);
    const std::vector<test::ModelOutput> expected = test::modelExtraction(image);
    const ProgramResult result = runOn(image);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, test::createdLines(13));
    EXPECT_EQ(result.err, test::lines(test::modelWarnings(expected)));
    for (const test::ModelOutput& output : expected) {
      EXPECT_TRUE(this->output(output.name) == output.bytes) << output.name;
    }
    if (HasFailure()) break;
  }
}

}  // namespace
}  // namespace diskpeel
