// The 13 outputs of a run, as the README's table and the paragraph above it
// give them, written again here on their own: the model, the random images
// and the tests that aim at an output's track take them from this table and
// never from the program's plan, so that a wrong entry there (a cylinder, a
// head, a slot, a length) shows as a difference.
#ifndef DISKPEEL_TESTING_OUTPUT_TABLE_H_
#define DISKPEEL_TESTING_OUTPUT_TABLE_H_

namespace diskpeel {
namespace test {

// One row of the README's table.
struct TableOutput {
  const char* name;
  int slot;    // the track slot of its first sector
  int c;       // that sector's cylinder
  int h;       // and head
  int length;  // bytes of the file
};

// clang-format off
constexpr TableOutput kOutputTable[] = {
    {"DRIVER.BIN", 1, 0, 1, 576},  // R 1 and R 2, the first 64 bytes of R 3
    {"MDAT1", 16, 8, 0, 4096},
    {"MDAT2", 17, 8, 1, 4096},
    {"MDAT3", 18, 9, 0, 4096},
    {"MDAT4", 19, 9, 1, 4096},
    {"MDAT5", 20, 10, 0, 4096},
    {"MDAT6", 21, 10, 1, 4096},
    {"MDAT7", 22, 11, 0, 4096},
    {"MDAT8", 23, 11, 1, 4096},
    {"MDAT9", 24, 12, 0, 4096},
    {"MDAT10", 25, 12, 1, 4096},
    {"MDAT11", 26, 13, 0, 4096},
    {"MDAT12", 27, 13, 1, 4096},
};
// clang-format on

// Each region is a run of 256-byte sectors (N 1) with record numbers R 1..16
// on each side, from R 1; past R 16 it goes on at R 1 of the next side.
constexpr int kTableSizeCode = 1;
constexpr int kTableFirstR = 1;
constexpr int kTableLastR = 16;

}  // namespace test
}  // namespace diskpeel

#endif  // DISKPEEL_TESTING_OUTPUT_TABLE_H_
