#include "testing/extraction_model.h"

#include <algorithm>

#include "testing/d88_layout.h"
#include "testing/output_table.h"

namespace diskpeel {
namespace test {
namespace {

// Disk 0's header starts the file.
using layout::kDiskHeaderSize;
using layout::kRecordHeaderSize;

uint64_t little(const Bytes& image, size_t at, int width) {
  uint64_t value = 0;
  for (int i = width - 1; i >= 0; --i) value = value * 256 + image[at + static_cast<size_t>(i)];
  return value;
}

}  // namespace

Bytes modelSector(const Bytes& image, int slot, int c, int h, int r, int n, int capacity) {
  if (image.size() < kDiskHeaderSize || slot < 0 || slot >= layout::kTrackSlots) return {};
  const uint64_t diskSize = little(image, layout::kDiskSizeOffset, 4);
  const uint64_t track = little(
      image, layout::kTrackTableOffset + layout::kTrackEntrySize * static_cast<size_t>(slot), 4);
  if (track == 0 || track > diskSize) return {};
  uint64_t at = track;
  for (uint64_t i = 0;; ++i) {
    if (at + kRecordHeaderSize > image.size()) return {};
    const size_t record = static_cast<size_t>(at);
    const uint64_t count = little(image, record + layout::kRecordCountOffset, 2);
    if (count == 0) return {};
    const uint64_t dataSize = little(image, record + layout::kDataSizeOffset, 2);
    at += kRecordHeaderSize;
    if (image[record] == c && image[record + 1] == h && image[record + 2] == r &&
        image[record + 3] == n) {
      const uint64_t wanted = std::min<uint64_t>(dataSize, static_cast<uint64_t>(capacity));
      const uint64_t there = std::min<uint64_t>(wanted, image.size() - at);
      return Bytes(image.begin() + static_cast<std::ptrdiff_t>(at),
                   image.begin() + static_cast<std::ptrdiff_t>(at + there));
    }
    at += dataSize;
    if (i + 1 == count) return {};
  }
}

std::vector<ModelOutput> modelExtraction(const Bytes& image) {
  std::vector<ModelOutput> outputs;
  for (const TableOutput& plan : kOutputTable) {
    ModelOutput output;
    output.name = plan.name;
    output.bytes.assign(static_cast<size_t>(plan.length), 0);
    output.delivered = 0;
    output.fromImage = 0;
    // The run: 256-byte sectors from R 1, R 1..16 on a side, then the next
    // side (H 0 to H 1, H 1 to H 0 of the next cylinder) and the next slot.
    int slot = plan.slot;
    int c = plan.c;
    int h = plan.h;
    int r = kTableFirstR;
    while (output.delivered < plan.length) {
      const int chunk = std::min(128 << kTableSizeCode, plan.length - output.delivered);
      const Bytes sector = modelSector(image, slot, c, h, r, kTableSizeCode, chunk);
      std::copy(sector.begin(), sector.end(), output.bytes.begin() + output.delivered);
      output.fromImage = output.delivered + static_cast<int32_t>(sector.size());
      if (static_cast<int>(sector.size()) < chunk) break;
      output.delivered += chunk;
      if (r == kTableLastR) {
        ++slot;
        c += h;
        h = 1 - h;
        r = kTableFirstR;
      } else {
        ++r;
      }
    }
    outputs.push_back(output);
  }
  return outputs;
}

std::string modelWarnings(const std::vector<ModelOutput>& outputs) {
  std::string text;
  for (const ModelOutput& output : outputs) {
    if (output.delivered == static_cast<int32_t>(output.bytes.size())) continue;
    text += "diskpeel: warning: " + output.name + ": " + std::to_string(output.fromImage) + " of " +
            std::to_string(output.bytes.size()) + " bytes read from the image; the rest is zeros\n";
  }
  return text;
}

}  // namespace test
}  // namespace diskpeel
