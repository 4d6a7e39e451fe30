// The limiter of routine reports: a burst per window passes, the rest is left out and counted
// in the next record shown, and a new window opens once the last one is over.
#include <gtest/gtest.h>

#include <stdint.h>

#include <string>
#include <vector>

#include "os/ReportLimiter.h"

namespace {

using qel::base::os::ReportLimiter;

uint64_t g_Now = 0;
uint64_t fakeClock() {
    return g_Now;
}

TEST(ReportLimiter, PassesABurstPerWindowAndCountsWhatItLeftOut) {
    struct Step {
        uint64_t at;
        bool shown;
        std::string description;  // of a record shown
    };
    const struct {
        const char* what;
        unsigned int burst;
        std::vector<Step> steps;
    } cases[] = {
        {"a burst of three, then a new window",
         3,
         {{1000, true, ""},
          {1000, true, ""},
          {1500, true, ""},
          {1999, false, ""},
          {1999, false, ""},
          {2000, true, "2 like it left out"},
          {2000, true, ""}}},
        {"a window opens with the first record after the last one ended",
         1,
         {{0, true, ""},
          {999, false, ""},
          {5000, true, "1 like it left out"},
          {5500, false, ""},
          {5999, false, ""},
          {6000, true, "2 like it left out"}}},
        {"a burst of 0 is taken as 1", 0, {{10, true, ""}, {20, false, ""}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ReportLimiter limiter(c.burst, 1000, &fakeClock);
        unsigned long leftOut = 0;
        for (const Step& step : c.steps) {
            SCOPED_TRACE(step.at);
            g_Now = step.at;
            EXPECT_EQ(limiter.shouldSuppress("report"), !step.shown);
            if (step.shown) {
                EXPECT_EQ(limiter.description(), step.description);
            }
            leftOut += !step.shown;
        }
        EXPECT_EQ(limiter.leftOut(), leftOut);
    }
}

}  // namespace
