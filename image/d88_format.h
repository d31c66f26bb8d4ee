// Records and constants of the D88 floppy-disk image format, as far as
// diskpeel reads them. The layout is described in image/FORMAT.md.
#ifndef DISKPEEL_IMAGE_D88_FORMAT_H_
#define DISKPEEL_IMAGE_D88_FORMAT_H_

#include <cstdint>

namespace diskpeel {

// At most this many disks of one file are indexed; later ones are ignored.
constexpr int32_t kMaxDisks = 64;

// DiskHeader: the record at the start of every disk.
constexpr int32_t kDiskNameSize = 16;
constexpr int32_t kMediaTypeOffset = 27;
constexpr int32_t kDiskSizeOffset = 28;
constexpr int32_t kTrackTableOffset = 32;
constexpr int32_t kTrackSlots = 164;
constexpr int32_t kTrackEntrySize = 4;
constexpr int32_t kDiskHeaderSize = kTrackTableOffset + kTrackSlots * kTrackEntrySize;
static_assert(kDiskHeaderSize == 688, "a disk header is 32 bytes of fields and the track table");

// SectorHeader: the record in front of every sector's data.
constexpr int32_t kSectorIdSize = 4;
constexpr int32_t kRecordCountOffset = 4;
constexpr int32_t kDataSizeOffset = 14;
constexpr int32_t kSectorHeaderSize = 16;
static_assert(kDataSizeOffset + 2 == kSectorHeaderSize, "the data size closes the sector header");

// Little-endian fields, assembled byte by byte whatever the host's byte order.
// `bytes` points at the field's first byte inside a record already in memory.
inline uint16_t decodeLe16(const uint8_t* bytes) {
  return static_cast<uint16_t>(bytes[0] | (bytes[1] << 8));
}
inline uint32_t decodeLe32(const uint8_t* bytes) {
  return static_cast<uint32_t>(bytes[0]) | (static_cast<uint32_t>(bytes[1]) << 8) |
         (static_cast<uint32_t>(bytes[2]) << 16) | (static_cast<uint32_t>(bytes[3]) << 24);
}

// The ID of a sector: cylinder, head, record number and size code. A sector
// matches a request only when all four bytes are equal.
struct SectorId {
  uint8_t c = 0;
  uint8_t h = 0;
  uint8_t r = 0;
  uint8_t n = 0;
};

// The fields of a 16-byte sector header that diskpeel uses.
struct SectorHeader {
  SectorId id;
  uint16_t recordCount = 0;  // sector records in this track, as this record says
  uint16_t dataSize = 0;     // bytes of sector data that follow the header
};

// Decodes a whole sector header of kSectorHeaderSize bytes.
inline SectorHeader decodeSectorHeader(const uint8_t* bytes) {
  SectorHeader header;
  header.id = SectorId{bytes[0], bytes[1], bytes[2], bytes[3]};
  header.recordCount = decodeLe16(bytes + kRecordCountOffset);
  header.dataSize = decodeLe16(bytes + kDataSizeOffset);
  return header;
}

// The fields of a disk header that diskpeel uses.
struct DiskHeader {
  uint8_t name[kDiskNameSize] = {};  // NUL-padded 8-bit text, not always NUL-terminated
  uint8_t media = 0;
  uint32_t diskSize = 0;                    // bytes from this header to the next disk's header
  uint32_t trackOffsets[kTrackSlots] = {};  // from this header; 0 means no track
};

// Decodes a whole disk header of kDiskHeaderSize bytes.
DiskHeader decodeDiskHeader(const uint8_t* bytes);

}  // namespace diskpeel

#endif  // DISKPEEL_IMAGE_D88_FORMAT_H_
