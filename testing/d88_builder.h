// Writes D88 image files byte by byte from a description, for tests, fuzz
// seeds, benchmark images and the sample image. Every field can be set to a
// value a real image would never hold.
#ifndef DISKPEEL_TESTING_D88_BUILDER_H_
#define DISKPEEL_TESTING_D88_BUILDER_H_

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "testing/files.h"

namespace diskpeel {
namespace test {

// One sector record: header and data.
struct SectorRecord {
  uint8_t c = 0;
  uint8_t h = 0;
  uint8_t r = 0;
  uint8_t n = 1;
  // Record count stored in the header; by default the number of records of
  // the track.
  std::optional<uint16_t> recordCount;
  // Data size stored in the header; by default data.size().
  std::optional<uint16_t> dataSize;
  Bytes data;
};

// The records of one track, in their order in the file.
struct Track {
  std::vector<SectorRecord> records;
};

struct Disk {
  std::string name;  // at most 16 bytes are stored; the rest of the field is NUL
  uint8_t media = 0;
  // Size field; by default the number of bytes the disk takes in the file.
  std::optional<uint32_t> sizeField;
  // Tracks by slot. They are laid out after the header in slot order, unless
  // `order` says otherwise, and the track table points at them.
  std::map<int, Track> tracks;
  // Slots whose tracks come first in the file, in this order; the other
  // tracks follow in slot order.
  std::vector<int> order;
  // Bytes written over the disk's header last, at an offset from its first
  // byte: any field, including those no other setting reaches.
  std::vector<std::pair<size_t, Bytes>> headerPatches;
  // Track table entries to store instead of the computed ones.
  std::map<int, uint32_t> forcedOffsets;
  // Bytes appended after the last track, inside the disk.
  Bytes trailer;
};

// The bytes of an image holding `disks` one after another.
Bytes buildImage(const std::vector<Disk>& disks);

// The bytes of one sector of a standard disk: a pattern of its C, H and R
// that differs from sector to sector and from byte to byte.
Bytes sectorPattern(int c, int h, int r, int size);

// A track of `sectors` records of `sectorSize` bytes each, R 1..sectors in
// the order given by `order` (a list of R values; empty for 1, 2, 3, ...),
// filled by sectorPattern.
Track standardTrack(int c, int h, int sectors, int sectorSize, const std::vector<int>& order = {});

// A double-sided disk of `cylinders` cylinders of standardTrack()s, track
// slot 2 * C + H, N from the sector size.
Disk standardDisk(int cylinders, int sectors = 16, int sectorSize = 256);

// The offset of track `slot` within a disk built from `disk`, as the track
// table stores it, or 0 when the disk has no such track.
uint32_t trackOffsetOf(const Disk& disk, int slot);

// Writes `disk` to `path` as a one-disk image in which the tracks of the
// slots in `placed` lie at the file offsets given there (the track table
// points at them) and the other tracks follow the header as usual. Nothing
// is written between them: the file is sparse, and its holes read as zeros.
// Returns false on failure.
bool writeSparseImage(const std::string& path, const Disk& disk,
                      const std::map<int, uint32_t>& placed);

}  // namespace test
}  // namespace diskpeel

#endif  // DISKPEEL_TESTING_D88_BUILDER_H_
