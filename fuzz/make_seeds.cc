// Writes the seed corpora of the fuzz targets, made with the image builder:
//   make_fuzz_seeds CORPUS_DIR   (writes CORPUS_DIR/d88_image_fuzz/* and
//                                 CORPUS_DIR/extraction_fuzz/*)
#include <cstdio>
#include <string>
#include <vector>

#include "command/extraction_plan.h"
#include "testing/d88_builder.h"
#include "testing/files.h"

namespace {

using diskpeel::test::Bytes;
using diskpeel::test::Disk;

// A disk with just the tracks the extraction reads: the first side of each
// output.
Disk extractionDisk(const std::vector<int>& order = {}) {
  Disk disk;
  disk.name = "SEED";
  for (int index = 0; index < diskpeel::kOutputCount; ++index) {
    const diskpeel::PlannedOutput output = diskpeel::plannedOutput(index);
    disk.tracks[output.slot] = diskpeel::test::standardTrack(output.c, output.h, 16, 256, order);
  }
  return disk;
}

// A small disk for the reader target: two cylinders of 4 sectors of 128 bytes.
Disk smallDisk() {
  Disk disk = diskpeel::test::standardDisk(2, 4, 128);
  disk.name = "SMALL";
  return disk;
}

// Operation bytes for the reader target; numbers are stored plus 8.
Bytes readerOps() {
  auto n = [](int value) { return static_cast<uint8_t>(value + 8); };
  return {
      7, n(0),                                                 // selectDisk 0
      1, n(1), n(4),                                           // setSectorRange 1, 4
      2, n(0), n(0),  n(0), n(1), n(0), n(128),                // readSector slot 0, C0 H0 R1 N0
      3, n(1), n(0),  n(1), n(3), n(0), n(200),                // readSectors slot 1 from R3
      4, n(2), n(40),                                          // listSectorIds slot 2
      7, n(1),                                                 // selectDisk 1
      5, n(0),                                                 // close
      6,                                                       // reopen
      7, n(0), 3,     n(0), n(0), n(0), n(1),   n(0), n(230),  // a run across sides
  };
}

bool write(const std::string& path, const Bytes& bytes) {
  if (diskpeel::test::writeFile(path, bytes)) return true;
  std::fprintf(stderr, "make_fuzz_seeds: cannot write %s\n", path.c_str());
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_fuzz_seeds CORPUS_DIR\n");
    return 1;
  }
  const std::string root = argv[1];
  using diskpeel::test::buildImage;

  Disk missing = extractionDisk();
  auto slotOf = [](int index) { return diskpeel::plannedOutput(index).slot; };
  missing.tracks.erase(slotOf(5));  // no track for MDAT5
  auto& mdat3 = missing.tracks[slotOf(3)].records;
  mdat3.erase(mdat3.begin() + 8);                         // MDAT3: R9 gone
  missing.tracks[slotOf(6)].records[4].data.resize(128);  // MDAT6: a short R5
  missing.tracks[slotOf(7)].records[0].recordCount = 0;   // MDAT7: count 0 first
  missing.tracks[slotOf(8)].records[2].recordCount = 3;   // MDAT8: counts disagree
  missing.forcedOffsets[slotOf(12)] = 0xFFFFFFF0u;        // MDAT12: past the disk
  Disk zeroSize = extractionDisk();
  zeroSize.sizeField = 0;
  const Bytes whole = buildImage({extractionDisk()});

  const std::vector<std::pair<std::string, Bytes>> extraction = {
      {"empty", {}},
      {"standard", whole},
      {"interleaved",
       buildImage({extractionDisk({1, 9, 2, 10, 3, 11, 4, 12, 5, 13, 6, 14, 7, 15, 8, 16})})},
      {"missing-parts", buildImage({missing})},
      {"two-disks", buildImage({smallDisk(), extractionDisk()})},
      {"size-zero", buildImage({zeroSize})},
      {"truncated", Bytes(whole.begin(), whole.begin() + 30000)},
  };
  for (const auto& [name, bytes] : extraction) {
    if (!write(root + "/extraction_fuzz/" + name, bytes)) return 1;
  }

  const Bytes ops = readerOps();
  auto readerSeed = [&ops](const Bytes& image) {
    Bytes seed = {static_cast<uint8_t>(ops.size())};
    seed.insert(seed.end(), ops.begin(), ops.end());
    seed.insert(seed.end(), image.begin(), image.end());
    return seed;
  };
  Disk odd = smallDisk();
  odd.tracks[0].records[1].recordCount = 0;
  odd.tracks[1].records[0].data.resize(64);
  odd.tracks[2].records[3] = odd.tracks[2].records[0];  // duplicate ID
  const Bytes small = buildImage({smallDisk(), smallDisk()});
  const std::vector<std::pair<std::string, Bytes>> reader = {
      {"no-ops", {0}},
      {"small", readerSeed(buildImage({smallDisk()}))},
      {"two-disks", readerSeed(small)},
      {"odd-records", readerSeed(buildImage({odd}))},
      {"truncated", readerSeed(Bytes(small.begin(), small.begin() + 1500))},
  };
  for (const auto& [name, bytes] : reader) {
    if (!write(root + "/d88_image_fuzz/" + name, bytes)) return 1;
  }
  return 0;
}
