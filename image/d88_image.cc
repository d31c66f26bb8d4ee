#include "image/d88_image.h"

#include <algorithm>
#include <cstring>

namespace diskpeel {

DiskHeader decodeDiskHeader(const uint8_t* bytes) {
  DiskHeader header;
  std::memcpy(header.name, bytes, kDiskNameSize);
  header.media = bytes[kMediaTypeOffset];
  header.diskSize = decodeLe32(bytes + kDiskSizeOffset);
  const uint8_t* entry = bytes + kTrackTableOffset;
  for (uint32_t& trackOffset : header.trackOffsets) {
    trackOffset = decodeLe32(entry);
    entry += kTrackEntrySize;
  }
  return header;
}

namespace {

bool inByteRange(int32_t value) { return value >= 0 && value <= 255; }

// Largest N whose sector length 128 << N is a positive 32-bit count.
constexpr int32_t kMaxSizeCode = 23;

}  // namespace

bool D88Image::open(const char* path) {
  stream.close();
  numDisks = 0;
  recordsVisited = 0;
  clearSelection();
  if (path == nullptr) return true;
  if (!stream.open(path)) return false;

  // The size fields are unsigned and up to 64 of them add up, so the running
  // offset needs more than 32 bits.
  int64_t offset = 0;
  uint8_t bytes[kDiskHeaderSize];
  while (numDisks < kMaxDisks) {
    diskOffsets[numDisks] = offset;
    if (stream.readAt(offset, bytes, kDiskHeaderSize) < kDiskHeaderSize) break;
    offset += decodeLe32(bytes + kDiskSizeOffset);
    ++numDisks;
  }
  // A file that cannot be read at all (a directory, say) is not an image;
  // one that merely ends early is an image with fewer disks.
  if (numDisks == 0 && stream.readError() != 0) {
    stream.close();
    return false;
  }
  return true;
}

void D88Image::clearSelection() {
  diskBase = -1;
  media = -1;
  diskSize = 0;
  std::memset(name, 0, sizeof(name));
}

bool D88Image::selectDisk(int32_t index) {
  if (!stream.isOpen()) return false;
  clearSelection();
  if (index < 0 || index >= numDisks) return false;
  uint8_t bytes[kDiskHeaderSize];
  if (stream.readAt(diskOffsets[index], bytes, kDiskHeaderSize) < kDiskHeaderSize) return false;

  const DiskHeader header = decodeDiskHeader(bytes);
  diskBase = diskOffsets[index];
  diskSize = header.diskSize;
  media = header.media;
  std::copy(header.trackOffsets, header.trackOffsets + kTrackSlots, trackOffsets);
  for (int32_t i = 0; i < kDiskNameSize && header.name[i] != 0; ++i) {
    name[i] = static_cast<char>(header.name[i]);
  }
  return true;
}

bool D88Image::trackStart(int32_t slot, int64_t* offset) const {
  if (!stream.isOpen() || diskBase < 0) return false;
  if (slot < 0 || slot >= kTrackSlots) return false;
  const uint32_t trackOffset = trackOffsets[slot];
  // An offset equal to the disk size passes: the track then starts at the
  // first byte after the disk.
  if (trackOffset == 0 || trackOffset > diskSize) return false;
  *offset = diskBase + trackOffset;
  return true;
}

int32_t D88Image::readSector(int32_t slot, int32_t c, int32_t h, int32_t r, int32_t n,
                             uint8_t* dest, int32_t capacity) {
  int64_t offset = 0;
  if (!trackStart(slot, &offset)) return 0;
  // A request outside 0..255 is never found, but the search still walks the
  // track as far as the records say.
  const bool findable = inByteRange(c) && inByteRange(h) && inByteRange(r) && inByteRange(n);
  const uint8_t wanted[kSectorIdSize] = {static_cast<uint8_t>(c), static_cast<uint8_t>(h),
                                         static_cast<uint8_t>(r), static_cast<uint8_t>(n)};
  int32_t result = 0;
  uint64_t visited = 0;
  // Every record carries its own record count, and the one just visited
  // decides whether the search goes on.
  for (int64_t i = 0;; ++i) {
    const uint8_t* bytes = stream.peek(offset, kSectorHeaderSize);
    if (bytes == nullptr) break;
    ++visited;
    const uint16_t recordCount = decodeLe16(bytes + kRecordCountOffset);
    if (recordCount == 0) break;
    const uint16_t dataSize = decodeLe16(bytes + kDataSizeOffset);
    offset += kSectorHeaderSize;
    if (findable && std::memcmp(bytes, wanted, kSectorIdSize) == 0) {
      result = stream.readAt(offset, dest, std::max(0, std::min<int32_t>(dataSize, capacity)));
      break;
    }
    offset += dataSize;
    if (i == recordCount - 1) break;
  }
  recordsVisited += visited;
  return result;
}

int32_t D88Image::readSectors(int32_t slot, int32_t c, int32_t h, int32_t r, int32_t n,
                              uint8_t* dest, int32_t length, int32_t* copied) {
  if (copied != nullptr) *copied = 0;
  if (n < 0 || n > kMaxSizeCode) return 0;
  int32_t chunk = 128 << n;
  int32_t delivered = 0;
  while (delivered < length) {
    chunk = std::min(chunk, length - delivered);
    const int32_t got = readSector(slot, c, h, r, n, dest + delivered, chunk);
    if (copied != nullptr) *copied = delivered + got;
    if (got < chunk) break;
    delivered += chunk;
    // A sector was found, so slot, c, h and r are in range and stepping
    // cannot overflow.
    if (r == lastSector) {
      ++slot;
      if (h == 0) {
        h = 1;
      } else {
        h = 0;
        ++c;
      }
      r = firstSector;
    } else {
      ++r;
    }
  }
  return delivered;
}

int32_t D88Image::listSectorIds(int32_t slot, uint8_t* dest, int32_t capacity) {
  int64_t offset = 0;
  if (!trackStart(slot, &offset)) return 0;
  int32_t written = 0;
  for (int64_t i = 0; capacity - written >= kSectorIdSize; ++i) {
    const uint8_t* bytes = stream.peek(offset, kSectorHeaderSize);
    if (bytes == nullptr) break;
    ++recordsVisited;
    std::memcpy(dest + written, bytes, kSectorIdSize);
    written += kSectorIdSize;
    const SectorHeader header = decodeSectorHeader(bytes);
    offset += kSectorHeaderSize + header.dataSize;
    if (header.recordCount == i + 1) break;
  }
  return written;
}

ReadStats D88Image::stats() const {
  ReadStats stats;
  stats.recordsVisited = recordsVisited;
  stats.bytesFetched = stream.bytesFetched();
  stats.fileReads = stream.fileReads();
  return stats;
}

}  // namespace diskpeel
