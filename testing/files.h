// Whole files and streams as bytes, for tests and the tools beside them.
#ifndef DISKPEEL_TESTING_FILES_H_
#define DISKPEEL_TESTING_FILES_H_

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace diskpeel {
namespace test {

using Bytes = std::vector<uint8_t>;

// Writes `bytes` to `path`; returns false on failure.
bool writeFile(const std::string& path, const Bytes& bytes);
// Reads the whole file at `path`; returns false when it cannot be read.
bool readFile(const std::string& path, Bytes* bytes);
// Everything written to `file` so far, read from its start.
std::string streamContents(std::FILE* file);

}  // namespace test
}  // namespace diskpeel

#endif  // DISKPEEL_TESTING_FILES_H_
