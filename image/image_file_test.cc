/*
 * Checks ImageFile against a copy of the file's bytes kept in memory, so the expected bytes come
 * from outside the class. The fixture writes a pattern file to a temporary directory and opens it;
 * the tests then compare bytes and counts of reads, and try offsets out of range, a closed file
 * and a directory.
 */
#include "image/image_file.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <random>

#include "testing/d88_builder.h"
#include "testing/temp_dir.h"

namespace diskpeel {
namespace {

using testing::Bytes;

class ImageFileTest : public ::testing::Test {
 protected:
  // Writes `size` bytes of a known pattern and opens them.
  void openPattern(size_t size) {
    bytes_.resize(size);
    // The shift makes neighbouring windows differ: i * 7 alone repeats every 256 bytes, but
    // offsets 0 and 65536 give 0 and 128, so bytes taken from the wrong one show up.
    for (size_t i = 0; i < size; ++i) bytes_[i] = static_cast<uint8_t>(i * 7 + (i >> 9));
    // A failed assertion here ends only openPattern, not the test that called it.
    ASSERT_TRUE(testing::writeFile(dir_.file("f"), bytes_));
    ASSERT_TRUE(file_.open(dir_.file("f").c_str()));
  }

  testing::ScopedTempDir dir_;
  Bytes bytes_;
  ImageFile file_;
};

TEST_F(ImageFileTest, ReadsAtAnyOffsetGiveTheFileBytes) {
  // Offsets and sizes around the window's edges, the file's end and beyond it.
  openPattern(3 * ImageFile::kWindowSize + 100);
  std::mt19937 random(12345);
  const int64_t fileSize = static_cast<int64_t>(bytes_.size());
  Bytes dest(2 * ImageFile::kWindowSize + 10);
  for (int round = 0; round < 2000; ++round) {
    const int64_t offset = static_cast<int64_t>(random() % (bytes_.size() + 200));
    // Every fiftieth size may exceed the window, which can take readAt's direct path around it.
    const int32_t size = round % 50 == 0 ? static_cast<int32_t>(random() % dest.size())
                                         : static_cast<int32_t>(random() % 300);
    // Near the end this is what remains: offset 196700 of 196708 with size 20 gives 8. Past the
    // end the difference is negative and becomes 0.
    const int64_t expected = std::max<int64_t>(0, std::min<int64_t>(size, fileSize - offset));
    SCOPED_TRACE(::testing::Message() << "offset " << offset << " size " << size);
    std::fill(dest.begin(), dest.end(), 0xEE);
    ASSERT_EQ(file_.readAt(offset, dest.data(), size), expected);
    ASSERT_EQ(0, std::memcmp(dest.data(), bytes_.data() + std::min(offset, fileSize),
                             static_cast<size_t>(expected)));
    ASSERT_EQ(dest[static_cast<size_t>(expected)], 0xEE) << "wrote past what it returned";

    if (size <= ImageFile::kWindowSize) {
      const uint8_t* peeked = file_.peek(offset, size);
      if (expected == size) {
        ASSERT_NE(peeked, nullptr);
        ASSERT_EQ(0, std::memcmp(peeked, bytes_.data() + offset, static_cast<size_t>(size)));
      } else {
        ASSERT_EQ(peeked, nullptr);
      }
    }
  }
  EXPECT_EQ(file_.readError(), 0);
}

TEST_F(ImageFileTest, WalkingSmallRecordsReadsTheFileOncePerWindow) {
  openPattern(4 * ImageFile::kWindowSize);
  for (int64_t offset = 0; offset + 16 <= static_cast<int64_t>(bytes_.size()); offset += 16) {
    ASSERT_NE(file_.peek(offset, 16), nullptr);
  }
  EXPECT_EQ(file_.fileReads(), 4u);
  EXPECT_EQ(file_.bytesFetched(), bytes_.size());
  // Past the end the answer is known from the window: no further read.
  EXPECT_EQ(file_.peek(static_cast<int64_t>(bytes_.size()) - 8, 16), nullptr);
  // The fourth window was full, so it did not show that the file ends there. This short read of 8
  // bytes does, and the next peek needs none.
  EXPECT_EQ(file_.fileReads(), 5u);
  EXPECT_EQ(file_.peek(static_cast<int64_t>(bytes_.size()) - 4, 16), nullptr);
  EXPECT_EQ(file_.fileReads(), 5u);
}

TEST_F(ImageFileTest, AnOffsetThatCannotBeReachedGivesNothing) {
  openPattern(1000);
  uint8_t dest[16] = {};
  ASSERT_EQ(file_.readAt(100, dest, 16), 16);
  // A seek that fails must not fall back to wherever the stream stands.
  EXPECT_EQ(file_.readAt(-16, dest, 16), 0);
  EXPECT_EQ(file_.peek(-16, 16), nullptr);
  EXPECT_EQ(file_.readAt(-1, dest, 16), 0);
  EXPECT_EQ(file_.readAt(INT64_MAX - 4, dest, 16), 0);
  EXPECT_EQ(file_.readAt(100, dest, 16), 16);
  EXPECT_EQ(dest[0], bytes_[100]);
}

TEST_F(ImageFileTest, NothingIsReadWhenClosed) {
  openPattern(100);
  file_.close();
  uint8_t dest[4] = {};
  EXPECT_FALSE(file_.isOpen());
  // With no file open, both calls stop at reachable() before touching the stream.
  EXPECT_EQ(file_.readAt(0, dest, 4), 0);
  EXPECT_EQ(file_.peek(0, 4), nullptr);
}

TEST_F(ImageFileTest, ADirectoryOpensButCannotBeRead) {
  // On Linux a directory opens for reading and only the read fails.
  if (!file_.open(dir_.path().c_str())) GTEST_SKIP() << "directories do not open here";
  uint8_t dest[16] = {};
  // The failed read leaves the window empty, so the count is 0, just as at the end of a file.
  EXPECT_EQ(file_.readAt(0, dest, 16), 0);
  EXPECT_EQ(file_.readError(), EISDIR);
}

}  // namespace
}  // namespace diskpeel
