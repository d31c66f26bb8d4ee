#include "image/image_file.h"

#include <algorithm>
#include <climits>
#include <cstring>

namespace diskpeel {

ImageFile::~ImageFile() { close(); }

bool ImageFile::open(const char* path) {
  close();
  file_ = std::fopen(path, "rb");
  if (file_ == nullptr) return false;
  // The window does the buffering; the stream's own buffer would only add a
  // copy and hide where the reads go.
  std::setvbuf(file_, nullptr, _IONBF, 0);
  if (!window_) window_.reset(new uint8_t[kWindowSize]);
  return true;
}

void ImageFile::close() {
  if (file_ != nullptr) std::fclose(file_);
  file_ = nullptr;
  windowStart_ = 0;
  windowLength_ = 0;
  windowReachesEnd_ = false;
  readError_ = false;
  bytesFetched_ = 0;
  fileReads_ = 0;
}

int64_t ImageFile::windowBytesFrom(int64_t offset) const {
  const int64_t start = offset - windowStart_;
  if (start < 0 || start > windowLength_) return -1;
  return windowLength_ - start;
}

bool ImageFile::reachable(int64_t offset) const {
  // std::fseek takes a long, which holds only 32 bits on some systems.
  return file_ != nullptr && offset >= 0 && offset <= LONG_MAX;
}

int32_t ImageFile::fetch(int64_t offset, uint8_t* dest, int32_t size, bool* sound) {
  *sound = false;
  if (std::fseek(file_, static_cast<long>(offset), SEEK_SET) != 0) return 0;
  const size_t got = std::fread(dest, 1, static_cast<size_t>(size), file_);
  ++fileReads_;
  bytesFetched_ += got;
  *sound = std::ferror(file_) == 0;
  if (!*sound) {
    readError_ = true;
    std::clearerr(file_);
  }
  return static_cast<int32_t>(got);
}

void ImageFile::refill(int64_t offset) {
  bool sound = false;
  windowStart_ = offset;
  windowLength_ = fetch(offset, window_.get(), kWindowSize, &sound);
  // A short read that was not an error is the end of the file. After a failed
  // seek or read nothing is known, so the next request tries again.
  windowReachesEnd_ = sound && windowLength_ < kWindowSize;
}

const uint8_t* ImageFile::peekOutside(int64_t offset, int32_t size) {
  if (!reachable(offset)) return nullptr;
  // When the window reaches the end of the file, the file ends too soon.
  if (windowReachesEnd_ && windowBytesFrom(offset) >= 0) return nullptr;
  refill(offset);
  return windowLength_ >= size ? window_.get() : nullptr;
}

int32_t ImageFile::readAt(int64_t offset, uint8_t* dest, int32_t size) {
  if (!reachable(offset) || size <= 0) return 0;
  int64_t available = windowBytesFrom(offset);
  const bool known = available >= size || (available >= 0 && windowReachesEnd_);
  if (!known) {
    if (size > kWindowSize) {
      bool sound = false;
      return fetch(offset, dest, size, &sound);
    }
    refill(offset);
    available = windowLength_;
  }
  const int32_t count = static_cast<int32_t>(std::min<int64_t>(available, size));
  if (count > 0)
    std::memcpy(dest, window_.get() + (offset - windowStart_), static_cast<size_t>(count));
  return count;
}

}  // namespace diskpeel
