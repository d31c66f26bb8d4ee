// Runs the whole extraction on a fuzzer-chosen image in a scratch directory
// and checks what it leaves there against the independent model.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "command/extraction_plan.h"
#include "fuzz/fuzz_input.h"
#include "image/d88_image.h"
#include "testing/d88_builder.h"
#include "testing/extraction_model.h"
#include "testing/files.h"

namespace {

using diskpeel::fuzz::check;
using diskpeel::test::Bytes;

constexpr char kImageName[] = "image.d88";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Static, so the process changes directory once and later inputs reuse it; the relative names
  // below depend on this.
  static const bool entered = chdir(diskpeel::fuzz::scratchPath(true).c_str()) == 0;
  check(entered, "cannot enter the scratch directory");
  static std::FILE* const sink = std::fopen("/dev/null", "w");
  check(sink != nullptr, "cannot open /dev/null");

  // Outputs of the previous input must go first, or a file this run failed to write could still be
  // found. Failure to remove is ignored, as the files may not exist.
  for (int i = 0; i < diskpeel::kOutputCount; ++i) {
    std::remove(diskpeel::plannedOutput(i).name);
  }
  const Bytes image(data, data + size);
  check(diskpeel::test::writeFile(kImageName, image), "cannot write the image");

  std::FILE* warnings = std::tmpfile();
  check(warnings != nullptr, "cannot make a file for the warnings");
  {
    // The block ends the lives of the printer and the reader before the outputs and warnings are
    // compared.
    diskpeel::D88Image reader;
    check(reader.open(kImageName), "a regular file must open");
    diskpeel::LinePrinter printer(sink, warnings);
    check(diskpeel::runExtractionPlan(reader, kImageName, &printer), "the plan failed");
  }

  const std::vector<diskpeel::test::ModelOutput> expected = diskpeel::test::modelExtraction(image);
  for (const diskpeel::test::ModelOutput& output : expected) {
    Bytes written;
    check(diskpeel::test::readFile(output.name, &written), "an output is missing");
    check(written == output.bytes, "an output differs from the model");
  }
  // Compares the whole text, so a missing, extra or reordered warning fails too.
  check(diskpeel::test::streamContents(warnings) == diskpeel::test::modelWarnings(expected),
        "the warnings differ from the model");
  std::fclose(warnings);

  Bytes after;
  // The image lies in the same directory as the outputs, so this catches a run that writes over
  // its own input.
  check(diskpeel::test::readFile(kImageName, &after) && after == image, "the image changed");
  return 0;
}
