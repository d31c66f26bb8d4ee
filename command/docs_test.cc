// The README and the manual page say the same as the program: the table of
// outputs, the messages, and the signals. Each is written in both, for two
// kinds of reader; this keeps them from drifting apart.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "command/extraction_plan.h"
#include "command/messages.h"

namespace diskpeel {
namespace {

std::string readText(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  EXPECT_TRUE(file.good()) << path;
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

const std::string kReadme = readText(DISKPEEL_SOURCE_DIR "/README.md");
const std::string kManual = readText(DISKPEEL_SOURCE_DIR "/command/diskpeel.1.in");

// `count` with a comma before its thousands, as the README writes it.
std::string withComma(int count) {
  return count < 1000
             ? std::to_string(count)
             : std::to_string(count / 1000) + "," + std::to_string(count % 1000 + 1000).substr(1);
}

TEST(DocsTest, BothTablesOfOutputsAreThePlans) {
  for (int index = 0; index < kOutputCount; ++index) {
    const PlannedOutput output = plannedOutput(index);
    SCOPED_TRACE(output.name);
    std::ostringstream readmeRow;
    readmeRow << "| " << output.name << " | " << output.slot << " | " << output.c << " | "
              << output.h << " | " << withComma(output.length) << " |";
    EXPECT_NE(kReadme.find(readmeRow.str()), std::string::npos) << readmeRow.str();
    std::ostringstream manualRow;
    manualRow << "\n"
              << output.name << "\t" << output.slot << "\t" << output.c << " / " << output.h << "\t"
              << output.length << "\n";
    EXPECT_NE(kManual.find(manualRow.str()), std::string::npos) << manualRow.str();
  }
}

TEST(DocsTest, EveryMessageIsInBoth) {
  // The longest fixed part of each message, between its %s and %d.
  const char* const messages[] = {
      kUsageMessage,        kCannotOpenFormat,    kCreatedFormat,
      kStreamTooLongFormat, kOutputIsImageFormat, kCannotCreateFormat,
      kCannotWriteFormat,   kCannotRemoveStart,   kCannotFlushFolderFormat,
      kOutOfMemoryMessage,  kCannotReadFormat,    kCannotWriteOutputFormat,
      kShortRegionFormat,
  };
  const std::regex conversion("%[sd]");
  for (const char* message : messages) {
    SCOPED_TRACE(message);
    std::string longest;
    const std::string text = message;
    for (std::sregex_token_iterator part(text.begin(), text.end(), conversion, -1), end;
         part != end; ++part) {
      std::string piece = *part;
      while (!piece.empty() && (piece.back() == '\n' || piece.back() == ' ')) piece.pop_back();
      while (!piece.empty() && (piece.front() == ':' || piece.front() == ' ')) piece.erase(0, 1);
      if (piece.size() > longest.size()) longest = piece;
    }
    ASSERT_GE(longest.size(), 6u);
    EXPECT_NE(kReadme.find(longest), std::string::npos) << "README lacks \"" << longest << "\"";
    EXPECT_NE(kManual.find(longest), std::string::npos) << "manual lacks \"" << longest << "\"";
  }
}

TEST(DocsTest, BothNameTheSameSignals) {
  const std::regex signal("SIG[A-Z0-9]+");
  auto signals = [&signal](const std::string& text) {
    std::set<std::string> names;
    for (std::sregex_iterator match(text.begin(), text.end(), signal), end; match != end; ++match) {
      names.insert(match->str());
    }
    return names;
  };
  const std::set<std::string> inReadme = signals(kReadme);
  EXPECT_EQ(inReadme, signals(kManual));
  EXPECT_GE(inReadme.size(), 20u);
}

}  // namespace
}  // namespace diskpeel
