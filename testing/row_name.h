// The names of the rows of value-parameterized tests.
#ifndef DISKPEEL_TESTING_ROW_NAME_H_
#define DISKPEEL_TESTING_ROW_NAME_H_

#include <gtest/gtest.h>

#include <string>

namespace diskpeel {
namespace test {

// The name of a row of a value-parameterized test, from its `name`: each
// word capitalized, the rest dropped ("a drop box" is ADropBox).
template <typename Row>
std::string rowName(const ::testing::TestParamInfo<Row>& info) {
  std::string name;
  bool wordStart = true;
  for (const char* at = info.param.name; *at != '\0'; ++at) {
    const char ch = *at;
    const bool alphanumeric =
        (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9');
    if (!alphanumeric) {
      wordStart = true;
      continue;
    }
    name += wordStart && ch >= 'a' && ch <= 'z' ? static_cast<char>(ch - 'a' + 'A') : ch;
    wordStart = false;
  }
  return name;
}

}  // namespace test
}  // namespace diskpeel

#endif  // DISKPEEL_TESTING_ROW_NAME_H_
