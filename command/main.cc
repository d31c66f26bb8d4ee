// diskpeel: cuts the driver and the twelve data tracks out of disk 0 of a
// D88 floppy-disk image into files in the current directory.
#include <cstdio>

#include "command/extraction_plan.h"
#include "command/messages.h"
#include "image/d88_image.h"

int main(int argc, char** argv) {
  // Lives until main returns, which closes the image on every way out.
  diskpeel::D88Image image;
  if (argc != 2) {
    std::fputs(diskpeel::kUsageMessage, stderr);
    return 1;
  }
  if (!image.open(argv[1])) {
    std::fputs(diskpeel::kOpenFailureMessage, stderr);
    return 1;
  }
  return diskpeel::runExtractionPlan(image, stdout, stderr) ? 0 : 1;
}
