// Holds a file open with no sharing at all, as a virus scanner or an
// indexer may, for the end-to-end tests of the Windows program under wine:
// says "held" on standard output once it has the file, and keeps it until it
// is killed (or for a minute).
//
// Given a prefix too, it then waits for a file of the current folder whose
// name starts with it, tries to delete it and to rename it, as another
// program could, and writes what came of each to "attempts.txt":
// "delete: done" or "delete: refused", then the same for "rename".
//
//   hold_file NAME [PREFIX]
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

// The name of a file of the current folder that starts with `prefix`, or
// "" when there is none.
std::string findStartingWith(const char* prefix) {
  WIN32_FIND_DATAA found;
  const HANDLE search = FindFirstFileA((std::string(prefix) + "*").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return "";
  FindClose(search);
  return found.cFileName;
}

void tryOthersWays(const char* prefix) {
  std::string name;
  for (int wait = 0; wait < 3000 && name.empty(); ++wait) {
    name = findStartingWith(prefix);
    if (name.empty()) Sleep(5);
  }
  if (name.empty()) return;
  const bool deleted = DeleteFileA(name.c_str()) != 0;
  const bool renamed = MoveFileExA(name.c_str(), (name + ".moved").c_str(), 0) != 0;
  std::FILE* attempts = std::fopen("attempts.txt", "w");
  if (attempts == nullptr) return;
  std::fprintf(attempts, "delete: %s\nrename: %s\n", deleted ? "done" : "refused",
               renamed ? "done" : "refused");
  std::fclose(attempts);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) {
    std::fputs("usage: hold_file NAME [PREFIX]\n", stderr);
    return 2;
  }
  const HANDLE held =
      CreateFileA(argv[1], GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (held == INVALID_HANDLE_VALUE) {
    std::fprintf(stderr, "hold_file: cannot open %s: error %lu\n", argv[1], GetLastError());
    return 1;
  }
  std::puts("held");
  std::fflush(stdout);
  if (argc == 3) tryOthersWays(argv[2]);
  Sleep(60 * 1000);
  CloseHandle(held);
  return 0;
}
