// Benchmark of the whole extraction on two images:
//   standard: 40 cylinders, 16 sectors of 256 bytes per side, records in order;
//   worst:    every slot the extraction reads holds a track of 65,535 records
//             (count 65,535 in each) whose 16 wanted sectors come last.
// Each is measured with diskpeel's reader and with the floor: the same
// search over the whole image read into memory at once.
//
//   extraction_bench [benchmark flags]
//   extraction_bench --write-images DIR   writes DIR/standard.d88, DIR/worst.d88
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "command/extraction_plan.h"
#include "image/d88_image.h"
#include "testing/d88_builder.h"
#include "testing/temp_dir.h"

namespace {

using diskpeel::testing::Bytes;
using diskpeel::testing::Disk;

constexpr int kWorstRecords = 65535;

Bytes standardImage() {
  return diskpeel::testing::buildImage({diskpeel::testing::standardDisk(40)});
}

Bytes worstImage() {
  Disk disk;
  disk.name = "WORST";
  std::vector<int> slots = {1};
  for (int k = 1; k <= 12; ++k) slots.push_back(15 + k);
  for (int slot : slots) {
    diskpeel::testing::Track track;
    diskpeel::testing::SectorRecord filler;
    filler.c = filler.h = filler.r = filler.n = 0xFF;  // never asked for
    filler.recordCount = kWorstRecords;
    track.records.assign(kWorstRecords - 16, filler);
    for (auto record : diskpeel::testing::standardTrack(slot / 2, slot % 2, 16, 256).records) {
      record.recordCount = kWorstRecords;
      track.records.push_back(record);
    }
    disk.tracks[slot] = track;
  }
  return diskpeel::testing::buildImage({disk});
}

// The floor: the whole file in memory, then the same search and the same
// outputs.
class InMemoryImage {
 public:
  explicit InMemoryImage(const char* path) { diskpeel::testing::readFile(path, &bytes_); }

  bool selectDisk0() {
    base_ = -1;
    if (bytes_.size() < static_cast<size_t>(diskpeel::kDiskHeaderSize)) return false;
    header_ = diskpeel::decodeDiskHeader(bytes_.data());
    base_ = 0;
    return true;
  }

  int32_t readSector(int32_t slot, int32_t c, int32_t h, int32_t r, int32_t n, uint8_t* dest,
                     int32_t capacity) const {
    if (base_ < 0 || slot < 0 || slot >= diskpeel::kTrackSlots) return 0;
    const uint32_t offset = header_.trackOffsets[slot];
    if (offset == 0 || offset > header_.diskSize) return 0;
    size_t at = static_cast<size_t>(base_) + offset;
    for (int64_t i = 0;; ++i) {
      if (at + diskpeel::kSectorHeaderSize > bytes_.size()) return 0;
      const diskpeel::SectorHeader header = diskpeel::decodeSectorHeader(bytes_.data() + at);
      if (header.recordCount == 0) return 0;
      at += diskpeel::kSectorHeaderSize;
      if (header.id.c == c && header.id.h == h && header.id.r == r && header.id.n == n) {
        const size_t wanted = std::min<size_t>(header.dataSize, static_cast<size_t>(capacity));
        const size_t got = std::min(wanted, bytes_.size() - std::min(at, bytes_.size()));
        std::memcpy(dest, bytes_.data() + at, got);
        return static_cast<int32_t>(got);
      }
      at += header.dataSize;
      if (i == header.recordCount - 1) return 0;
    }
  }

  int32_t readSectors(int32_t slot, int32_t c, int32_t h, int32_t r, uint8_t* dest,
                      int32_t length) const {
    int32_t delivered = 0;
    int32_t chunk = 256;
    while (delivered < length) {
      chunk = std::min(chunk, length - delivered);
      if (readSector(slot, c, h, r, 1, dest + delivered, chunk) < chunk) break;
      delivered += chunk;
      if (r == diskpeel::kLastSector) {
        ++slot;
        c += h;
        h = 1 - h;
        r = diskpeel::kFirstSector;
      } else {
        ++r;
      }
    }
    return delivered;
  }

 private:
  Bytes bytes_;
  diskpeel::DiskHeader header_;
  int64_t base_ = -1;
};

uint8_t floorBuffer[diskpeel::kTransferBufferSize];

bool runFloor(const char* path) {
  InMemoryImage image(path);
  image.selectDisk0();
  for (int i = 0; i < diskpeel::kOutputCount; ++i) {
    const diskpeel::PlannedOutput output = diskpeel::plannedOutput(i);
    std::memset(floorBuffer, 0, static_cast<size_t>(output.length));
    image.readSectors(output.slot, output.c, output.h, diskpeel::kFirstSector, floorBuffer,
                      output.length);
    std::FILE* file = std::fopen(output.name, "wb");
    if (file == nullptr) return false;
    std::fwrite(floorBuffer, 1, static_cast<size_t>(output.length), file);
    if (std::fclose(file) != 0) return false;
  }
  return true;
}

// Runs the extraction on `image` in a scratch directory, `floor` choosing
// the in-memory reference instead of diskpeel's reader.
void runExtraction(benchmark::State& state, const Bytes& image, bool floor) {
  diskpeel::testing::ScopedTempDir dir;
  if (!diskpeel::testing::writeFile(dir.file("image.d88"), image)) {
    state.SkipWithError("cannot write the image");
    return;
  }
  diskpeel::testing::ScopedCurrentDir inside(dir.path());
  std::FILE* sink = std::fopen("/dev/null", "w");
  diskpeel::ReadStats stats;
  for (auto _ : state) {
    if (floor) {
      if (!runFloor("image.d88")) state.SkipWithError("the floor failed");
      continue;
    }
    diskpeel::D88Image reader;
    if (!reader.open("image.d88") ||
        !diskpeel::runExtractionPlan(reader, "image.d88", sink, sink)) {
      state.SkipWithError("the extraction failed");
    }
    stats = reader.stats();
  }
  std::fclose(sink);
  if (!floor) {
    state.counters["records_visited"] = static_cast<double>(stats.recordsVisited);
    state.counters["bytes_read"] = static_cast<double>(stats.bytesFetched);
    state.counters["file_reads"] = static_cast<double>(stats.fileReads);
  }
  state.counters["image_bytes"] = static_cast<double>(image.size());
}

const Bytes& standard() {
  static const Bytes image = standardImage();
  return image;
}
const Bytes& worst() {
  static const Bytes image = worstImage();
  return image;
}

void BM_StandardImage(benchmark::State& state) { runExtraction(state, standard(), false); }
void BM_StandardImageFloor(benchmark::State& state) { runExtraction(state, standard(), true); }
void BM_WorstImage(benchmark::State& state) { runExtraction(state, worst(), false); }
void BM_WorstImageFloor(benchmark::State& state) { runExtraction(state, worst(), true); }

BENCHMARK(BM_StandardImage)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StandardImageFloor)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WorstImage)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WorstImageFloor)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--write-images") == 0) {
    const std::string dir = argv[2];
    if (!diskpeel::testing::writeFile(dir + "/standard.d88", standard()) ||
        !diskpeel::testing::writeFile(dir + "/worst.d88", worst())) {
      std::fprintf(stderr, "extraction_bench: cannot write the images to %s\n", argv[2]);
      return 1;
    }
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
