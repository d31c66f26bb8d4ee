// Drives every D88Image operation with fuzzer-chosen arguments on a
// fuzzer-chosen image file.
//
// Input: one byte L, then L bytes of operations, then the image file.
#include <cstring>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "image/d88_image.h"
#include "testing/d88_builder.h"
#include "testing/files.h"

namespace {

using diskpeel::D88Image;
using diskpeel::fuzz::ByteReader;
using diskpeel::fuzz::check;

// Largest capacity or length asked for: the size of the command's buffer.
constexpr int32_t kMaxLength = 491520;

// A destination of exactly `size` bytes, so that any write past it is caught.
std::vector<uint8_t> destination(int32_t size) {
  return std::vector<uint8_t>(static_cast<size_t>(size));
}

// Runs at most 64 operations against one image. Each operation byte picks a case by its remainder
// modulo 7, and the arguments follow it. When the bytes run out in the middle of an operation, the
// missing arguments read as byte 0, so number() gives -8.
void runOperations(D88Image& image, const char* path, ByteReader& ops) {
  for (int step = 0; step < 64; ++step) {
    const uint8_t op = ops.byte();
    if (op == 0) return;  // also the end of the operations
    // Since 0 ends the run, selectDisk is reached by 7, 14 and so on; 13 % 7 = 6 reopens.
    switch (op % 7) {
      case 0: {
        const bool selected = image.selectDisk(ops.number());
        check(image.mediaType() >= -1 && image.mediaType() <= 255, "media type out of range");
        check(std::strlen(image.diskName()) <= 16, "name longer than 16 bytes");
        check(selected || image.mediaType() == -1, "failed selection left a disk");
        break;
      }
      case 1:
        image.setSectorRange(ops.number(), ops.number());
        break;
      case 2: {
        // Declarators are initialised from left to right, so the bytes fill slot, c, h, r, n and
        // capacity in that order.
        const int32_t slot = ops.number(), c = ops.number(), h = ops.number(), r = ops.number(),
                      n = ops.number(), capacity = ops.count(kMaxLength);
        std::vector<uint8_t> dest = destination(capacity);
        const int32_t got = image.readSector(slot, c, h, r, n, dest.data(), capacity);
        // A sector's data size is a 16-bit field, hence the 65535 limit.
        check(got >= 0 && got <= capacity && got <= 65535, "readSector result out of range");
        break;
      }
      case 3: {
        const int32_t slot = ops.number(), c = ops.number(), h = ops.number(), r = ops.number(),
                      n = ops.number(), length = ops.count(kMaxLength);
        std::vector<uint8_t> dest = destination(length);
        const int32_t got = image.readSectors(slot, c, h, r, n, dest.data(), length);
        check(got >= 0 && got <= length, "readSectors result out of range");
        // A run that stops early must end on a sector boundary: with n = 1, 512 bytes of 600 pass
        // and 300 fail. n can be any 32-bit value, so the shift is left out when nothing was read.
        if (got > 0) check(got == length || got % (128 << n) == 0, "run ended inside a sector");
        break;
      }
      case 4: {
        const int32_t slot = ops.number(), capacity = ops.count(kMaxLength);
        std::vector<uint8_t> dest = destination(capacity);
        const int32_t got = image.listSectorIds(slot, dest.data(), capacity);
        // Each ID takes 4 bytes, so a capacity of 10 allows at most 8.
        check(got >= 0 && got <= capacity && got % 4 == 0, "listSectorIds result out of range");
        break;
      }
      case 5:
        // Both ways to close.
        if (ops.number() % 2 == 0) {
          image.close();
        } else {
          check(image.open(nullptr), "closing failed");
        }
        check(image.diskCount() == 0, "disks left after closing");
        break;
      default:
        check(image.open(path), "reopening failed");
        break;
    }
    check(image.diskCount() >= 0 && image.diskCount() <= diskpeel::kMaxDisks, "disk count");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // L is capped at the bytes that follow it: L = 200 in a 51-byte input gives 50 operation bytes
  // and an empty image. An input of size 0 has no L to read.
  const size_t opsSize = size > 0 ? std::min<size_t>(data[0], size - 1) : 0;
  const uint8_t* image = size > 0 ? data + 1 + opsSize : data;
  const size_t imageSize = size > 0 ? size - 1 - opsSize : 0;

  // The path is the same for every input of this process, so each image replaces the last.
  const std::string path = diskpeel::fuzz::scratchPath(false);
  check(diskpeel::test::writeFile(path, diskpeel::test::Bytes(image, image + imageSize)),
        "cannot write the image");
  D88Image reader;
  check(reader.open(path.c_str()), "a regular file must open");
  ByteReader ops(data + (size > 0 ? 1 : 0), opsSize);
  runOperations(reader, path.c_str(), ops);
  return 0;
}
