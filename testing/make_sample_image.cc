// Writes the sample image: a double-sided disk of 40 cylinders, 16 sectors of
// 256 bytes per side, each sector filled with a line of text naming its ID.
// Given a folder as well, writes into it the 13 files a run on the sample
// must make, built from those lines, not read back from the image.
//
//   make_sample_image IMAGE [EXPECTED_DIR]
#include <cstdio>
#include <string>

#include "command/extraction_plan.h"
#include "testing/d88_builder.h"
#include "testing/files.h"

namespace {

using diskpeel::test::Bytes;

// The 256 bytes of sector (c, h, r) of the sample.
Bytes sampleSector(int c, int h, int r) {
  char line[32];
  std::snprintf(line, sizeof(line), "sample C%02d H%d R%02d\n", c, h, r);
  const std::string text(line);
  Bytes data(256);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(text[i % text.size()]);
  return data;
}

bool write(const std::string& path, const Bytes& bytes) {
  if (diskpeel::test::writeFile(path, bytes)) return true;
  std::fprintf(stderr, "make_sample_image: cannot write %s\n", path.c_str());
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) {
    std::fprintf(stderr, "usage: make_sample_image IMAGE [EXPECTED_DIR]\n");
    return 1;
  }
  diskpeel::test::Disk disk = diskpeel::test::standardDisk(40);
  disk.name = "DISKPEEL SAMPLE";
  for (auto& [slot, track] : disk.tracks) {
    for (diskpeel::test::SectorRecord& record : track.records) {
      record.data = sampleSector(record.c, record.h, record.r);
    }
  }
  if (!write(argv[1], diskpeel::test::buildImage({disk}))) return 1;
  if (argc == 2) return 0;

  // Each output is the sectors of one side from R 1, cut to its length.
  for (int index = 0; index < diskpeel::kOutputCount; ++index) {
    const diskpeel::PlannedOutput output = diskpeel::plannedOutput(index);
    Bytes expected;
    for (int r = 1; static_cast<int32_t>(expected.size()) < output.length; ++r) {
      const Bytes sector = sampleSector(output.c, output.h, r);
      expected.insert(expected.end(), sector.begin(), sector.end());
    }
    expected.resize(static_cast<size_t>(output.length));
    if (!write(std::string(argv[2]) + "/" + output.name, expected)) return 1;
  }
  return 0;
}
