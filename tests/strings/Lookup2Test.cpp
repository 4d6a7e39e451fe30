/*
 * Compares the hash with fixed reference values for prefixes of one key, each under two seeds,
 * then checks that the string form agrees with the pointer and length form.
 */
#include <gtest/gtest.h>

#include <string>

#include "strings/Lookup2.h"

using qel::base::strings::hash;

namespace {

// Expected values were computed with an independent transcription of the published reference
// hash() of lookup2.c (Python, arbitrary-precision integers masked to 32 bits).
const char kKey[] = "The quick brown fox jumps over the lazy dog 0123456789";

struct Case {
    size_t length;
    uint32_t seed0;
    uint32_t seedX;
};

// The hash consumes 12-byte blocks, so lengths 0 to 11 cover each possible tail, 12 and 24 end
// exactly on a block, 13 and 25 leave one byte, and 54 is the whole key: four blocks and 6 bytes.
const Case kCases[] = {
    {0, 0xbd49d10d, 0x3df641a9},  {1, 0x312c4181, 0x8fdb23bf},  {2, 0x8ab85a7d, 0xb6516b1a},
    {3, 0x61f32837, 0x3869e542},  {4, 0x41963a2a, 0x2eb7a650},  {5, 0x4bf9fa9b, 0x10c46ec3},
    {6, 0x3e4cbcde, 0xf894fc92},  {7, 0x9a00b688, 0xaeecab4b},  {8, 0x286fa134, 0x8ec202e4},
    {9, 0x4c0fd80c, 0xa445f08d},  {10, 0x44069373, 0x2ad30f2f}, {11, 0x9335dea3, 0x9168717d},
    {12, 0xe0695d67, 0xa21907c6}, {13, 0x0c6ac005, 0x770cdaea}, {24, 0xd5a21ff2, 0x3631238a},
    {25, 0x728393b1, 0x6e6ee295}, {54, 0x23b4db2b, 0xb41b1fa2},
};

}  // namespace

TEST(Lookup2, MatchesReferenceForEveryTailLengthAndLongKeys) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.length);
        EXPECT_EQ(hash(kKey, c.length, 0), c.seed0);
        EXPECT_EQ(hash(kKey, c.length, 0x12345678), c.seedX);
    }
}

TEST(Lookup2, StringFormHashesTheBytesWithoutTerminator) {
    // Hashing the terminator as well would change the length and so these values.
    EXPECT_EQ(hash(std::string("----"), 0), 0x63ac6d7eU);
    EXPECT_EQ(hash(std::string("NDltTender.DltTender"), 0), 0xe0c34238U);
    EXPECT_EQ(hash(std::string(kKey, 13), 0x12345678), hash(kKey, 13, 0x12345678));
}
