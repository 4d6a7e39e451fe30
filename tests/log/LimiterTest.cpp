/*
 * Checks which calls each log limiter lets through and what its description says afterwards. The
 * tests feed texts to shouldSuppress() through run(), which keeps the numbers of the passed calls
 * and the description read right after each pass. Limiters carry state from call to call, so each
 * test builds its own and the order of calls is part of the expectation. The time limiter reads a
 * replaceable clock, which its test points at s_Millis.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <qel/base/log/Limiters.h>
#include "log/TestClocks.h"

using namespace qel::base::log;

namespace {

struct Outcome {
    std::vector<int> passed;                // 1-based call numbers that passed
    std::vector<std::string> descriptions;  // description of each passed call
};

// The limiter is not reset, so a test can go on where run() stopped, as the exponential test does
// with call 10.
Outcome run(Limiter& limiter, const std::vector<std::string>& texts) {
    Outcome outcome;
    for (size_t i = 0; i < texts.size(); ++i) {
        if (!limiter.shouldSuppress(texts[i].c_str())) {
            outcome.passed.push_back(static_cast<int>(i + 1));
            outcome.descriptions.push_back(limiter.description());
        }
    }
    return outcome;
}

std::vector<std::string> repeat(const std::string& text, int n) {
    return std::vector<std::string>(static_cast<size_t>(n), text);
}

uint64_t s_Millis = 0;
uint64_t fakeMillis() {
    return s_Millis;
}

}  // namespace

TEST(Limiters, CountPassesEveryNthAndReportsTheCalls) {
    LimitByCount limiter(3);
    const Outcome outcome = run(limiter, repeat("x", 7));
    // The first call passes as well as the multiples 3 and 6. The number in the description is 3
    // at call 3 and 6 at call 6, so it is not simply the constructor argument.
    EXPECT_EQ(outcome.passed, (std::vector<int>{1, 3, 6}));
    EXPECT_EQ(outcome.descriptions,
              (std::vector<std::string>{"", "LimitByCount(3)", "LimitByCount(6)"}));
}

TEST(Limiters, CountOfZeroBehavesAsOne) {
    LimitByCount limiter(0);
    EXPECT_EQ(run(limiter, repeat("x", 4)).passed, (std::vector<int>{1, 2, 3, 4}));
}

TEST(Limiters, ExponentialPassesPowersOfTwo) {
    LimitExponentially limiter;
    const Outcome outcome = run(limiter, repeat("x", 9));
    EXPECT_EQ(outcome.passed, (std::vector<int>{1, 2, 4, 8}));
    for (const std::string& d : outcome.descriptions)
        EXPECT_EQ(d, "");
    limiter.shouldSuppress("x");  // call 10 is dropped and describes itself
    EXPECT_EQ(limiter.description(), "LimitExponentially 4/10");
}

TEST(Limiters, SameDropsRepeatsOfTheLastPassedText) {
    LimitSame limiter;
    const Outcome outcome = run(limiter, {"a", "a", "a", "b"});
    EXPECT_EQ(outcome.passed, (std::vector<int>{1, 4}));
    // The counts are the passes before this call over the calls including it: one pass, fourth
    // call.
    EXPECT_EQ(outcome.descriptions, (std::vector<std::string>{"", "LimitSame 1/4"}));
    LimitSame fresh;
    EXPECT_TRUE(fresh.shouldSuppress(""));  // equals the initial empty last text
}

TEST(Limiters, LikeDropsTextsWithinTheThreshold) {
    LimitLike limiter(3);
    const Outcome outcome = run(limiter, {"ab", "hello world", "hello worle", "goodbye world"});
    // "ab" is only 2 away from the initial empty text and is dropped; "hello world" is 11 away and
    // passes. "hello worle" differs from that in one character.
    EXPECT_EQ(outcome.passed, (std::vector<int>{2, 4}));
    EXPECT_EQ(outcome.descriptions[0], "LimitLike(11>3) 0/2");
    EXPECT_EQ(outcome.descriptions[1].rfind("LimitLike(", 0), 0U);
    EXPECT_NE(outcome.descriptions[1].find(">3) 1/4"), std::string::npos);
}

TEST(Limiters, TimePassesOnePerInterval) {
    qel::base::log::testclocks::setLimiterClock(&fakeMillis);
    s_Millis = 10000;
    LimitByTime limiter(1000);
    int passed = 0;
    // The calls fall at 10050 to 10500, all within 1000 of the first, which is the one that
    // passes.
    for (int i = 0; i < 10; ++i) {
        s_Millis += 50;
        if (!limiter.shouldSuppress("burst"))
            ++passed;
    }
    EXPECT_EQ(passed, 1);
    s_Millis = 10050 + 1500;
    EXPECT_FALSE(limiter.shouldSuppress("later"));
    EXPECT_EQ(limiter.description(), "LimitByTime(1000) 1/11");
    // The clock setting outlives the test, so later limiters must not be left reading s_Millis.
    qel::base::log::testclocks::setLimiterClock(nullptr);
}

TEST(Limiters, AndContainerDropsOnlyWhenEveryChildDrops) {
    LimiterANDContainer limiter(new LimitSame(), new LimitExponentially());
    // Same text every time: only power-of-two calls pass.
    EXPECT_EQ(run(limiter, repeat("x", 9)).passed, (std::vector<int>{1, 2, 4, 8}));
    // A new text passes although it is not a power-of-two call.
    EXPECT_FALSE(limiter.shouldSuppress("y"));
}

TEST(Limiters, ContainerJoinsChildDescriptionsAtTheDropAndCarriesThemToTheNextPass) {
    LimiterORContainer limiter(new LimitSame(), new LimitExponentially());
    EXPECT_FALSE(limiter.shouldSuppress("a"));  // call 1 passes both
    EXPECT_TRUE(limiter.shouldSuppress("a"));   // same text; neither child describes anything
    EXPECT_EQ(limiter.description(), "");
    EXPECT_TRUE(limiter.shouldSuppress("b"));  // call 3 is not a power of two
    // Each child counts its own passes: LimitExponentially passed calls 1 and 2, although the
    // container dropped call 2.
    EXPECT_EQ(limiter.description(), "LimitSame 1/3 OR LimitExponentially 2/3");
    EXPECT_FALSE(limiter.shouldSuppress("c"));  // call 4: both pass, the drop's summary stays
    EXPECT_EQ(limiter.description(), "LimitSame 1/3 OR LimitExponentially 2/3");
    EXPECT_TRUE(limiter.shouldSuppress("d"));
    // LimitSame passes "d" with no drop since its last pass, so it adds nothing to the joined
    // text.
    EXPECT_EQ(limiter.description(), "LimitExponentially 3/5");
}
