// Writes the sample image: a double-sided disk of 40 cylinders, 16 sectors of
// 256 bytes per side, each sector filled with a line of text naming its ID.
#include <cstdio>
#include <string>

#include "testing/d88_builder.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_sample_image OUTPUT\n");
    return 1;
  }
  diskpeel::testing::Disk disk = diskpeel::testing::standardDisk(40);
  disk.name = "DISKPEEL SAMPLE";
  for (auto& [slot, track] : disk.tracks) {
    for (diskpeel::testing::SectorRecord& record : track.records) {
      char line[32];
      std::snprintf(line, sizeof(line), "sample C%02d H%d R%02d\n", record.c, record.h, record.r);
      const std::string text(line);
      for (size_t i = 0; i < record.data.size(); ++i) {
        record.data[i] = static_cast<uint8_t>(text[i % text.size()]);
      }
    }
  }
  if (!diskpeel::testing::writeFile(argv[1], diskpeel::testing::buildImage({disk}))) {
    std::fprintf(stderr, "make_sample_image: cannot write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
