/*
 * Checks how configuration values turn their text entries into numbers, booleans, colors and split
 * lists, and how they print and iterate. Most tests build a value with valueOf() and read it by
 * entry index, passing a default that differs from the right answer, so that a silent fallback
 * shows up. Tables of cases print the failing text where the text alone identifies the case.
 */
#include <gtest/gtest.h>

#include <locale.h>

#include <sstream>

#include <boost/make_shared.hpp>

#include <qel/base/config/Value.h>

#include "config/ValueImpl.h"

using namespace qel::base::config;

namespace {

// The entries get indexes in the order given; an empty list gives a value that has an
// implementation but no entries.
Value valueOf(std::initializer_list<const char*> entries) {
    auto impl = boost::make_shared<ValueImpl>();
    for (const char* e : entries)
        impl->append(e);
    return Value(impl);
}

}  // namespace

// The default 7 comes back when no number can be read or the number does not fit the type. For
// example 65535 fits an unsigned short but exceeds the 32767 of a short, so only getShort falls
// back. A negative hex text wraps modulo 2^32: -0x32768 is -206696, which gives 4294760600.
TEST(ValueGetters, IntegersFollowScanfRulesAndFallBackAtTheirLimits) {
    const struct {
        const char* text;
        int i;
        unsigned u;
        unsigned hex;
        unsigned short us;
        short s;
    } cases[] = {
        // text       getInt  getUInt      getHex      getUShort getShort  (defaults 7)
        {"12abc", 12, 12u, 0x12abcu, 12, 12},
        {"  42", 42, 42u, 0x42u, 42, 42},
        {"-1", -1, 4294967295u, 4294967295u, 7, -1},  // "%u" and "%x" take a sign and wrap
        {"0x1F", 0, 0u, 0x1Fu, 0, 0},
        {"65535", 65535, 65535u, 0x65535u, 65535, 7},
        {"65536", 65536, 65536u, 0x65536u, 7, 7},
        {"-32768", -32768, 4294934528u, 4294760600u, 7, -32768},
        {"-32769", -32769, 4294934527u, 4294760599u, 7, 7},
        {"abc", 7, 7u, 0xabcu, 7, 7},
        {"", 7, 7u, 7u, 7, 7},
        {"xyz", 7, 7u, 7u, 7, 7},
    };
    for (const auto& c : cases) {
        const Value v = valueOf({c.text});
        EXPECT_EQ(v.getInt(0, 7), c.i) << c.text;
        EXPECT_EQ(v.getUInt(0, 7), c.u) << c.text;
        // Shares the 32-bit expectation, so "-1" must read as 4294967295 here as well, even where
        // unsigned long has 64 bits.
        EXPECT_EQ(v.getULong(0, 7), c.u) << c.text;
        EXPECT_EQ(v.getHex(0, 7), c.hex) << c.text;
        EXPECT_EQ(v.getUShort(0, 7), c.us) << c.text;
        EXPECT_EQ(v.getShort(0, 7), c.s) << c.text;
    }
}

TEST(ValueGetters, SixtyFourBitForms) {
    // Each entry is the largest value of the 64-bit getter that reads it, so an overflow or a
    // detour through a narrower type would show.
    const Value v = valueOf({"9223372036854775807", "18446744073709551615", "ffffffffffffffff"});
    EXPECT_EQ(v.getInt64(0, 1), 9223372036854775807LL);
    EXPECT_EQ(v.getUInt64(1, 1), 18446744073709551615ULL);
    EXPECT_EQ(v.getHex64(2, 1), 0xffffffffffffffffULL);
    EXPECT_EQ(v.getInt64(3, -5), -5);  // index out of range
}

TEST(ValueGetters, FloatingPointLimitsAndNaN) {
    const Value v =
        valueOf({"1.5", "1e39", "-1e39", "3.4028234663852886e38", "nan", "x", " 2.5kg"});
    EXPECT_DOUBLE_EQ(v.getDouble(0, 0), 1.5);
    // 1e39 is a valid double but lies beyond the float range, so the default is returned instead
    // of infinity.
    EXPECT_FLOAT_EQ(v.getFloat(1, 9.f), 9.f);
    EXPECT_FLOAT_EQ(v.getFloat(2, 9.f), 9.f);
    // This is the largest finite float itself: the limit is inclusive.
    EXPECT_FLOAT_EQ(v.getFloat(3, 9.f), 3.4028234663852886e38f);
    EXPECT_FLOAT_EQ(v.getFloat(4, 9.f), 9.f);
    EXPECT_DOUBLE_EQ(v.getDouble(5, 4.25), 4.25);
    EXPECT_DOUBLE_EQ(v.getDouble(6, 0), 2.5);
}

// Under a decimal comma, a parser that follows the locale would stop at the point and read "0.25"
// as 0. If none of the comma locales is installed, the test still checks that the locale is left
// unchanged.
TEST(ValueGetters, DoubleIgnoresAndKeepsTheProcessLocale) {
    // A locale with a decimal comma, when the machine has one.
    const char* comma = nullptr;
    for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "C.UTF-8"})
        if (setlocale(LC_NUMERIC, name) != nullptr) {
            comma = name;
            break;
        }
    if (comma == nullptr)
        setlocale(LC_NUMERIC, "C");
    // Copied into a string because a later setlocale call may overwrite the buffer it returned.
    const std::string before = setlocale(LC_NUMERIC, nullptr);
    EXPECT_DOUBLE_EQ(valueOf({"0.25"}).getDouble(0, 0), 0.25);
    EXPECT_EQ(before, setlocale(LC_NUMERIC, nullptr));
    // The locale belongs to the whole process, so it is put back for the tests that follow.
    setlocale(LC_NUMERIC, "C");
}

TEST(ValueGetters, BoolWordsNumbersAndDefault) {
    // Except for "maybe", the default is the opposite of the expected result, so returning the
    // default cannot pass for parsing. "maybe" appears with both defaults to show that it is the
    // default that comes back.
    const struct {
        const char* text;
        bool def;
        bool expected;
    } cases[] = {{"Yes", false, true},  {"ON", false, true},    {"true", false, true},
                 {"No", true, false},   {"off", true, false},   {"FALSE", true, false},
                 {"2", false, true},    {"1", false, true},     {"0", true, false},
                 {"maybe", true, true}, {"maybe", false, false}};
    for (const auto& c : cases)
        EXPECT_EQ(valueOf({c.text}).getBool(0, c.def), c.expected) << c.text;
}

// A missing fourth number becomes 255. Too few or too many numbers, one above 255 or a word reject
// the whole entry; no partly read color is returned.
TEST(ValueGetters, ColorFromThreeOrFourNumbers) {
    const Color def(1, 2, 3, 4);
    const struct {
        const char* text;
        Color expected;
    } cases[] = {{"255 128 0", Color(255, 128, 0, 255)},
                 {"  1   2 3   4 ", Color(1, 2, 3, 4)},
                 {"1 2 3 4 5", def},
                 {"1 2", def},
                 {"1 256 3", def},
                 {"1 x 3", def},
                 {"", def}};
    for (const auto& c : cases)
        EXPECT_EQ(valueOf({c.text}).getColor(0, def), c.expected) << c.text;
}

TEST(ValueSplit, SeparatorTrimAndSkipEmpty) {
    const Value v = valueOf({" a , b,,c "});
    // A string as second argument trims the parts, while a bool drops the empty ones. The
    // separator matches as a whole: ", " occurs only once in the text, so the last case gives two
    // parts and keeps ",," inside the second.
    const struct {
        SplitSpec spec;
        std::string expected;
    } cases[] = {{SplitSpec(","), "{\" a \",\" b\",\"\",\"c \"}"},
                 {SplitSpec(",", " "), "{\"a\",\"b\",\"\",\"c\"}"},
                 {SplitSpec(",", true), "{\" a \",\" b\",\"c \"}"},
                 {SplitSpec(",", " ", true), "{\"a\",\"b\",\"c\"}"},
                 {SplitSpec(", "), "{\" a \",\"b,,c \"}"}};
    for (const auto& c : cases)
        EXPECT_EQ(v.split(c.spec, 0).toString(), c.expected);
    EXPECT_EQ(v.split(",", " ", 0).count(), 4u);
    // The value has one entry, so index 1 is out of range and yields an empty value.
    EXPECT_TRUE(v.split(SplitSpec(","), 1).isEmpty());
}

TEST(ValueText, ToStringPrintAndIteration) {
    Value v = valueOf({"a", "b \"q\""});
    // Quotes inside an entry are printed as they are, without escaping.
    EXPECT_EQ(v.toString(), "{\"a\",\"b \"q\"\"}");
    std::ostringstream out;
    v.print(out, "list");
    // The first entry is written with = and the later one with +=, one line for each entry.
    EXPECT_EQ(out.str(), "list=a\nlist+=b \"q\"\n");
    std::vector<std::string> seen(v.begin(), v.end());
    EXPECT_EQ(seen, (std::vector<std::string>{"a", "b \"q\""}));
    EXPECT_EQ(v.get(1).toString(), "{\"b \"q\"\"}");
    EXPECT_TRUE(v.get(2).isEmpty());
    EXPECT_EQ(valueOf({}).toString(), "{}");
}

TEST(ValueText, IterationCacheFollowsAppendedEntries) {
    auto impl = boost::make_shared<ValueImpl>();
    impl->append("a");
    Value v(impl);
    EXPECT_EQ(std::distance(v.begin(), v.end()), 1);
    // The entry is added behind the wrapper's back, after the first iteration has filled the
    // cache; a stale cache would still give a distance of 1.
    impl->append("b");
    EXPECT_EQ(std::distance(v.begin(), v.end()), 2);
}

TEST(ValueWrapper, WithoutImplementationEverythingIsDefault) {
    // Covers both a wrapper with no implementation and one around the empty implementation. They
    // behave alike here and differ only in toString(), checked after the loop.
    for (Value v : {Value(), Value(ValueImpl::empty())}) {
        EXPECT_TRUE(v.isEmpty());
        EXPECT_EQ(v.count(), 0u);
        EXPECT_EQ(v.getInt(0, 5), 5);
        EXPECT_EQ(v.getString(0, "d"), "d");
        EXPECT_EQ(v.getColor(0, Color(9, 9, 9, 9)), Color(9, 9, 9, 9));
        EXPECT_TRUE(v.split(SplitSpec(","), 0).isEmpty());
        EXPECT_TRUE(v.get(0).isEmpty());
        std::ostringstream out;
        v.print(out, "k");
        EXPECT_EQ(out.str(), "");
        EXPECT_EQ(v.begin(), v.end());
    }
    EXPECT_EQ(Value().toString(), "");
    EXPECT_EQ(Value(ValueImpl::empty()).toString(), "{}");
}
