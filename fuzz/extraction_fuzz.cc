// Runs the whole extraction on a fuzzer-chosen image in a scratch directory
// and checks what it leaves there.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "command/extraction_plan.h"
#include "fuzz/fuzz_input.h"
#include "image/d88_image.h"
#include "testing/d88_builder.h"

namespace {

using diskpeel::fuzz::check;
using diskpeel::testing::Bytes;

constexpr char kImageName[] = "image.d88";
constexpr int32_t kSectorLength = 128 << diskpeel::kSizeCode;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool entered = chdir(diskpeel::fuzz::scratchPath(true).c_str()) == 0;
  check(entered, "cannot enter the scratch directory");
  static std::FILE* const sink = std::fopen("/dev/null", "w");
  check(sink != nullptr, "cannot open /dev/null");

  for (int i = 0; i < diskpeel::kOutputCount; ++i) {
    std::remove(diskpeel::plannedOutput(i).name);
  }
  const Bytes image(data, data + size);
  check(diskpeel::testing::writeFile(kImageName, image), "cannot write the image");

  {
    diskpeel::D88Image reader;
    check(reader.open(kImageName), "a regular file must open");
    check(diskpeel::runExtractionPlan(reader, kImageName, sink, sink), "the plan failed");
  }

  // What each output must hold: the bytes its run read puts into a zeroed
  // buffer of its length, zeros beyond them.
  diskpeel::D88Image reader;
  check(reader.open(kImageName), "a regular file must open");
  for (int i = 0; i < diskpeel::kOutputCount; ++i) {
    const diskpeel::PlannedOutput output = diskpeel::plannedOutput(i);
    if (i <= 1) {
      reader.selectDisk(0);
      reader.setSectorRange(diskpeel::kFirstSector, diskpeel::kLastSector);
    }
    Bytes expected(static_cast<size_t>(output.length), 0);
    const int32_t found =
        reader.readSectors(output.slot, output.c, output.h, diskpeel::kFirstSector,
                           diskpeel::kSizeCode, expected.data(), output.length);
    check(found >= 0 && found <= output.length, "run read result out of range");
    Bytes written;
    check(diskpeel::testing::readFile(output.name, &written), "an output is missing");
    check(written.size() == static_cast<size_t>(output.length), "an output has the wrong size");
    check(written == expected, "an output differs from what the image gives");
    // Past the sector that stopped the run there is nothing but zeros.
    for (size_t at = static_cast<size_t>(found) + kSectorLength; at < written.size(); ++at) {
      check(written[at] == 0, "an output holds bytes the image did not give");
    }
  }

  Bytes after;
  check(diskpeel::testing::readFile(kImageName, &after) && after == image, "the image changed");
  return 0;
}
