// The README and the manual page say the same as the program: the table of
// outputs, the messages and their exit statuses, and the signals the program
// handles. Each is written in both, for two kinds of reader; this keeps them
// from drifting apart.
#include <gtest/gtest.h>
#include <signal.h>

#include <csignal>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "command/extraction_plan.h"
#include "command/messages.h"
#include "platform/platform.h"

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

// Every message of the program.
const char* const kMessages[] = {
    kUsageMessage,        kCannotOpenFormat,        kCreatedFormat,
    kStreamTooLongFormat, kOutputIsImageFormat,     kCannotCreateFormat,
    kCannotWriteFormat,   kCannotRemoveStart,       kCannotFlushFolderFormat,
    kOutOfMemoryMessage,  kCannotReadFormat,        kCannotWriteOutputFormat,
    kShortRegionFormat,   kFolderNotFlushedMessage,
};

// The longest fixed part of `message`, between its %s and %d.
std::string longestFixedPart(const std::string& message) {
  const std::regex conversion("%[sd]");
  std::string longest;
  for (std::sregex_token_iterator part(message.begin(), message.end(), conversion, -1), end;
       part != end; ++part) {
    std::string piece = *part;
    while (!piece.empty() && (piece.back() == '\n' || piece.back() == ' ')) piece.pop_back();
    while (!piece.empty() && (piece.front() == ':' || piece.front() == ' ')) piece.erase(0, 1);
    if (piece.size() > longest.size()) longest = piece;
  }
  return longest;
}

// The part of `text` from the line `start` to the next line that starts
// with `next`.
std::string section(const std::string& text, const std::string& start, const std::string& next) {
  const size_t from = text.find("\n" + start + "\n");
  if (from == std::string::npos) return "";
  return text.substr(from, text.find("\n" + next, from + 1) - from);
}

TEST(DocsTest, EveryMessageIsInBoth) {
  for (const char* message : kMessages) {
    SCOPED_TRACE(message);
    const std::string longest = longestFixedPart(message);
    ASSERT_GE(longest.size(), 6u);
    EXPECT_NE(kReadme.find(longest), std::string::npos) << "README lacks \"" << longest << "\"";
    EXPECT_NE(kManual.find(longest), std::string::npos) << "manual lacks \"" << longest << "\"";
  }
}

TEST(DocsTest, TheManualsExitStatusNamesEveryCauseOfAFailure) {
  // Each message that the README's table gives exit status 1 is named in
  // the manual page's EXIT STATUS.
  const std::string exitStatus = section(kManual, ".SH EXIT STATUS", ".SH ");
  ASSERT_FALSE(exitStatus.empty()) << "the manual page has no EXIT STATUS";
  const std::regex row("\\n\\|[^|\\n]*\\|[^|\\n]*\\|([^|\\n]*)\\|\\s*1\\b[^|\\n]*\\|");
  int failures = 0;
  for (std::sregex_iterator match(kReadme.begin(), kReadme.end(), row), end; match != end;
       ++match) {
    const std::string said = (*match)[1];
    for (const char* message : kMessages) {
      const std::string longest = longestFixedPart(message);
      if (said.find(longest) == std::string::npos) continue;
      ++failures;
      EXPECT_NE(exitStatus.find(longest), std::string::npos)
          << "EXIT STATUS lacks \"" << longest << "\", which ends a run with 1";
    }
  }
  EXPECT_GE(failures, 11) << "the README's table of messages was not found";
}

// The names of the signals a POSIX system may have.
struct NamedSignal {
  const char* name;
  int number;
};
const NamedSignal kSignals[] = {
    {"SIGHUP", SIGHUP},       {"SIGINT", SIGINT},   {"SIGQUIT", SIGQUIT},   {"SIGILL", SIGILL},
    {"SIGTRAP", SIGTRAP},     {"SIGABRT", SIGABRT}, {"SIGBUS", SIGBUS},     {"SIGFPE", SIGFPE},
    {"SIGKILL", SIGKILL},     {"SIGUSR1", SIGUSR1}, {"SIGSEGV", SIGSEGV},   {"SIGUSR2", SIGUSR2},
    {"SIGPIPE", SIGPIPE},     {"SIGALRM", SIGALRM}, {"SIGTERM", SIGTERM},   {"SIGCHLD", SIGCHLD},
    {"SIGCONT", SIGCONT},     {"SIGSTOP", SIGSTOP}, {"SIGTSTP", SIGTSTP},   {"SIGTTIN", SIGTTIN},
    {"SIGTTOU", SIGTTOU},     {"SIGURG", SIGURG},   {"SIGXCPU", SIGXCPU},   {"SIGXFSZ", SIGXFSZ},
    {"SIGVTALRM", SIGVTALRM}, {"SIGPROF", SIGPROF}, {"SIGWINCH", SIGWINCH}, {"SIGSYS", SIGSYS},
#ifdef SIGIO
    {"SIGIO", SIGIO},
#endif
#ifdef SIGPWR
    {"SIGPWR", SIGPWR},
#endif
#ifdef SIGSTKFLT
    {"SIGSTKFLT", SIGSTKFLT},
#endif
#ifdef SIGEMT
    {"SIGEMT", SIGEMT},
#endif
};

// The SIG names in `text`.
std::set<std::string> signalsNamedIn(const std::string& text) {
  const std::regex signal("SIG[A-Z0-9]+");
  std::set<std::string> names;
  for (std::sregex_iterator match(text.begin(), text.end(), signal), end; match != end; ++match) {
    names.insert(match->str());
  }
  return names;
}

TEST(DocsTest, BothNameTheSignalsTheProgramHandles) {
  // The program's handlers are put in place here, in this process, from
  // every signal at its default action, and read back: the documents name
  // each signal handled, the two ignored (SIGPIPE, SIGXFSZ) and SIGKILL,
  // which cannot be caught, and no other.
  for (const NamedSignal& named : kSignals) {
    if (named.number != SIGKILL && named.number != SIGSTOP) std::signal(named.number, SIG_DFL);
  }
  for (int number = SIGRTMIN; number <= SIGRTMAX; ++number) std::signal(number, SIG_DFL);
  platform::handleSignals(kCannotRemoveStart);
  std::set<std::string> expected = {"SIGKILL"};
  for (const NamedSignal& named : kSignals) {
    struct sigaction action = {};
    ASSERT_EQ(sigaction(named.number, nullptr, &action), 0) << named.name;
    if (action.sa_handler != SIG_DFL) expected.insert(named.name);
  }
  for (int number = SIGRTMIN; number <= SIGRTMAX; ++number) {
    struct sigaction action = {};
    ASSERT_EQ(sigaction(number, nullptr, &action), 0);
    EXPECT_NE(action.sa_handler, SIG_DFL) << "real-time signal " << number << " is not handled";
  }
  EXPECT_TRUE(expected.count("SIGPIPE") > 0 && expected.count("SIGXFSZ") > 0);
  EXPECT_EQ(signalsNamedIn(kReadme), expected);
  EXPECT_EQ(signalsNamedIn(kManual), expected);
}

}  // namespace
}  // namespace diskpeel
