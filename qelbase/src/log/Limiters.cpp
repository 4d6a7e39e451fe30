/*
 * Decides for a log record whether to drop it, by elapsed time, call count, repeated or similar
 * text, or a combination of such limiters. shouldSuppress returns true for a drop and works on
 * counters and a last value kept under the limiter's mutex, so asking changes the state and must
 * happen once per record. Along the way the limiters build m_Description, a short text with their
 * figures that description() makes available. The containers own their children, ask them in turn
 * and join their descriptions.
 */
#include <qel/base/log/Limiters.h>

#include <atomic>

#include <boost/format.hpp>

#include <qel/base/log/LogAssertions.h>
#include "log/TestClocks.h"
#include "os/Clock.h"
#include "strings/Levenshtein.h"

namespace qel::base::log {

namespace {

constexpr unsigned int kLikeLengthLimit = 50;

// One clock for all LimitByTime objects; atomic because it can be exchanged while other threads
// are asking limiters.
std::atomic<uint64_t (*)()> s_Clock{&os::clock::monotonicMilliseconds};

// A failing formatter leaves the description empty; the decision stands.
template <typename... Args>
std::string describe(const char* format, const Args&... args) {
    // boost::format throws when the arguments do not match the placeholders, which must not escape
    // into the code that is logging.
    try {
        boost::format f(format);
        (f % ... % args);
        return f.str();
    } catch (const std::exception&) {
        return std::string();
    }
}

}  // namespace

// --- LimitByTime -----------------------------------------------------------------------------

LimitByTime::LimitByTime(unsigned int interval)
    : m_Interval(interval), m_Last(0), m_Calls(0), m_Passed(0) {}

// Null brings back the monotonic clock. The new clock also applies to limiters that already hold a
// time from the old one.
void testclocks::setLimiterClock(uint64_t (*clock)()) {
    s_Clock.store(clock ? clock : &os::clock::monotonicMilliseconds);
}

// The window starts at the last record that passed, and dropped ones do not extend it. With an
// interval of 1000 and calls at 5000, 5400, 5800 and 6000, the first passes, the next two are
// dropped and the last passes with "LimitByTime(1000) 1/4": one passed before it, four calls
// including it.
bool LimitByTime::shouldSuppress(const char*) {
    os::ScopedLock lock(m_Mutex);
    ++m_Calls;
    const uint64_t now = s_Clock.load()();
    if (m_Last != 0 && now - m_Last < m_Interval) {
        m_Suppressed = true;
        return true;
    }
    m_Description.clear();
    if (m_Suppressed) {
        m_Description = describe("LimitByTime(%1%) %2%/%3%", m_Interval, m_Passed, m_Calls);
    }
    m_Suppressed = false;
    // 0 means "no record passed yet"; a clock reading of 0 must not reopen the window.
    m_Last = now != 0 ? now : 1;
    ++m_Passed;
    return false;
}

// --- LimitByCount ----------------------------------------------------------------------------

LimitByCount::LimitByCount(unsigned int count) : m_Count(count == 0 ? 1 : count), m_Calls(0) {}

// Passes the first call and then each one whose number is a multiple of the count: for 3, calls 1,
// 3, 6 and 9. A count of 0 was turned into 1 by the constructor, which keeps the modulo valid and
// lets everything pass.
bool LimitByCount::shouldSuppress(const char*) {
    os::ScopedLock lock(m_Mutex);
    const uint32_t c = m_Calls;
    m_Calls = c + 1;
    bool result = true;
    if (c == 0 || (c + 1) % m_Count == 0) {
        m_Description.clear();
        // m_Suppressed still holds the result of the previous call here, so the text appears only
        // when a drop came directly before.
        if (m_Suppressed)
            m_Description = describe("LimitByCount(%1%)", m_Calls);
        result = false;
    }
    m_Suppressed = result;
    return result;
}

// --- LimitExponentially ----------------------------------------------------------------------

LimitExponentially::LimitExponentially() : m_Calls(0), m_Exponent(0) {}

bool LimitExponentially::shouldSuppress(const char*) {
    os::ScopedLock lock(m_Mutex);
    ++m_Calls;
    // The mask has as many low bits set as records have passed, so the next pass needs a call
    // number divisible by that power of two: calls 1, 2, 4, 8 and 16 pass. From 32 on the shift
    // would be undefined, hence the fixed full mask.
    const uint32_t mask = m_Exponent < 32 ? (uint32_t(1) << m_Exponent) - 1 : 0xFFFFFFFFU;
    const bool drop = (m_Calls & mask) != 0;
    if (drop) {
        m_Suppressed = true;
    } else {
        ++m_Exponent;
    }
    m_Description.clear();
    if (m_Suppressed)
        m_Description = describe("LimitExponentially %1%/%2%", m_Exponent, m_Calls);
    m_Suppressed = false;
    return drop;
}

// --- LimitSame -------------------------------------------------------------------------------

LimitSame::LimitSame() : m_Calls(0), m_Passed(0) {}

// Compares with the last text that passed and remembers no older ones, so A, B, A all pass, while
// A, A, A, B drops two and gives B the text "LimitSame 1/4".
bool LimitSame::shouldSuppress(const char* text) {
    os::ScopedLock lock(m_Mutex);
    ++m_Calls;
    if (m_Last == text) {
        m_Suppressed = true;
        return true;
    }
    m_Description.clear();
    if (m_Suppressed)
        m_Description = describe("LimitSame %1%/%2%", m_Passed, m_Calls);
    m_Suppressed = false;
    m_Last = text;
    ++m_Passed;
    return false;
}

// --- LimitLike -------------------------------------------------------------------------------

LimitLike::LimitLike(unsigned char threshold)
    : m_Calls(0),
      m_Passed(0),
      m_Threshold(threshold),
      m_TextMetric(strings::Levenshtein::create(kLikeLengthLimit)) {
    QEL_ASSERT(m_TextMetric);
}

// Measures against the last text that passed, not the last one seen. Texts that change a little
// each time are therefore dropped only until their distance from that fixed text exceeds the
// threshold.
bool LimitLike::shouldSuppress(const char* text) {
    os::ScopedLock lock(m_Mutex);
    ++m_Calls;
    const unsigned int d = m_TextMetric->distance(m_Last.c_str(), text);
    if (d <= m_Threshold) {
        m_Suppressed = true;
        return true;
    }
    m_Description.clear();
    if (m_Suppressed) {
        m_Description = describe("LimitLike(%1%>%2%) %3%/%4%", d,
                                 static_cast<unsigned int>(m_Threshold), m_Passed, m_Calls);
    }
    m_Suppressed = false;
    m_Last = text;
    ++m_Passed;
    return false;
}

// --- containers ------------------------------------------------------------------------------

LimiterContainer::LimiterContainer(Limiter* first, Limiter* second, Limiter* third) {
    for (Limiter* child : {first, second, third}) {
        if (child)
            m_Children.push_back(child);
    }
}

LimiterContainer::~LimiterContainer() {
    for (Limiter* child : m_Children)
        delete child;
}

bool LimiterContainer::decide(const char* text, bool all, const char* word) {
    os::ScopedLock lock(m_Mutex);
    size_t dropped = 0;
    // No early exit: each child has to see each record, or its counters and times would depend on
    // what its siblings decided.
    for (Limiter* child : m_Children) {
        if (child->shouldSuppress(text))
            ++dropped;
    }
    // Without the check for children, an empty AND container would find 0 of 0 dropped and
    // suppress everything.
    const bool result = all ? (!m_Children.empty() && dropped == m_Children.size()) : dropped > 0;
    if (result) {
        std::string joined;
        for (Limiter* child : m_Children) {
            const std::string part = child->description();
            if (part.empty())
                continue;
            if (!joined.empty()) {
                joined += ' ';
                joined += word;
                joined += ' ';
            }
            joined += part;
        }
        m_Description = joined;
    } else if (!m_Suppressed) {
        // The joined text outlives the first pass after a drop, so that the record that gets
        // through can still show it; the second pass in a row clears it.
        m_Description.clear();
    }
    m_Suppressed = result;
    return result;
}

bool LimiterORContainer::shouldSuppress(const char* text) {
    return decide(text, false, "OR");
}

bool LimiterANDContainer::shouldSuppress(const char* text) {
    return decide(text, true, "AND");
}

}  // namespace qel::base::log
