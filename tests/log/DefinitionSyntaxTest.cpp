// Context definitions as an application writes them, through the shared library: the pattern
// is a Perl-style regular expression that must match the whole context name. The rows use
// what Perl syntax has and simpler dialects (ECMAScript, POSIX) lack or read otherwise, so a
// change of the matcher, or of how the library is linked with it, shows here. (A definition
// line is "PATTERN = MASK", so its pattern holds no '='.)
#include <gtest/gtest.h>

#include <string>

#include <qel/base/log/Context.h>
#include <qel/base/log/Logger.h>

using qel::base::log::ContextStandard;
using qel::base::log::Logger;

namespace {

void discard(const char*, size_t) {}

struct Row {
    const char* pattern;
    const char* name;
    bool matches;
};

const Row kRows[] = {
    {"Radio", "Radio::Tuner", false},  // the whole name, not a part of it
    {"Radio.*", "Radio::Tuner", true},
    {"radio::tuner", "Radio::Tuner", false},
    {"(?i)radio::tuner", "Radio::Tuner", true},  // inline modifier
    {"\\w+::Tuner", "Radio::Tuner", true},
    {"Radio::\\d{2,3}", "Radio::42", true},
    {"Radio::\\d{2,3}", "Radio::4", false},
    {"(?:Navi|Map)::View", "Map::View", true},
    {"Radio(?!::Map)::.*", "Radio::Tuner", true},  // look-ahead
    {"Radio(?!::Map)::.*", "Radio::Map", false},
    {"R(?<!X)adio::.*", "Radio::Tuner", true},  // look-behind
    {"\\QNavi.Map\\E", "Navi.Map", true},       // quoted text
    {"\\QNavi.Map\\E", "NaviXMap", false},
    {"(?>Map)::.*", "Map::View", true},  // atomic group
    {"a++a", "aaa", false},              // possessive repeat gives nothing back
    {"a+a", "aaa", true},
    {"[[:upper:]][[:alpha:]]*", "Radio", true},
    {"\\ARadio\\z", "Radio", true},
    {"(?<word>Map)::\\k<word>", "Map::Map", true},  // named group and its back-reference
};

TEST(DefinitionSyntax, PatternsArePerlRegularExpressionsOverTheWholeName) {
    ASSERT_TRUE(
        Logger::create("DEFS", "definitions", "ECU1", nullptr, 0x400, 1024, 100, true, false));
    ASSERT_TRUE(Logger::startCallback(&discard));
    Logger::finishInit();
    for (const Row& row : kRows) {
        // The definition's mask enables VERBOSE, which the default mask has not.
        ASSERT_TRUE(ContextStandard::loadDefinitions(std::string(row.pattern) + " = 0x1F"))
            << row.pattern;
        ContextStandard context(row.name, 0xD0F, nullptr);
        EXPECT_EQ(context.isVerbose(), row.matches) << row.pattern << " against " << row.name;
    }
    ContextStandard::loadDefinitions("");
    Logger::reset(false);
}

}  // namespace
