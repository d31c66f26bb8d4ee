#include "command/extraction_plan.h"

#include <cerrno>
#include <cstring>

#include "command/messages.h"

namespace diskpeel {
namespace {

constexpr int32_t kDriverSlot = 1;
constexpr int32_t kDriverLength = 576;
constexpr int32_t kFirstDataSlot = 16;
constexpr int32_t kDataLength = 4096;

// Every region of the run passes through this one buffer.
uint8_t transferBuffer[kTransferBufferSize];

void prepareDisk(D88Image& image) {
  // A disk 0 that cannot be selected leaves every read empty; the outputs
  // are still made, and the warnings say so.
  image.selectDisk(0);
  image.setSectorRange(kFirstSector, kLastSector);
}

// The reason for the failure just seen; EIO when the library gave none.
int failureReason() { return errno != 0 ? errno : EIO; }

// Creates the file `name`, writes `length` bytes of `data` to it and closes
// it. On failure reports it on `err`, leaves no file of that name behind and
// returns false.
bool writeOutput(const char* name, const uint8_t* data, int32_t length, std::FILE* err) {
  errno = 0;
  std::FILE* file = std::fopen(name, "wb");
  if (file == nullptr) {
    std::fprintf(err, kCannotCreateFormat, kProgramName, name, std::strerror(failureReason()));
    return false;
  }
  const size_t size = static_cast<size_t>(length);
  // A failed write or close counts whether or not it set errno.
  int reason = 0;
  errno = 0;
  if (std::fwrite(data, 1, size, file) != size) reason = failureReason();
  errno = 0;
  if (std::fclose(file) != 0 && reason == 0) reason = failureReason();
  if (reason != 0) {
    std::remove(name);
    std::fprintf(err, kCannotWriteFormat, kProgramName, name, std::strerror(reason));
    return false;
  }
  return true;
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

bool runExtractionPlan(D88Image& image, std::FILE* out, std::FILE* err) {
  prepareDisk(image);
  for (int index = 0; index < kOutputCount; ++index) {
    // The data outputs start from a freshly selected disk 0.
    if (index == 1) prepareDisk(image);
    const PlannedOutput output = plannedOutput(index);
    // Cleared first, so that bytes the image does not give are zeros and
    // never bytes of an earlier output.
    std::memset(transferBuffer, 0, static_cast<size_t>(output.length));
    const int32_t found = image.readSectors(output.slot, output.c, output.h, kFirstSector,
                                            kSizeCode, transferBuffer, output.length);
    if (found < output.length) {
      std::fprintf(err, kShortRegionFormat, kProgramName, output.name, found, output.length);
    }
    if (!writeOutput(output.name, transferBuffer, output.length, err)) return false;
    std::fprintf(out, kCreatedFormat, output.name);
  }
  return true;
}

}  // namespace diskpeel
