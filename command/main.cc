// diskpeel: cuts the driver and the twelve data tracks out of disk 0 of a
// D88 floppy-disk image into files in the current directory.
#include <cstdio>
#include <new>
#include <string>
#include <vector>

#include "command/extraction_plan.h"
#include "command/messages.h"
#include "image/d88_image.h"
#include "platform/platform.h"

namespace {

// Runs the command on its arguments (UTF-8, the program's name first) and
// returns its exit status.
int run(const std::vector<std::string>& args) {
  diskpeel::platform::handleSignals(diskpeel::kCannotRemoveStart);
  // Lives until run returns, which closes the image on every way out.
  diskpeel::D88Image image;
  if (args.size() != 2) {
    std::fputs(diskpeel::kUsageMessage, stderr);
    return 1;
  }
  const char* path = args[1].c_str();
  if (!image.open(path)) {
    std::fputs(diskpeel::kOpenFailureMessage, stderr);
    // The line above is kept byte for byte, and carries no name and no
    // reason; this one says both in words any terminal shows.
    const std::string shown = diskpeel::shownName(path);
    if (image.streamTooLong()) {
      diskpeel::printMessage(stderr, diskpeel::kStreamTooLongFormat, diskpeel::kProgramName,
                             shown.c_str(),
                             static_cast<int>(diskpeel::ImageFile::kMaxStreamSize >> 20));
    } else if (image.readError() != 0) {
      diskpeel::printMessage(stderr, diskpeel::kCannotReadFormat, diskpeel::kProgramName,
                             shown.c_str(),
                             diskpeel::platform::describe(image.readError()).c_str());
    } else {
      diskpeel::printMessage(stderr, diskpeel::kCannotOpenFormat, diskpeel::kProgramName,
                             shown.c_str(),
                             diskpeel::platform::describe(image.openError()).c_str());
    }
    return 1;
  }
  return diskpeel::runExtractionPlan(image, path, stdout, stderr) ? 0 : 1;
}

// Ends a run in which memory ran out, as any other failure ends: one line,
// the outputs put in place kept (and flushed), status 1. The temporary file
// of the output being made went with the stack.
int outOfMemory() {
  // A constant line, straight to the stream: nothing that could allocate.
  std::fputs(diskpeel::kOutOfMemoryMessage, stderr);
  if (const int error = diskpeel::platform::flushCommits()) {
    try {
      diskpeel::printMessage(stderr, diskpeel::kCannotFlushFolderFormat, diskpeel::kProgramName,
                             diskpeel::platform::describe(error).c_str());
    } catch (const std::bad_alloc&) {
      // No memory to say it with; the status says that the run failed.
    }
  }
  return 1;
}

}  // namespace

#ifdef _WIN32
// The wide command line holds any file name; the ANSI one would not.
int wmain(int argc, wchar_t** argv) {
  try {
    return run(diskpeel::platform::utf8Arguments(argc, argv));
  } catch (const std::bad_alloc&) {
    return outOfMemory();
  }
}
#else
int main(int argc, char** argv) {
  try {
    return run(std::vector<std::string>(argv, argv + argc));
  } catch (const std::bad_alloc&) {
    return outOfMemory();
  }
}
#endif
