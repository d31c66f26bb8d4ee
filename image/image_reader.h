// A read-only image file whose bytes are served from one window in memory.
#ifndef DISKPEEL_IMAGE_IMAGE_READER_H_
#define DISKPEEL_IMAGE_IMAGE_READER_H_

#include <cstdint>
#include <cstdlib>
#include <memory>

#include "platform/platform.h"

namespace diskpeel {

// Why an image file could not be opened: one value, whatever the step.
struct OpenFailure {
  enum class Kind {
    kNone,           // it opened
    kCannotOpen,     // the file could not be opened; `reason` says why
    kCannotRead,     // it opened, but could not be read; `reason` says why
    kStreamTooLong,  // it cannot seek, and is longer than the most held in memory
  };
  Kind kind = Kind::kNone;
  int reason = 0;  // what went wrong (platform/platform.h), for kCannotOpen and kCannotRead
};

// Reads a file at absolute offsets. The bytes of a file that can seek come
// from a window of kWindowSize bytes, part of the object, that is refilled (one read at an offset)
// only when a request leaves it, so walking many small records costs no
// system call per record. A stream that cannot seek (a pipe, a FIFO, a
// terminal) is read to its end once, into memory allocated for it (the one
// allocation), and every request is served from that.
// Every request gives exactly what reading straight from the file at that
// offset would give: fewer bytes only at the end of the file, after a read
// error, or when the offset cannot be reached. Not copyable.
class ImageReader {
 public:
  static constexpr int32_t kWindowSize = 64 * 1024;
  // The most of a stream that cannot seek that is held in memory.
  static constexpr int64_t kMaxStreamSize = int64_t{256} << 20;

  ImageReader() = default;
  ~ImageReader();
  ImageReader(const ImageReader&) = delete;
  ImageReader& operator=(const ImageReader&) = delete;

  // Opens the file at the UTF-8 `path` for binary reading, closing any file
  // open before. Returns false, with no file open, when the file cannot be
  // opened, or when it cannot seek and cannot be read to its end: it fails
  // to read, or it is longer than kMaxStreamSize. openFailure() tells which.
  bool open(const char* path);
  // Closes the file, if one is open. What went wrong while it was open is
  // still told until the next open().
  void close();
  bool isOpen() const { return input.isOpen(); }

  // Returns a pointer to `size` bytes at `offset`, valid until the next call
  // on this object, or nullptr when fewer than `size` bytes can be read there.
  // Needs 0 <= size <= kWindowSize.
  const uint8_t* peek(int64_t offset, int32_t size) {
    const int64_t start = offset - windowStart;
    if (start >= 0 && start <= windowLength - size) return window + start;
    return peekOutside(offset, size);
  }

  // Copies up to `size` bytes at `offset` into `dest`. Returns the number of
  // bytes copied: `size`, or fewer as described above.
  int32_t readAt(int64_t offset, uint8_t* dest, int32_t size);

  // Why the last open() failed (EISDIR for a directory), or kind kNone.
  OpenFailure openFailure() const { return failure; }

  // What went wrong (platform/platform.h) in the first read since the file
  // was opened that failed for a reason other than the end of the file (EIO
  // for a bad disk), or 0 when none failed.
  int readError() const { return firstError; }

  // True when `path` names the open file, under this or any other name.
  bool isSameFileAs(const char* path) const;

  // The file as the system has it open.
  const platform::InputFile& file() const { return input; }

  // Bytes and reads taken from the file since it was opened.
  uint64_t bytesFetched() const { return fetchedBytes; }
  uint64_t fileReads() const { return fetchCount; }

 private:
  const uint8_t* peekOutside(int64_t offset, int32_t size);
  // Bytes of the window from `offset` to its end; -1 when `offset` lies
  // outside the window.
  int64_t windowBytesFrom(int64_t offset) const;
  // True when the window may be refilled at `offset`.
  bool reachable(int64_t offset) const;
  // Reads up to `size` bytes at a reachable `offset` into `dest`. Returns the
  // bytes read; `*sound` tells whether the read worked. A failure is kept in
  // firstError.
  int32_t fetch(int64_t offset, uint8_t* dest, int32_t size, bool* sound);
  // Fills the window from a reachable `offset` on.
  void refill(int64_t offset);
  // Reads a stream that cannot seek to its end into memory and makes it the
  // window. Returns false when it fails to read or is too long.
  bool readWholeStream();
  void noteError(int error);

  struct FreeBytes {
    void operator()(uint8_t* bytes) const { std::free(bytes); }
  };

  platform::InputFile input;
  uint8_t windowBuffer[kWindowSize];                // the window of a file that can seek
  std::unique_ptr<uint8_t, FreeBytes> wholeStream;  // a stream that cannot seek, all of it
  const uint8_t* window = nullptr;                  // windowBuffer, or wholeStream's bytes
  bool wholeFileInWindow = false;                   // the window is never refilled
  int64_t windowStart = 0;
  int64_t windowLength = 0;
  bool windowReachesEnd = false;  // the file ends where the window ends
  OpenFailure failure;
  int firstError = 0;
  uint64_t fetchedBytes = 0;
  uint64_t fetchCount = 0;
};

}  // namespace diskpeel

#endif  // DISKPEEL_IMAGE_IMAGE_READER_H_
