/*
 * Turns the text of an strace log into TracedCall records by string searches on one line at a
 * time, and answers questions about them. readStraceLogFile loads a file and hands its text to
 * readStraceLog; flushedAfterLastRename and renamesIn then walk the resulting vector, relying on
 * its log order and on the worked flag. No state is kept between calls.
 */
#include "testing/strace_log.h"

#include <cctype>
#include <sstream>

#include "testing/files.h"

namespace diskpeel {
namespace test {

std::vector<TracedCall> readStraceLog(const std::string& log) {
  std::vector<TracedCall> calls;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    // With -f, a process id may lead: "[pid  123] " or "123  ".
    if (line.rfind("[pid ", 0) == 0) line = line.substr(line.find(']') + 1);
    const size_t digits = line.find_first_not_of("0123456789");
    if (digits > 0 && digits != std::string::npos && line[digits] == ' ') {
      line = line.substr(digits);
    }
    // On a blank line the search gives npos, so everything is erased and the test for "(" below
    // skips it.
    line.erase(0, line.find_first_not_of(' '));
    const size_t open = line.find('(');
    if (open == std::string::npos || line.rfind("---", 0) == 0 || line.rfind("+++", 0) == 0) {
      continue;
    }
    TracedCall call;
    call.name = line.substr(0, open);
    if (open + 1 < line.size() && std::isdigit(static_cast<unsigned char>(line[open + 1]))) {
      // stoi stops at the first non-digit, so "4</tmp/MDAT1>" gives 4; a first argument such as
      // AT_FDCWD leaves -1.
      call.descriptor = std::stoi(line.substr(open + 1));
    }
    const size_t angle = line.find('<', open);
    const size_t quote = line.find('"', open);
    // An angle bracket ahead of any quote is a descriptor's path. In that case second stays empty,
    // even if two quoted arguments follow.
    if (angle != std::string::npos && (quote == std::string::npos || angle < quote)) {
      call.file = line.substr(angle + 1, line.find('>', angle) - angle - 1);
    } else if (quote != std::string::npos) {
      // The end of the quoted text: a quote that no backslash escapes.
      size_t end = quote + 1;
      while (end < line.size() && line[end] != '"') end += line[end] == '\\' ? 2 : 1;
      call.file = line.substr(quote + 1, end - quote - 1);
      const size_t next = line.find('"', end + 1);
      if (next != std::string::npos) {
        call.second = line.substr(next + 1, line.find('"', next + 1) - next - 1);
      }
    }
    if (quote != std::string::npos) {
      size_t end = quote + 1;
      while (end < line.size() && line[end] != '"') end += line[end] == '\\' ? 2 : 1;
      call.quoted = line.substr(quote + 1, end - quote - 1);
    }
    // Searched from the right, because written text in the arguments may itself hold " = ".
    const size_t result = line.rfind(" = ");
    call.worked = result != std::string::npos && line.compare(result + 3, 2, "-1") != 0;
    if (result != std::string::npos) {
      call.returned = line.substr(result + 3);
      // The last argument: from the last ", " before the call's ")".
      const size_t close = line.rfind(')', result);
      // For `pwrite64(4</tmp/a>, "xy", 2, 65536) = 2` this leaves "65536" in last; a call with a
      // single argument leaves it empty.
      const size_t comma = close == std::string::npos ? close : line.rfind(", ", close);
      if (comma != std::string::npos && comma > open) {
        call.last = line.substr(comma + 2, close - comma - 2);
      }
    }
    calls.push_back(call);
  }
  return calls;
}

std::vector<TracedCall> readStraceLogFile(const std::string& path) {
  Bytes log;
  if (!readFile(path, &log)) return {};
  return readStraceLog(std::string(log.begin(), log.end()));
}

namespace {

// The prefix test also takes in renameat and renameat2.
bool isRename(const TracedCall& call) { return call.name.rfind("rename", 0) == 0 && call.worked; }

}  // namespace

bool flushedAfterLastRename(const std::vector<TracedCall>& calls, const std::string& folder) {
  bool flushed = true;
  for (const TracedCall& call : calls) {
    // Each new rename cancels earlier flushes, so one flush after a run of renames covers them
    // all.
    if (isRename(call)) flushed = false;
    if (call.worked && ((call.name == "fsync" && call.file == folder) || call.name == "syncfs")) {
      flushed = true;
    }
  }
  return flushed;
}

int renamesIn(const std::vector<TracedCall>& calls) {
  int renames = 0;
  for (const TracedCall& call : calls) renames += isRename(call) ? 1 : 0;
  return renames;
}

bool endsWith(const std::string& text, const std::string& end) {
  // The size test must come first, or the unsigned subtraction would wrap.
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

}  // namespace test
}  // namespace diskpeel
