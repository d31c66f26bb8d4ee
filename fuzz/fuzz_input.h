// Shared pieces of the fuzz targets: reading arguments from the fuzzer's
// bytes, and a scratch file or directory unique to this process.
#ifndef DISKPEEL_FUZZ_FUZZ_INPUT_H_
#define DISKPEEL_FUZZ_FUZZ_INPUT_H_

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace diskpeel {
namespace fuzz {

// Reads values from a byte string; past its end every value is 0.
class ByteReader {
 public:
  ByteReader(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }

  // Mostly small numbers around the interesting range (-8..231); after a
  // marker byte, any 32-bit value.
  int32_t number() {
    const uint8_t first = byte();
    if (first < 0xF0) return static_cast<int32_t>(first) - 8;
    uint32_t value = 0;
    for (int i = 0; i < 4; ++i) value |= static_cast<uint32_t>(byte()) << (8 * i);
    return static_cast<int32_t>(value);
  }

  // A count of 0..limit.
  int32_t count(int32_t limit) {
    const int32_t value = number();
    const int64_t magnitude = value < 0 ? -static_cast<int64_t>(value) : value;
    return static_cast<int32_t>(magnitude % (static_cast<int64_t>(limit) + 1));
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

// A path under the system's temporary directory, unique to this process and
// removed when it exits: a file when `directory` is false, else a directory.
std::string scratchPath(bool directory);

// Aborts with `what` on standard error when `condition` is false.
void check(bool condition, const char* what);

}  // namespace fuzz
}  // namespace diskpeel

#endif  // DISKPEEL_FUZZ_FUZZ_INPUT_H_
