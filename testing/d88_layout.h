// Where the D88 format keeps what the test support writes and reads, set
// down again here, apart from image/, so that the image builder and the
// independent model check the reader instead of sharing its mistakes. All
// fields are little-endian.
#ifndef DISKPEEL_TESTING_D88_LAYOUT_H_
#define DISKPEEL_TESTING_D88_LAYOUT_H_

#include <cstddef>

namespace diskpeel {
namespace test {
namespace layout {

// A disk's header: its name, media type, size in bytes (header included),
// and the offsets of its tracks from the header's first byte.
constexpr size_t kNameSize = 16;
constexpr size_t kMediaOffset = 27;
constexpr size_t kDiskSizeOffset = 28;
constexpr size_t kTrackTableOffset = 32;
constexpr int kTrackSlots = 164;
constexpr size_t kTrackEntrySize = 4;
constexpr size_t kDiskHeaderSize = kTrackTableOffset + kTrackSlots * kTrackEntrySize;
static_assert(kDiskHeaderSize == 688, "a disk header is 688 bytes");

// A sector record's header, before its data: C, H, R, N, the track's record
// count, and the size of the data that follows.
constexpr size_t kRecordCountOffset = 4;
constexpr size_t kDataSizeOffset = 14;
constexpr size_t kRecordHeaderSize = 16;

}  // namespace layout
}  // namespace test
}  // namespace diskpeel

#endif  // DISKPEEL_TESTING_D88_LAYOUT_H_
