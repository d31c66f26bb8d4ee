#include "testing/d88_builder.h"

#include <algorithm>
#include <cstdio>

#include "testing/d88_layout.h"

namespace diskpeel {
namespace test {
namespace {

using layout::kDiskHeaderSize;
using layout::kTrackSlots;

size_t tableEntry(int slot) {
  return layout::kTrackTableOffset + layout::kTrackEntrySize * static_cast<size_t>(slot);
}

void putLe16(Bytes* out, size_t at, uint16_t value) {
  (*out)[at] = static_cast<uint8_t>(value);
  (*out)[at + 1] = static_cast<uint8_t>(value >> 8);
}

void putLe32(Bytes* out, size_t at, uint32_t value) {
  for (int i = 0; i < 4; ++i) (*out)[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

void appendTrack(Bytes* out, const Track& track) {
  for (const SectorRecord& record : track.records) {
    const size_t at = out->size();
    out->resize(at + layout::kRecordHeaderSize, 0);
    (*out)[at] = record.c;
    (*out)[at + 1] = record.h;
    (*out)[at + 2] = record.r;
    (*out)[at + 3] = record.n;
    putLe16(out, at + layout::kRecordCountOffset,
            record.recordCount.value_or(static_cast<uint16_t>(track.records.size())));
    putLe16(out, at + layout::kDataSizeOffset,
            record.dataSize.value_or(static_cast<uint16_t>(record.data.size())));
    out->insert(out->end(), record.data.begin(), record.data.end());
  }
}

// The disk's bytes and, in `offsets`, where each of its tracks starts.
Bytes buildDisk(const Disk& disk, std::map<int, uint32_t>* offsets) {
  Bytes out(kDiskHeaderSize, 0);
  for (size_t i = 0; i < disk.name.size() && i < layout::kNameSize; ++i) {
    out[i] = static_cast<uint8_t>(disk.name[i]);
  }
  out[layout::kMediaOffset] = disk.media;
  std::vector<int> slots;
  for (int slot : disk.order) {
    if (disk.tracks.count(slot) != 0) slots.push_back(slot);
  }
  for (const auto& entry : disk.tracks) {
    if (std::find(slots.begin(), slots.end(), entry.first) == slots.end()) {
      slots.push_back(entry.first);
    }
  }
  for (int slot : slots) {
    (*offsets)[slot] = static_cast<uint32_t>(out.size());
    appendTrack(&out, disk.tracks.at(slot));
  }
  out.insert(out.end(), disk.trailer.begin(), disk.trailer.end());
  for (const auto& [slot, offset] : *offsets) {
    if (slot >= 0 && slot < kTrackSlots) putLe32(&out, tableEntry(slot), offset);
  }
  for (const auto& [slot, offset] : disk.forcedOffsets) {
    if (slot >= 0 && slot < kTrackSlots) putLe32(&out, tableEntry(slot), offset);
  }
  putLe32(&out, layout::kDiskSizeOffset,
          disk.sizeField.value_or(static_cast<uint32_t>(out.size())));
  for (const auto& [at, bytes] : disk.headerPatches) {
    for (size_t i = 0; i < bytes.size() && at + i < kDiskHeaderSize; ++i) out[at + i] = bytes[i];
  }
  return out;
}

}  // namespace

Bytes buildImage(const std::vector<Disk>& disks) {
  Bytes image;
  for (const Disk& disk : disks) {
    std::map<int, uint32_t> offsets;
    const Bytes bytes = buildDisk(disk, &offsets);
    image.insert(image.end(), bytes.begin(), bytes.end());
  }
  return image;
}

Bytes sectorPattern(int c, int h, int r, int size) {
  Bytes data(static_cast<size_t>(size));
  for (int i = 0; i < size; ++i) {
    data[i] = static_cast<uint8_t>(c * 7 + h * 131 + r * 29 + i * 13 + (i >> 8));
  }
  return data;
}

Track standardTrack(int c, int h, int sectors, int sectorSize, const std::vector<int>& order) {
  uint8_t n = 0;
  while ((128 << n) < sectorSize) ++n;
  Track track;
  for (int i = 0; i < sectors; ++i) {
    const int r = order.empty() ? i + 1 : order[i];
    SectorRecord record;
    record.c = static_cast<uint8_t>(c);
    record.h = static_cast<uint8_t>(h);
    record.r = static_cast<uint8_t>(r);
    record.n = n;
    record.data = sectorPattern(c, h, r, sectorSize);
    track.records.push_back(record);
  }
  return track;
}

Disk standardDisk(int cylinders, int sectors, int sectorSize) {
  Disk disk;
  disk.name = "STANDARD";
  for (int c = 0; c < cylinders; ++c) {
    for (int h = 0; h < 2; ++h) disk.tracks[2 * c + h] = standardTrack(c, h, sectors, sectorSize);
  }
  return disk;
}

uint32_t trackOffsetOf(const Disk& disk, int slot) {
  std::map<int, uint32_t> offsets;
  buildDisk(disk, &offsets);
  const auto found = offsets.find(slot);
  return found == offsets.end() ? 0 : found->second;
}

bool writeSparseImage(const std::string& path, const Disk& disk,
                      const std::map<int, uint32_t>& placed) {
  Disk rest = disk;
  for (const auto& [slot, offset] : placed) {
    rest.tracks.erase(slot);
    rest.forcedOffsets[slot] = offset;
  }
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return false;
  const Bytes start = buildImage({rest});
  bool written = std::fwrite(start.data(), 1, start.size(), file) == start.size();
  for (const auto& [slot, offset] : placed) {
    Bytes track;
    appendTrack(&track, disk.tracks.at(slot));
    written = written && fseeko(file, static_cast<off_t>(offset), SEEK_SET) == 0 &&
              std::fwrite(track.data(), 1, track.size(), file) == track.size();
  }
  return std::fclose(file) == 0 && written;
}

}  // namespace test
}  // namespace diskpeel
