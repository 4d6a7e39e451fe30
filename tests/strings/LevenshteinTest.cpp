/*
 * Checks the bounded edit distance on literal pairs. The constructor argument limits how many
 * leading bytes of each text are compared, and the result stops at 255. One object serves many
 * calls, so the tests also look for state carried from one call into the next.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "strings/Levenshtein.h"

using qel::base::strings::ITextMetric;
using qel::base::strings::Levenshtein;

namespace {

TEST(LevenshteinTest, DistanceOverTheLeadingBytes) {
    static const std::string forty(40, 'a');
    struct Case {
        int maxLength;
        const char* a;
        const char* b;
        unsigned distance;
    };
    // With a bound of 3, "fla" becomes "law" by dropping the f and appending a w, hence 2. With a
    // bound of 2, only "ab" is seen on both sides, hence 0.
    const Case cases[] = {
        {16, "flaw", "lawn", 2},
        {3, "flaw", "lawn", 2},  // "fla" against "law"
        {16, "same text", "same text", 0},
        {16, "", "", 0},
        {16, "", "abc", 3},
        {16, "kitten", "sitting", 3},
        {2, "abXXXX", "abYYYY", 0},
        {0, "ab", "xb", 1},  // below 1 counts as 1
        {50, forty.c_str(), "", 40},
    };
    for (const Case& c : cases) {
        Levenshtein metric(c.maxLength);
        EXPECT_EQ(c.distance, metric.distance(c.a, c.b)) << c.a << " / " << c.b;
        EXPECT_EQ(c.distance, metric.distance(c.b, c.a)) << c.b << " / " << c.a;
    }
}

TEST(LevenshteinTest, SaturatesAt255AndReusesItsRows) {
    // The bound of 400 exceeds the 300 bytes used, so the cap of 255 is what limits the result.
    Levenshtein metric(400);
    const std::string longText(300, 'x');
    EXPECT_EQ(255, metric.distance(longText.c_str(), ""));
    EXPECT_EQ(255, metric.distance(longText, std::string(300, 'y')));
    EXPECT_EQ(1, metric.distance("abc", "abd"));  // nothing left over from the long texts
}

TEST(LevenshteinTest, FactoryAndStringFormGoThroughTheInterface) {
    const boost::shared_ptr<ITextMetric> metric = Levenshtein::create(50);
    ASSERT_TRUE(metric);
    EXPECT_EQ(2, metric->distance(std::string("flaw"), std::string("lawn")));
    EXPECT_EQ(1, metric->distance("a", "ab"));
}

TEST(LevenshteinDeathTest, NullTextIsAFatalAssertion) {
    Levenshtein metric(8);
    // The fatal report is echoed on standard output; the death test reads standard error.
    EXPECT_DEATH(
        {
            dup2(2, 1);
            metric.distance(nullptr, "a");
        },
        "expression: s1");
    // The expected expression names the argument, so each null is shown to be caught by its own
    // check.
    EXPECT_DEATH(
        {
            dup2(2, 1);
            metric.distance("a", nullptr);
        },
        "expression: s2");
}

}  // namespace
