// Benchmark of the whole extraction on three images:
//   standard: 40 cylinders, 16 sectors of 256 bytes per side, records in order;
//   worst:    every slot the extraction reads holds a track of 65,535 records
//             (count 65,535 in each) whose wanted sectors come last;
//   hostile:  every slot the extraction reads starts the same run of 4 M
//             records that never ends a search (a record count of 1 from the
//             second record on), with all the wanted sectors after it.
// Each is measured with diskpeel's reader and with the floor: the
// independent model over the whole image read into memory at once, each
// sector searched afresh. Before the floor is timed, its bytes are checked
// against the reader's.
//
//   extraction_bench [benchmark flags]
//   extraction_bench --write-images DIR   writes DIR/standard.d88, DIR/worst.d88
//                                         and DIR/hostile.d88
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "command/extraction_plan.h"
#include "image/d88_image.h"
#include "testing/d88_builder.h"
#include "testing/extraction_model.h"
#include "testing/files.h"
#include "testing/temp_dir.h"

namespace {

using diskpeel::test::Bytes;
using diskpeel::test::Disk;
using diskpeel::test::SectorRecord;
using diskpeel::test::Track;

constexpr int kWorstRecords = 65535;
constexpr int kHostileRecords = 4 << 20;

// The wanted sectors of output `index`: the 16 of its first side.
std::vector<SectorRecord> wantedRecords(int index) {
  const diskpeel::PlannedOutput output = diskpeel::plannedOutput(index);
  return diskpeel::test::standardTrack(output.c, output.h, 16, 256).records;
}

// A record whose ID no output asks for, with no data.
SectorRecord fillerRecord(uint16_t count) {
  SectorRecord filler;
  filler.c = filler.h = filler.r = filler.n = 0xFF;
  filler.recordCount = count;
  return filler;
}

Bytes standardImage() { return diskpeel::test::buildImage({diskpeel::test::standardDisk(40)}); }

Bytes worstImage() {
  Disk disk;
  disk.name = "WORST";
  for (int index = 0; index < diskpeel::kOutputCount; ++index) {
    Track track;
    track.records.assign(kWorstRecords - 16, fillerRecord(kWorstRecords));
    for (SectorRecord record : wantedRecords(index)) {
      record.recordCount = kWorstRecords;
      track.records.push_back(record);
    }
    disk.tracks[diskpeel::plannedOutput(index).slot] = track;
  }
  return diskpeel::test::buildImage({disk});
}

Bytes hostileImage() {
  // One track holds the run and, after it, the wanted sectors of every
  // output; every slot the outputs read points at its start.
  Track run;
  run.records.assign(kHostileRecords, fillerRecord(1));
  run.records[0].recordCount = 2;  // at position 1, a count of 1 would end the walk
  for (int index = 0; index < diskpeel::kOutputCount; ++index) {
    for (SectorRecord record : wantedRecords(index)) {
      record.recordCount = 1;
      run.records.push_back(record);
    }
  }
  Disk disk;
  disk.name = "HOSTILE";
  const int first = diskpeel::plannedOutput(0).slot;
  disk.tracks[first] = run;
  for (int index = 1; index < diskpeel::kOutputCount; ++index) {
    disk.forcedOffsets[diskpeel::plannedOutput(index).slot] =
        diskpeel::test::trackOffsetOf(disk, first);
  }
  return diskpeel::test::buildImage({disk});
}

// The floor: the whole file into memory, the model's outputs from it, and
// the files written.
bool runFloor(const char* path) {
  Bytes image;
  if (!diskpeel::test::readFile(path, &image)) return false;
  for (const diskpeel::test::ModelOutput& output : diskpeel::test::modelExtraction(image)) {
    if (!diskpeel::test::writeFile(output.name, output.bytes)) return false;
  }
  return true;
}

bool runReader(const char* path, std::FILE* sink, diskpeel::ReadStats* stats) {
  diskpeel::D88Image reader;
  diskpeel::LinePrinter printer(sink, sink);
  const bool ran = reader.open(path) && diskpeel::runExtractionPlan(reader, path, &printer);
  *stats = reader.stats();
  return ran;
}

// True when the files the reader makes from `image` are the model's.
bool readerMatchesModel(const Bytes& image, std::FILE* sink) {
  diskpeel::ReadStats stats;
  if (!runReader("image.d88", sink, &stats)) return false;
  for (const diskpeel::test::ModelOutput& output : diskpeel::test::modelExtraction(image)) {
    Bytes written;
    if (!diskpeel::test::readFile(output.name, &written) || written != output.bytes) {
      return false;
    }
  }
  return true;
}

// Runs the extraction on `image` in a scratch directory, `floor` choosing
// the model instead of diskpeel's reader.
void runExtraction(benchmark::State& state, const Bytes& image, bool floor) {
  diskpeel::test::ScopedTempDir dir;
  if (!diskpeel::test::writeFile(dir.file("image.d88"), image)) {
    state.SkipWithError("cannot write the image");
    return;
  }
  diskpeel::test::ScopedCurrentDir inside(dir.path());
  std::FILE* sink = std::fopen("/dev/null", "w");
  if (floor && !readerMatchesModel(image, sink)) {
    state.SkipWithError("the reader's files differ from the model's");
    std::fclose(sink);
    return;
  }
  diskpeel::ReadStats stats;
  for (auto _ : state) {
    const bool ran = floor ? runFloor("image.d88") : runReader("image.d88", sink, &stats);
    if (!ran) state.SkipWithError("the extraction failed");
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
const Bytes& hostile() {
  static const Bytes image = hostileImage();
  return image;
}

void BM_StandardImage(benchmark::State& state) { runExtraction(state, standard(), false); }
void BM_StandardImageFloor(benchmark::State& state) { runExtraction(state, standard(), true); }
void BM_WorstImage(benchmark::State& state) { runExtraction(state, worst(), false); }
void BM_WorstImageFloor(benchmark::State& state) { runExtraction(state, worst(), true); }
void BM_HostileImage(benchmark::State& state) { runExtraction(state, hostile(), false); }
void BM_HostileImageFloor(benchmark::State& state) { runExtraction(state, hostile(), true); }

BENCHMARK(BM_StandardImage)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StandardImageFloor)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WorstImage)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WorstImageFloor)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HostileImage)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HostileImageFloor)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--write-images") == 0) {
    const std::string dir = argv[2];
    if (!diskpeel::test::writeFile(dir + "/standard.d88", standard()) ||
        !diskpeel::test::writeFile(dir + "/worst.d88", worst()) ||
        !diskpeel::test::writeFile(dir + "/hostile.d88", hostile())) {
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
