// A read-only image file whose bytes are served from one window in memory.
#ifndef DISKPEEL_IMAGE_IMAGE_FILE_H_
#define DISKPEEL_IMAGE_IMAGE_FILE_H_

#include <cstdint>
#include <cstdio>
#include <memory>

namespace diskpeel {

// Reads a file at absolute offsets. The bytes come from a window of
// kWindowSize bytes that is refilled (one seek and one read) only when a
// request leaves it, so walking many small records costs no system call per
// record. Every request gives exactly what reading straight from the file at
// that offset would give: fewer bytes only at the end of the file, on a read
// error, or when the offset cannot be reached. Not copyable.
class ImageFile {
 public:
  static constexpr int32_t kWindowSize = 64 * 1024;

  ImageFile() = default;
  ~ImageFile();
  ImageFile(const ImageFile&) = delete;
  ImageFile& operator=(const ImageFile&) = delete;

  // Opens `path` for binary reading, closing any file open before.
  // Returns false, with no file open, when the file cannot be opened.
  bool open(const char* path);
  // Closes the file, if one is open.
  void close();
  bool isOpen() const { return file_ != nullptr; }

  // Returns a pointer to `size` bytes at `offset`, valid until the next call
  // on this object, or nullptr when fewer than `size` bytes can be read there.
  // Needs 0 <= size <= kWindowSize.
  const uint8_t* peek(int64_t offset, int32_t size) {
    const int64_t start = offset - windowStart_;
    if (start >= 0 && start <= windowLength_ - size) return window_.get() + start;
    return peekOutside(offset, size);
  }

  // Copies up to `size` bytes at `offset` into `dest`. Returns the number of
  // bytes copied: `size`, or fewer as described above.
  int32_t readAt(int64_t offset, uint8_t* dest, int32_t size);

  // True when a read since the file was opened failed for a reason other
  // than the end of the file (for example, the path names a directory).
  bool hadReadError() const { return readError_; }

  // Bytes and reads taken from the file since it was opened.
  uint64_t bytesFetched() const { return bytesFetched_; }
  uint64_t fileReads() const { return fileReads_; }

 private:
  const uint8_t* peekOutside(int64_t offset, int32_t size);
  // Bytes of the window from `offset` to its end; -1 when `offset` lies
  // outside the window.
  int64_t windowBytesFrom(int64_t offset) const;
  // True when the file is open and `offset` can be sought to.
  bool reachable(int64_t offset) const;
  // Seeks to a reachable `offset` and reads up to `size` bytes into `dest`.
  // Returns the bytes read; `*sound` tells whether the seek and the read
  // both worked.
  int32_t fetch(int64_t offset, uint8_t* dest, int32_t size, bool* sound);
  // Fills the window from a reachable `offset` on.
  void refill(int64_t offset);

  std::FILE* file_ = nullptr;
  std::unique_ptr<uint8_t[]> window_;
  int64_t windowStart_ = 0;
  int64_t windowLength_ = 0;
  bool windowReachesEnd_ = false;  // the file ends where the window ends
  bool readError_ = false;
  uint64_t bytesFetched_ = 0;
  uint64_t fileReads_ = 0;
};

}  // namespace diskpeel

#endif  // DISKPEEL_IMAGE_IMAGE_FILE_H_
