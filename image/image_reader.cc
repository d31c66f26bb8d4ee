/*
 * Serves reads at absolute offsets from one window, which is either a fixed buffer refilled on
 * demand or a whole stream loaded by open(). A request is first measured against the window; only
 * when that cannot answer it, and the input can seek, does a fetch follow. A window known to reach
 * the end of the file also settles requests that run past it. The first read error is kept apart
 * from the bytes returned.
 */
#include "image/image_reader.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/platform.h"

namespace diskpeel {

ImageReader::~ImageReader() { close(); }

// The error, failure and counters are reset here, not in close(), so they can still be asked for
// after the file is closed.
bool ImageReader::open(const char* path) {
  close();
  firstError = 0;
  failure = OpenFailure();
  fetchedBytes = 0;
  fetchCount = 0;
  if (const int error = input.open(path)) {
    failure = {OpenFailure::Kind::kCannotOpen, error};
    return false;
  }
  if (input.canSeek()) {
    window = windowBuffer;
    return true;
  }
  if (readWholeStream()) return true;
  // A stream that was too long has set its own kind already; otherwise firstError, cleared above,
  // holds what stopped the reading.
  if (failure.kind == OpenFailure::Kind::kNone)
    failure = {OpenFailure::Kind::kCannotRead, firstError};
  close();
  return false;
}

void ImageReader::close() {
  input.close();
  wholeStream.reset();
  window = windowBuffer;
  wholeFileInWindow = false;
  windowStart = 0;
  windowLength = 0;
  windowReachesEnd = false;
}

void ImageReader::noteError(int error) {
  if (firstError == 0) firstError = error;
}

bool ImageReader::isSameFileAs(const char* path) const {
  platform::FileIdentity mine;
  platform::FileIdentity theirs;
  return input.identity(&mine) && platform::identityOf(path, &theirs) && theirs == mine;
}

bool ImageReader::readWholeStream() {
  size_t size = 0;
  size_t capacity = 0;
  for (;;) {
    // Keeps room for a full window before each read. After a first read of 10 bytes, 65526 are
    // free, so the capacity doubles to 131072.
    if (capacity - size < static_cast<size_t>(kWindowSize)) {
      // realloc moves a large block by remapping its pages, not by copying.
      capacity = std::max<size_t>(2 * capacity, kWindowSize);
      void* grown = std::realloc(wholeStream.get(), capacity);
      if (grown == nullptr) {
        noteError(ENOMEM);
        return false;
      }
      // realloc has already disposed of the old block, so the pointer is dropped without freeing
      // it. Had realloc failed, wholeStream would still own that block.
      static_cast<void>(wholeStream.release());
      wholeStream.reset(static_cast<uint8_t*>(grown));
    }
    size_t got = 0;
    const int error = input.readNext(wholeStream.get() + size, kWindowSize, &got);
    ++fetchCount;
    if (error != 0) {
      noteError(error);
      return false;
    }
    // Only an empty read marks the end; a short one just means that less was ready.
    if (got == 0) break;
    size += got;
    fetchedBytes += got;
    // Checked after the read, so size can pass the limit by at most one window; exactly
    // kMaxStreamSize bytes are accepted.
    if (static_cast<int64_t>(size) > kMaxStreamSize) {
      failure = {OpenFailure::Kind::kStreamTooLong, 0};
      return false;
    }
  }
  window = wholeStream.get();
  wholeFileInWindow = true;
  windowStart = 0;
  windowLength = static_cast<int64_t>(size);
  windowReachesEnd = true;
  return true;
}

// An offset just past the last byte counts as inside: with 100 bytes from 0, offset 100 gives 0
// and 101 gives -1.
int64_t ImageReader::windowBytesFrom(int64_t offset) const {
  const int64_t start = offset - windowStart;
  if (start < 0 || start > windowLength) return -1;
  return windowLength - start;
}

bool ImageReader::reachable(int64_t offset) const {
  return input.isOpen() && !wholeFileInWindow && offset >= 0;
}

int32_t ImageReader::fetch(int64_t offset, uint8_t* dest, int32_t size, bool* sound) {
  size_t got = 0;
  const int error = input.readAt(offset, dest, static_cast<size_t>(size), &got);
  ++fetchCount;
  fetchedBytes += got;
  *sound = error == 0;
  if (!*sound) noteError(error);
  return static_cast<int32_t>(got);
}

void ImageReader::refill(int64_t offset) {
  bool sound = false;
  windowStart = offset;
  windowLength = fetch(offset, windowBuffer, kWindowSize, &sound);
  // A short read that was not an error is the end of the file. After a failed
  // read nothing is known, so the next request tries again.
  windowReachesEnd = sound && windowLength < kWindowSize;
}

const uint8_t* ImageReader::peekOutside(int64_t offset, int32_t size) {
  if (!reachable(offset)) return nullptr;
  // When the window reaches the end of the file, the file ends too soon.
  if (windowReachesEnd && windowBytesFrom(offset) >= 0) return nullptr;
  refill(offset);
  return windowLength >= size ? window : nullptr;
}

int32_t ImageReader::readAt(int64_t offset, uint8_t* dest, int32_t size) {
  // reachable() is not asked yet: it is false for a stream held in memory, whose bytes can still
  // be served.
  if (!input.isOpen() || offset < 0 || size <= 0) return 0;
  int64_t available = windowBytesFrom(offset);
  const bool known = available >= size || (available >= 0 && windowReachesEnd);
  if (!known) {
    if (!reachable(offset)) return 0;
    // Too large for the window, so it goes straight to dest and leaves the window as it was.
    if (size > kWindowSize) {
      bool sound = false;
      return fetch(offset, dest, size, &sound);
    }
    refill(offset);
    available = windowLength;
  }
  const int32_t count = static_cast<int32_t>(std::min<int64_t>(available, size));
  if (count > 0) {
    std::memcpy(dest, window + (offset - windowStart), static_cast<size_t>(count));
  }
  return count;
}

}  // namespace diskpeel
