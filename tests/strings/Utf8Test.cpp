/*
 * Pins down what the UTF-8 helpers return for well-formed, malformed and null text, and where the
 * cut functions stop for a given byte limit. The tests share no state: they pass literals or small
 * tables of cases and compare exact results. The case mapping and removal functions change the
 * string they are given, so those tests look at the argument afterwards. Some expectations record
 * behaviour looser than strict Unicode, which a change to the helpers has to keep.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "strings/Utf8.h"
#include "strings/Utf8Cut.h"

using qel::base::strings::Utf8;

namespace {

int sign(int v) {
    return v < 0 ? -1 : (v > 0 ? 1 : 0);
}

// The pointer is passed by reference, so each case checks the distance moved as well as the value.
// Bad input yields 0 just as the terminator does; only the advance differs, 1 for a lone C3 and 0
// for the empty string.
TEST(Utf8Test, DecodeNextReadsSequencesAndStopsAtNul) {
    struct Case {
        const char* bytes;
        uint32_t codePoint;
        size_t advance;
    };
    const Case cases[] = {
        {"A", 0x41, 1},
        {"\xC3\xA9", 0xE9, 2},
        {"\xE2\x82\xAC", 0x20AC, 3},
        {"\xF0\x9F\x98\x80", 0x1F600, 4},
        {"\xC3", 0, 1},              // lead followed by the end
        {"\xE2\x82", 0, 2},          // cut inside the sequence: after the bytes read
        {"", 0, 0},                  // at the end: not moved
        {"\x80\x80\x80\x80", 0, 4},  // other leads are read as four bytes
    };
    for (const Case& c : cases) {
        const char* p = c.bytes;
        EXPECT_EQ(c.codePoint, Utf8::decodeNext(p)) << c.bytes;
        EXPECT_EQ(c.advance, static_cast<size_t>(p - c.bytes)) << c.bytes;
    }
    const char* null = nullptr;
    EXPECT_EQ(0u, Utf8::decodeNext(null));
}

TEST(Utf8Test, EncodeRoundTripsAndRefusesBeyondUnicode) {
    // The values lie on both sides of each length step: 0x7F takes one byte and 0x80 two, 0x7FF
    // two and 0x800 three, 0xFFFF three and 0x10000 four.
    for (const uint32_t cp : {0x24u, 0x7Fu, 0x80u, 0x7FFu, 0x800u, 0xFFFFu, 0x10000u, 0x10FFFFu}) {
        const std::string encoded = Utf8::toUtf8(cp);
        const char* p = encoded.c_str();
        EXPECT_EQ(cp, Utf8::decodeNext(p)) << std::hex << cp;
        EXPECT_EQ(encoded.size(), static_cast<size_t>(p - encoded.c_str()));
        EXPECT_TRUE(Utf8::isValid(encoded.c_str())) << std::hex << cp;
    }
    char buffer[4] = {'x', 'x', 'x', 'x'};
    char* out = buffer;
    EXPECT_EQ(0u, Utf8::encode(0x110000, out));
    EXPECT_EQ(buffer, out);
    EXPECT_EQ('x', buffer[0]);
    EXPECT_EQ("\xE2\x82\xAC", Utf8::toUtf8(0x20AC));
}

TEST(Utf8Test, IsValid) {
    struct Case {
        const char* bytes;
        bool valid;
    };
    // C0 and C1 could only start overlong two-byte forms and are refused as leads. E2 28 A1 fails
    // because 28 is no continuation byte, and F4 90 80 80 would decode to 0x110000.
    const Case cases[] = {
        {"", true},
        {"plain", true},
        {"\xC3\xA9t\xC3\xA9", true},
        {"\xE0\x80\x80", true},  // overlong three-byte forms are not rejected
        {"\xED\xA0\x80", true},  // nor surrogates
        {"\xF4\x8F\xBF\xBF", true},
        {"\xC0\x80", false},
        {"\xC1\xBF", false},
        {"\x80", false},
        {"\xC3", false},
        {"\xE2\x82", false},
        {"\xE2\x28\xA1", false},
        {"\xF4\x90\x80\x80", false},  // above U+10FFFF
        {"\xF8\x88\x80\x80\x80", false},
        {"\xFF", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.valid, Utf8::isValid(c.bytes)) << testing::PrintToString(c.bytes);
    }
    EXPECT_FALSE(Utf8::isValid(nullptr));
    EXPECT_EQ(5u, Utf8::length("\xC3\xA9t\xE2\x82\xAC\xF0\x9F\x98\x80!"));
    EXPECT_EQ(0u, Utf8::length(nullptr));
}

TEST(Utf8Test, CaseMapping) {
    struct Case {
        uint32_t upper;
        uint32_t lower;
    };
    // Upper and lower lie 0x20 apart in every pair. 0xD7 and 0xF7 are the multiplication and
    // division signs, expected to map like the letters around them.
    const Case pairs[] = {{'A', 'a'},   {'Z', 'z'},       {0xC0, 0xE0},    {0xDE, 0xFE},
                          {0xD7, 0xF7}, {0xFF21, 0xFF41}, {0xFF3A, 0xFF5A}};
    for (const Case& c : pairs) {
        EXPECT_TRUE(Utf8::isUpper(c.upper));
        EXPECT_TRUE(Utf8::isLower(c.lower));
        EXPECT_EQ(c.lower, Utf8::toLower(c.upper));
        EXPECT_EQ(c.upper, Utf8::toUpper(c.lower));
        EXPECT_EQ(c.lower, Utf8::swapCase(c.upper));
        EXPECT_EQ(c.upper, Utf8::swapCase(c.lower));
    }
    for (const uint32_t other : {0x40u, 0x5Bu, 0xDFu, 0xFFu, 0x100u, 0xFF40u, 0xFFEEu, 0x30A2u}) {
        EXPECT_FALSE(Utf8::isUpper(other));
        EXPECT_FALSE(Utf8::isLower(other));
        EXPECT_EQ(other, Utf8::toUpper(other));
        EXPECT_EQ(other, Utf8::toLower(other));
    }
    // The literal is split after 9F because a hex escape swallows every hex digit that follows,
    // and the next letter, e, is one. Sharp s stays as it is in both directions.
    std::string text(
        "stra\xC3\x9F"
        "e \xC3\xA9t\xC3\xA9 \xEF\xBD\x81\xE6\xBC\xA2");
    Utf8::toUpper(text);
    EXPECT_EQ(
        "STRA\xC3\x9F"
        "E \xC3\x89T\xC3\x89 \xEF\xBC\xA1\xE6\xBC\xA2",
        text);
    Utf8::toLower(text);
    EXPECT_EQ(
        "stra\xC3\x9F"
        "e \xC3\xA9t\xC3\xA9 \xEF\xBD\x81\xE6\xBC\xA2",
        text);
    // C1 A1 decodes to (1 << 6) | 0x21 = 0x61, so three bytes become two and the string shrinks.
    std::string overlong("\xC1\xA1x");  // an overlong "a" is re-encoded in its short form
    Utf8::toUpper(overlong);
    EXPECT_EQ("AX", overlong);
}

TEST(Utf8Test, Utf16UnitsAndRemoveChars) {
    std::vector<uint16_t> units;
    // The result counts units. 0x1F600 becomes no surrogate pair but keeps its low 16 bits,
    // 0xF600, so four characters give four units.
    EXPECT_EQ(4u, Utf8::toUtf16("a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", units));
    EXPECT_EQ((std::vector<uint16_t>{0x61, 0xE9, 0x20AC, 0xF600}), units);  // cut to 16 bits
    std::string back;
    EXPECT_EQ(3u, Utf8::fromUtf16({0x61, 0xE9, 0x20AC}, back));
    EXPECT_EQ("a\xC3\xA9\xE2\x82\xAC", back);

    std::string text("a-\xE3\x83\xBC-b\xF0\x9F\x98\x80");
    // 0xF600 equals the low 16 bits of U+1F600, so matching on cut values would remove the last
    // character.
    Utf8::removeChars({'-', 0x30FC, 0xF600}, text);
    EXPECT_EQ("ab\xF0\x9F\x98\x80", text);  // a code point above U+FFFF is never in the set
}

TEST(Utf8Test, CollationGroupsLettersThenScriptsThenDigitsThenOthers) {
    // A key is a group times 256 plus a rank inside it. Accented letters share the group of a
    // plain capital: A, a, 0xC4 and 0xE4 give 0x4100, 0x4101, 0x4109 and 0x410A, all below B at
    // 0x4200.
    EXPECT_EQ(static_cast<uint32_t>('A') * 256, Utf8::collationKey('A'));
    EXPECT_EQ(static_cast<uint32_t>('A') * 256 + 1, Utf8::collationKey('a'));
    EXPECT_EQ(static_cast<uint32_t>('A') * 256 + 9, Utf8::collationKey(0xC4));
    EXPECT_EQ(static_cast<uint32_t>('A') * 256 + 10, Utf8::collationKey(0xE4));
    EXPECT_EQ(static_cast<uint32_t>('C') * 256 + 16, Utf8::collationKey(0xE7));
    EXPECT_EQ(static_cast<uint32_t>('D') * 256 + 61, Utf8::collationKey(0xDE));
    EXPECT_EQ(static_cast<uint32_t>('N') * 256 + 35, Utf8::collationKey(0xD1));
    EXPECT_EQ(static_cast<uint32_t>('O') * 256 + 49, Utf8::collationKey(0xD8));
    EXPECT_EQ(static_cast<uint32_t>('U') * 256 + 58, Utf8::collationKey(0xFC));
    EXPECT_EQ(static_cast<uint32_t>('Y') * 256 + 59, Utf8::collationKey(0xDD));
    EXPECT_EQ(static_cast<uint32_t>('Y') * 256 + 64, Utf8::collationKey(0xFF));
    EXPECT_EQ(static_cast<uint32_t>('S') * 256 + 64, Utf8::collationKey(0xDF));
    // Digits and other characters use groups above the 16-bit code points, so 7 gets 0x10000037
    // and a space 0x20000020. Hiragana 0x3042 is its own group and lands between letters and
    // digits, at 0x304200.
    EXPECT_EQ(0x100000u * 256 + '7', Utf8::collationKey('7'));
    EXPECT_EQ(0x200000u * 256 + 0xD7, Utf8::collationKey(0xD7));
    EXPECT_EQ(0x200000u * 256 + ' ', Utf8::collationKey(' '));
    EXPECT_EQ(0x3042u * 256, Utf8::collationKey(0x3042));

    EXPECT_EQ(1, Utf8::compareCollated("\xC3\x84pfel", "Apfel"));
    EXPECT_EQ(-1, Utf8::compareCollated("Zebra", "1st"));
    EXPECT_EQ(-1, Utf8::compareCollated("apfel", "Bar"));
    EXPECT_EQ(-1, Utf8::compareCollated("Z", "\xE3\x81\x82"));  // other scripts after letters
    EXPECT_EQ(-1, Utf8::compareCollated("\xE3\x81\x82", "0"));  // and before digits
    EXPECT_EQ(-1, Utf8::compareCollated("9", "-"));
    EXPECT_EQ(-1, Utf8::compareCollated("Ab", "Abc"));
    EXPECT_EQ(0, Utf8::compareCollated("same", "same"));
    EXPECT_EQ(-1, Utf8::compareCollated(nullptr, "a"));
    EXPECT_EQ(1, Utf8::compareCollated("a", nullptr));
    EXPECT_EQ(0, Utf8::compareCollated(nullptr, nullptr));
    // The arguments are code points, ranked by their collation keys: as plain numbers Z, 0x5A,
    // would follow 1, 0x31.
    EXPECT_EQ(-1, Utf8::compareKeys('Z', '1'));
    EXPECT_EQ(0, Utf8::compareKeys('x', 'x'));

    // Plain code points put a, 0x61, after Z, 0x5A, and 1, 0x31, before it; collation keys order
    // both pairs the other way.
    EXPECT_EQ(1, Utf8::compareCodePoints("a", "Z"));
    EXPECT_EQ(-1, Utf8::compareCodePoints("1st", "Zebra"));
    EXPECT_EQ(-1, Utf8::compareCodePoints("Apfel", "\xC3\x84pfel"));
}

// Later levels count only when the earlier ones tie. A result of 0 means equal weight, not equal
// bytes: half-width and full-width A compare equal.
TEST(Utf8Test, KanaOrder) {
    const std::string a = "\xE3\x82\xA2";           // U+30A2 A
    const std::string smallA = "\xE3\x82\xA1";      // U+30A1 small A
    const std::string ka = "\xE3\x82\xAB";          // U+30AB KA
    const std::string ga = "\xE3\x82\xAC";          // U+30AC GA
    const std::string ha = "\xE3\x83\x8F";          // U+30CF HA
    const std::string pa = "\xE3\x83\x91";          // U+30D1 PA
    const std::string n = "\xE3\x83\xB3";           // U+30F3 N
    const std::string longMark = "\xE3\x83\xBC";    // U+30FC
    const std::string halfA = "\xEF\xBD\xB1";       // U+FF71
    const std::string halfKa = "\xEF\xBD\xB6";      // U+FF76
    const std::string halfHa = "\xEF\xBE\x8A";      // U+FF8A
    const std::string voiced = "\xEF\xBE\x9E";      // U+FF9E
    const std::string semiVoiced = "\xEF\xBE\x9F";  // U+FF9F
    const std::string halfN = "\xEF\xBE\x9D";       // U+FF9D

    EXPECT_EQ(0, Utf8::compareKana(ka, ka));
    EXPECT_LT(Utf8::compareKana(a, ka), 0);
    EXPECT_LT(Utf8::compareKana(ka, n), 0);
    EXPECT_LT(Utf8::compareKana(ka, ga), 0);
    EXPECT_LT(Utf8::compareKana(smallA, a), 0);  // decided at the last level
    EXPECT_GT(Utf8::compareKana(a, smallA), 0);
    EXPECT_EQ(0, Utf8::compareKana(halfA, a));
    EXPECT_EQ(0, Utf8::compareKana(halfN, n));
    // The half-width voicing marks count from the second level on: a voiced half-width kana
    // sorts after its unvoiced form and, at the first level, with it.
    EXPECT_GT(Utf8::compareKana(halfKa + voiced, ka), 0);
    EXPECT_LT(Utf8::compareKana(halfKa + voiced, ga), 0);
    EXPECT_GT(Utf8::compareKana(halfHa + semiVoiced, halfHa + voiced), 0);
    EXPECT_LT(Utf8::compareKana(halfHa + semiVoiced, pa + a), 0);
    EXPECT_LT(Utf8::compareKana(ka + longMark, ka + a + "x"), 0);  // the mark weighs as A
    EXPECT_EQ(0, Utf8::compareKana(ka + longMark, ka + a));
    EXPECT_LT(Utf8::compareKana(ka, ka + a), 0);
    EXPECT_EQ(sign(Utf8::compareKana("b", "a")), 1);
}

TEST(Utf8Cut, NeverSplitsACharacter) {
    // Characters start at bytes 0, 1, 3, 6 and 10 of 11, and a cut may fall only there or at the
    // end. A limit of 5 lies inside the three-byte character, so 3 bytes are kept.
    const std::string text = "a\xc3\xa4\xe2\x82\xac\xf0\x9f\x98\x80z";  // a, 2, 3 and 4 bytes, z
    const struct {
        size_t limit;
        size_t kept;
    } cases[] = {{0, 0}, {1, 1}, {2, 1}, {3, 3},   {4, 3},   {5, 3},  {6, 6},
                 {7, 6}, {8, 6}, {9, 6}, {10, 10}, {11, 11}, {12, 11}};
    for (const auto& c : cases)
        EXPECT_EQ(c.kept, qel::base::strings::utf8CutLength(text.data(), text.size(), c.limit))
            << c.limit;
    // Not UTF-8: a run of continuation bytes is cut at the limit itself.
    const std::string junk(10, '\x80');
    // There is no lead byte to step back to, so the limit stands instead of the cut shrinking to
    // nothing.
    EXPECT_EQ(5u, qel::base::strings::utf8CutLength(junk.data(), junk.size(), 5));

    // A text that something else cut at a byte count: a character cut short at its end goes.
    for (const auto& c : cases) {
        // The limit 12 exceeds the 11 bytes, so it is clamped before it serves as the length of
        // the text.
        const size_t end = std::min(c.limit, text.size());
        EXPECT_EQ(std::min(c.kept, end), qel::base::strings::utf8CompleteLength(text.data(), end))
            << c.limit;
    }
    EXPECT_EQ(10u, qel::base::strings::utf8CompleteLength(junk.data(), junk.size()));
}

}  // namespace
