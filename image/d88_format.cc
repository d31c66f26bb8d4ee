/*
 * Decodes the 688 bytes at the start of a disk without any length check, so the caller must have
 * the whole header in memory.
 */
#include "image/d88_format.h"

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

}  // namespace diskpeel
