#include "testing/generated_image.h"

#include <algorithm>
#include <iterator>

#include "testing/output_table.h"

namespace diskpeel {
namespace test {

Bytes generatedImage(std::mt19937& random) {
  auto chance = [&random](int percent) { return static_cast<int>(random() % 100) < percent; };
  auto pick = [&random](size_t count) { return static_cast<size_t>(random() % count); };
  SectorRecord junk;
  junk.c = junk.h = junk.r = 0x55;
  Disk disk;
  disk.name = "GENERATED";
  for (const TableOutput& output : kOutputTable) {
    if (chance(5)) continue;  // no track
    Track track = standardTrack(output.c, output.h, 16, 256);
    auto& records = track.records;
    if (chance(30)) std::shuffle(records.begin(), records.end(), random);
    for (int damage = static_cast<int>(random() % 3); damage > 0; --damage) {
      SectorRecord& record = records[pick(records.size())];
      switch (random() % 8) {
        case 0:
          records.erase(records.begin() + static_cast<std::ptrdiff_t>(pick(records.size())));
          break;
        case 1:
          record.data.resize(pick(300));  // short or long
          break;
        case 2:
          record.recordCount = static_cast<uint16_t>(random() % 3 == 0 ? 0 : random() % 20);
          break;
        case 3:
          record.n = static_cast<uint8_t>(random() % 3);
          break;
        case 4:
          record.dataSize = static_cast<uint16_t>(random() % 400);
          break;
        case 5:
          records.insert(records.begin() + static_cast<std::ptrdiff_t>(pick(records.size())),
                         record);  // the same ID twice
          records.front().data.assign(256, 0xD0);
          break;
        case 6:
          junk.data.assign(pick(2000), 0x33);
          records.insert(records.begin() + static_cast<std::ptrdiff_t>(pick(records.size())), junk);
          break;
        default:
          record.c = static_cast<uint8_t>(record.c + 1);
          break;
      }
      if (records.empty()) break;
    }
    disk.tracks[output.slot] = track;
  }
  // Tracks no output reads, of any length, anywhere in the file.
  for (int filler = static_cast<int>(random() % 4); filler > 0; --filler) {
    junk.data.assign(pick(40000), 0x66);
    disk.tracks[2 + static_cast<int>(pick(14))].records = {junk};
  }
  if (chance(40)) {
    for (const auto& entry : disk.tracks) disk.order.push_back(entry.first);
    std::shuffle(disk.order.begin(), disk.order.end(), random);
  }
  if (chance(15)) {
    const int slot = kOutputTable[pick(std::size(kOutputTable))].slot;
    const uint32_t choices[] = {0, trackOffsetOf(disk, kOutputTable[1].slot), 0xFFFFFFF0u,
                                static_cast<uint32_t>(random() % 70000)};
    disk.forcedOffsets[slot] = choices[pick(4)];
  }
  if (chance(10)) disk.sizeField = static_cast<uint32_t>(random() % 80000);
  std::vector<Disk> disks = {disk};
  if (chance(20)) disks.push_back(standardDisk(2));
  Bytes image = buildImage(disks);
  if (chance(15)) image.resize(pick(image.size() + 1));
  return image;
}

}  // namespace test
}  // namespace diskpeel
