/*
 * Reads and writes whole files through C streams, in binary mode so that no line end is converted.
 */
#include "testing/files.h"

namespace diskpeel {
namespace test {

bool writeFile(const std::string& path, const Bytes& bytes) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return false;
  const bool written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
  // Closed first, so that the file is closed after a short write too; buffered bytes may fail only
  // here.
  return std::fclose(file) == 0 && written;
}

bool readFile(const std::string& path, Bytes* bytes) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return false;
  // A file that cannot be opened leaves `bytes` as it was.
  bytes->clear();
  uint8_t chunk[65536];
  size_t got = 0;
  while ((got = std::fread(chunk, 1, sizeof(chunk), file)) > 0) {
    bytes->insert(bytes->end(), chunk, chunk + got);
  }
  const bool sound = std::ferror(file) == 0;
  std::fclose(file);
  return sound;
}

std::string streamContents(std::FILE* file) {
  std::string text;
  // Also flushes what is still buffered for writing.
  std::rewind(file);
  char chunk[4096];
  size_t got = 0;
  while ((got = std::fread(chunk, 1, sizeof(chunk), file)) > 0) text.append(chunk, got);
  return text;
}

}  // namespace test
}  // namespace diskpeel
