#include "command/extraction_plan.h"

#include <cstring>
#include <new>

#include "command/messages.h"
#include "platform/platform.h"

namespace diskpeel {
namespace {

constexpr int32_t kDriverSlot = 1;
constexpr int32_t kDriverLength = 576;
constexpr int32_t kFirstDataSlot = 16;
constexpr int32_t kDataLength = 4096;

static_assert(kDriverLength <= kTransferBufferSize && kDataLength <= kTransferBufferSize,
              "every output fits the transfer buffer");

// Every region of the run passes through this one buffer.
uint8_t transferBuffer[kTransferBufferSize];

void prepareDisk(D88Image& image) {
  // A disk 0 that cannot be selected leaves every read empty; the outputs
  // are still made, and the warnings say so.
  image.selectDisk(0);
  image.setSectorRange(kFirstSector, kLastSector);
}

// Reports `error`, the failure of `file` to make output `name`, on `err`
// with `format`, and a temporary file the failure left; false.
bool reportFailure(std::FILE* err, const char* format, const char* name, int error,
                   const platform::ReplacementFile& file) {
  platform::ReasonText room;
  printMessage(err, format, kProgramName, name, platform::describe(error, &room));
  int removeError = 0;
  if (const char* left = file.leftBehind(&removeError)) {
    printMessage(err, "%s%s: %s\n", kCannotRemoveStart, left,
                 platform::describe(removeError, &room));
  }
  return false;
}

// Writes `length` bytes of `data` as the file `name` in `folder`, the
// current directory. An earlier file of that name is replaced only by the
// complete new file, once it is on the disk; on failure it stays as it was,
// the failure is reported on `err`, and the result is false.
bool writeOutput(const char* name, const uint8_t* data, int32_t length,
                 platform::OutputFolder* folder, std::FILE* err) {
  platform::ReplacementFile file;
  if (const int error = file.create(name)) {
    return reportFailure(err, kCannotCreateFormat, name, error, file);
  }
  if (const int error = file.write(data, static_cast<size_t>(length))) {
    return reportFailure(err, kCannotWriteFormat, name, error, file);
  }
  platform::ReplacementFile::Step failed = platform::ReplacementFile::Step::kWrite;
  if (const int error = file.commit(folder, &failed)) {
    // The data that cannot reach the disk, or the name that cannot be taken
    // (a directory is there).
    const bool naming = failed == platform::ReplacementFile::Step::kName;
    return reportFailure(err, naming ? kCannotCreateFormat : kCannotWriteFormat, name, error, file);
  }
  return true;
}

// Writes every output of the plan into `folder`; runExtractionPlan()
// without the flush of the folder at its end.
bool writeOutputs(D88Image& image, const char* imagePath, platform::OutputFolder* folder,
                  std::FILE* out, std::FILE* err) {
  PlannedOutput outputs[kOutputCount];
  for (int index = 0; index < kOutputCount; ++index) outputs[index] = plannedOutput(index);
  // The image is never written: no output may replace it, under any name.
  for (const PlannedOutput& output : outputs) {
    if (image.isFile(output.name)) {
      printMessage(err, kOutputIsImageFormat, kProgramName, output.name);
      return false;
    }
  }
  bool outWorks = true;
  platform::ReasonText room;
  prepareDisk(image);
  for (int index = 0; index < kOutputCount; ++index) {
    // The data outputs start from a freshly selected disk 0, as the driver's
    // read leaves nothing behind that they could depend on.
    if (index == 1) prepareDisk(image);
    const PlannedOutput& output = outputs[index];
    int32_t copied = 0;
    const int32_t found = image.readSectors(output.slot, output.c, output.h, kFirstSector,
                                            kSizeCode, transferBuffer, output.length, &copied);
    // Bytes the image did not give are zeros, never bytes of an earlier
    // output.
    std::memset(transferBuffer + copied, 0, static_cast<size_t>(output.length - copied));
    // After a failed read the buffer holds less than the image does.
    if (image.readError() != 0) {
      printMessage(err, kCannotReadFormat, kProgramName, shownName(imagePath),
                   platform::describe(image.readError(), &room));
      return false;
    }
    if (found < output.length) {
      printMessage(err, kShortRegionFormat, kProgramName, output.name, copied, output.length);
    }
    if (!writeOutput(output.name, transferBuffer, output.length, folder, err)) return false;
    // A log that cannot be written does not stop the outputs; it is
    // reported once, and the run ends with a failure. The line goes at
    // once, so that a log shared with standard error keeps the order of
    // events and the lines of the files made if the run is cut short;
    // nothing between the rename and the line can fail.
    if (!outWorks) continue;
    if (const int error = printMessage(out, kCreatedFormat, output.name)) {
      printMessage(err, kCannotWriteOutputFormat, kProgramName, platform::describe(error, &room));
      outWorks = false;
    }
  }
  return outWorks;
}

}  // namespace

PlannedOutput plannedOutput(int index) {
  PlannedOutput output{};
  if (index == 0) {
    std::snprintf(output.name, sizeof(output.name), "DRIVER.BIN");
    output.slot = kDriverSlot;
    output.length = kDriverLength;
  } else {
    std::snprintf(output.name, sizeof(output.name), "MDAT%d", index);
    output.slot = kFirstDataSlot - 1 + index;
    output.length = kDataLength;
  }
  // Double-sided tracks: slot = 2 * C + H.
  output.c = output.slot / 2;
  output.h = output.slot % 2;
  return output;
}

bool runExtractionPlan(D88Image& image, const char* imagePath, std::FILE* out, std::FILE* err) {
  platform::OutputFolder folder;
  bool made = false;
  try {
    made = writeOutputs(image, imagePath, &folder, out, err);
  } catch (const std::bad_alloc&) {
    // Nothing here allocates; should the C++ library still run out, the
    // outputs put in place were announced, and the one being made went with
    // the stack.
    printConstant(err, kOutOfMemoryMessage);
  }
  // Whatever stopped the run, the outputs put in place stay there.
  platform::OutputFolder::Flushed done = platform::OutputFolder::Flushed::kNothing;
  if (const int error = folder.flush(&done)) {
    platform::ReasonText room;
    printMessage(err, kCannotFlushFolderFormat, kProgramName, platform::describe(error, &room));
    return false;
  }
  if (done == platform::OutputFolder::Flushed::kNotFlushed) {
    printConstant(err, kFolderNotFlushedMessage);
  }
  return made;
}

}  // namespace diskpeel
