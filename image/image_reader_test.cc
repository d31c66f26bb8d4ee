#include "image/image_reader.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <random>

#include "testing/d88_builder.h"
#include "testing/files.h"
#include "testing/system_faults.h"
#include "testing/temp_dir.h"

namespace diskpeel {
namespace {

using test::Bytes;

class ImageReaderTest : public ::testing::Test {
 protected:
  // Writes `size` bytes of a pattern that differs from byte to byte and from
  // window to window, and opens them.
  void openPattern(size_t size) {
    bytes_.resize(size);
    for (size_t i = 0; i < size; ++i) bytes_[i] = static_cast<uint8_t>(i * 7 + (i >> 9));
    ASSERT_TRUE(test::writeFile(dir_.file("f"), bytes_));
    ASSERT_TRUE(file_.open(dir_.file("f").c_str()));
  }

  test::ScopedTempDir dir_;
  Bytes bytes_;
  ImageReader file_;
};

TEST_F(ImageReaderTest, RandomPeeksAndReadsGiveTheFileBytes) {
  // Random sequences of peeks and reads, forwards, backwards and across the
  // end, on files whose sizes lie near multiples of the window. Offsets keep
  // near the one before, where the window often starts or ends, and near
  // multiples of the window.
  constexpr int64_t kWindow = ImageReader::kWindowSize;
  for (int64_t fileSize :
       {kWindow - 1, kWindow, kWindow + 1, 2 * kWindow - 16, 2 * kWindow + 17, 3 * kWindow + 100}) {
    SCOPED_TRACE(::testing::Message() << "file of " << fileSize << " bytes");
    openPattern(static_cast<size_t>(fileSize));
    std::mt19937 random(static_cast<uint32_t>(fileSize));
    auto near = [&random](int64_t base) { return base + static_cast<int64_t>(random() % 35) - 17; };
    Bytes dest(2 * kWindow + 10);
    int64_t previous = 0;
    for (int step = 0; step < 5000; ++step) {
      int64_t offset = 0;
      switch (random() % 5) {
        case 0:
          offset = near(previous);
          break;
        case 1:
          offset = near(previous + (random() % 2 == 0 ? kWindow : -kWindow));
          break;
        case 2:
          offset = near(static_cast<int64_t>(random() % 4) * kWindow);
          break;
        case 3:
          offset = near(fileSize);
          break;
        default:
          offset = static_cast<int64_t>(random() % static_cast<uint64_t>(fileSize + 100));
          break;
      }
      int32_t size = static_cast<int32_t>(random() % 300);
      if (random() % 20 == 0) size = static_cast<int32_t>(random() % dest.size());
      const bool peek = random() % 2 == 0 && size <= kWindow;
      const int64_t expected =
          offset < 0 ? 0 : std::max<int64_t>(0, std::min<int64_t>(size, fileSize - offset));
      SCOPED_TRACE(::testing::Message() << "step " << step << (peek ? ": peek " : ": read ") << size
                                        << " at " << offset);
      if (peek) {
        const uint8_t* peeked = file_.peek(offset, size);
        if (offset >= 0 && expected == size) {
          ASSERT_NE(peeked, nullptr);
          ASSERT_EQ(0, std::memcmp(peeked, bytes_.data() + offset, static_cast<size_t>(size)));
        } else {
          ASSERT_EQ(peeked, nullptr);
        }
      } else {
        std::fill(dest.begin(), dest.end(), 0xEE);
        ASSERT_EQ(file_.readAt(offset, dest.data(), size), expected);
        if (expected > 0) {
          ASSERT_EQ(
              0, std::memcmp(dest.data(), bytes_.data() + offset, static_cast<size_t>(expected)));
        }
        ASSERT_EQ(dest[static_cast<size_t>(expected)], 0xEE) << "wrote past what it returned";
      }
      previous = offset;
    }
    EXPECT_EQ(file_.readError(), 0);
  }
}

TEST_F(ImageReaderTest, WalkingSmallRecordsReadsTheFileOncePerWindow) {
  openPattern(4 * ImageReader::kWindowSize);
  for (int64_t offset = 0; offset + 16 <= static_cast<int64_t>(bytes_.size()); offset += 16) {
    ASSERT_NE(file_.peek(offset, 16), nullptr);
  }
  EXPECT_EQ(file_.fileReads(), 4u);
  EXPECT_EQ(file_.bytesFetched(), bytes_.size());
  // Past the end the answer is known from the window: no further read.
  EXPECT_EQ(file_.peek(static_cast<int64_t>(bytes_.size()) - 8, 16), nullptr);
  EXPECT_EQ(file_.fileReads(), 5u);
  EXPECT_EQ(file_.peek(static_cast<int64_t>(bytes_.size()) - 4, 16), nullptr);
  EXPECT_EQ(file_.fileReads(), 5u);
}

TEST_F(ImageReaderTest, AnOffsetThatCannotBeReachedGivesNothing) {
  openPattern(1000);
  uint8_t dest[16] = {};
  ASSERT_EQ(file_.readAt(100, dest, 16), 16);
  // An offset before the file's start, or past the largest one, is refused
  // without a read; a read there must not land anywhere else.
  EXPECT_EQ(file_.readAt(-16, dest, 16), 0);
  EXPECT_EQ(file_.peek(-16, 16), nullptr);
  EXPECT_EQ(file_.readAt(-1, dest, 16), 0);
  EXPECT_EQ(file_.readAt(INT64_MAX - 4, dest, 16), 0);
  EXPECT_EQ(file_.readAt(100, dest, 16), 16);
  EXPECT_EQ(dest[0], bytes_[100]);
}

TEST_F(ImageReaderTest, NothingIsReadWhenClosed) {
  openPattern(100);
  file_.close();
  uint8_t dest[4] = {};
  EXPECT_FALSE(file_.isOpen());
  EXPECT_EQ(file_.readAt(0, dest, 4), 0);
  EXPECT_EQ(file_.peek(0, 4), nullptr);
}

TEST_F(ImageReaderTest, WhyAFileDoesNotOpenIsKept) {
  // A directory opens for reading on Linux, but is no file to read.
  struct Case {
    const char* name;
    std::string path;
    int error;
  };
  const Case cases[] = {
      {"a directory", dir_.path(), EISDIR},
      {"nothing there", dir_.file("absent"), ENOENT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(file_.open(c.path.c_str()));
    EXPECT_FALSE(file_.isOpen());
    EXPECT_EQ(file_.openFailure().kind, OpenFailure::Kind::kCannotOpen);
    EXPECT_EQ(file_.openFailure().reason, c.error);
    EXPECT_EQ(file_.readError(), 0);
  }
  openPattern(100);
  EXPECT_EQ(file_.openFailure().kind, OpenFailure::Kind::kNone)
      << "a file that opens has no open failure";
}

TEST_F(ImageReaderTest, TheFirstReadThatFailsGivesTheReason) {
  // A medium with two bad places: the first read that fails gives the
  // reason told; a second, with another reason, does not take its place,
  // and a read that works after them does not clear it.
  openPattern(3 * ImageReader::kWindowSize);
  const platform::faults::Faults faults(
      {{platform::faults::Call::kPread, 1, EIO}, {platform::faults::Call::kPread, 2, ENXIO}});
  uint8_t dest[16];
  EXPECT_EQ(file_.readAt(0, dest, sizeof(dest)), 0);
  EXPECT_EQ(file_.readAt(ImageReader::kWindowSize, dest, sizeof(dest)), 0);
  EXPECT_EQ(file_.readAt(2 * ImageReader::kWindowSize, dest, sizeof(dest)), 16);
  EXPECT_EQ(file_.readError(), EIO);
  EXPECT_EQ(faults.made(platform::faults::Call::kPread), 3);
}

}  // namespace
}  // namespace diskpeel
