// diskpeel: cuts the driver and the twelve data tracks out of disk 0 of a
// D88 floppy-disk image into files in the current directory.
#include <cstdio>
#include <new>
#ifdef _WIN32
#include <string>
#include <vector>
#endif

#include "command/extraction_plan.h"
#include "command/messages.h"
#include "image/d88_image.h"
#include "platform/platform.h"

namespace {

// The line that follows the Japanese one for each way an image fails to
// open: the image's name, and the system's reason (which the line for a
// stream too long has no use for).
struct OpenFailureLine {
  diskpeel::OpenFailure::Kind kind;
  diskpeel::Line line;
};
constexpr OpenFailureLine kOpenFailureLines[] = {
    {diskpeel::OpenFailure::Kind::kCannotOpen, diskpeel::Line::kCannotOpen},
    {diskpeel::OpenFailure::Kind::kCannotRead, diskpeel::Line::kCannotRead},
    {diskpeel::OpenFailure::Kind::kStreamTooLong, diskpeel::Line::kStreamTooLong},
};
static_assert(diskpeel::ImageReader::kMaxStreamSize == int64_t{256} << 20,
              "the message names the most of a piped image that is read");

// Runs the command on its arguments (UTF-8, the program's name first) and
// returns its exit status. On a POSIX system nothing it does allocates, but
// for the buffer of an image that cannot seek; on Windows the image's path
// is widened to UTF-16 in a string of its own.
int run(int argc, const char* const* argv) {
  diskpeel::prepareStandardStreams();
  diskpeel::platform::handleSignals(diskpeel::signalLines());
  diskpeel::LinePrinter printer(stdout, stderr);
  // Lives until run returns, which closes the image on every way out.
  diskpeel::D88Image image;
  if (argc != 2) {
    printer.say(diskpeel::Line::kUsage);
    return 1;
  }
  const char* path = argv[1];
  if (!image.open(path)) {
    printer.say(diskpeel::Line::kOpenFailure);
    // The line above is kept byte for byte, and carries no name and no
    // reason; this one says both in words any terminal shows.
    const diskpeel::OpenFailure failure = image.openFailure();
    for (const OpenFailureLine& line : kOpenFailureLines) {
      if (line.kind != failure.kind) continue;
      diskpeel::LineFields fields;
      fields.image = path;
      fields.reason = failure.reason;
      printer.say(line.line, fields);
    }
    return 1;
  }
  return diskpeel::runExtractionPlan(image, path, &printer) ? 0 : 1;
}

// Ends a run in which memory ran out where nothing was meant to allocate:
// one line, which needs no memory, and status 1.
int outOfMemory() {
  diskpeel::LinePrinter(stdout, stderr).say(diskpeel::Line::kOutOfMemory);
  return 1;
}

}  // namespace

#ifdef _WIN32
// The wide command line holds any file name; the ANSI one would not. Its
// conversion allocates, before any file is touched.
int wmain(int argc, wchar_t** argv) {
  try {
    const std::vector<std::string> arguments = diskpeel::platform::utf8Arguments(argc, argv);
    std::vector<const char*> pointers;
    pointers.reserve(arguments.size());
    for (const std::string& argument : arguments) pointers.push_back(argument.c_str());
    return run(argc, pointers.data());
  } catch (const std::bad_alloc&) {
    return outOfMemory();
  }
}
#else
int main(int argc, char** argv) {
  // The guard for what the C++ library might still allocate.
  try {
    return run(argc, argv);
  } catch (const std::bad_alloc&) {
    return outOfMemory();
  }
}
#endif
