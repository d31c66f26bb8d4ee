// Images drawn at random for tests that check the command against the
// independent model.
#ifndef DISKPEEL_TESTING_GENERATED_IMAGE_H_
#define DISKPEEL_TESTING_GENERATED_IMAGE_H_

#include <random>

#include "testing/d88_builder.h"

namespace diskpeel {
namespace test {

// An image of the kinds the command meets, drawn with `random`: the tracks
// the command reads damaged (records missing, short, long, repeated, out of
// order, with other IDs, record counts or data sizes), tracks in any order
// and at any offset, a disk size or track offset that is wrong, a second
// disk, the file cut short.
Bytes generatedImage(std::mt19937& random);

}  // namespace test
}  // namespace diskpeel

#endif  // DISKPEEL_TESTING_GENERATED_IMAGE_H_
