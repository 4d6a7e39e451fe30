#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include <qel/base/basics/Export.h>
#include <qel/base/log/Limiter.h>

namespace qel::base::strings {
class ITextMetric;
}

namespace qel::base::log {

// Passes the first record and then at most one per interval (milliseconds).
class QEL_EXPORT LimitByTime : public Limiter {
public:
    explicit LimitByTime(unsigned int interval);
    bool shouldSuppress(const char* text) override;

private:
    unsigned int m_Interval;
    uint64_t m_Last;
    uint32_t m_Calls;
    uint32_t m_Passed;
};

// Passes records number 1, count, 2·count, 3·count ...
class QEL_EXPORT LimitByCount : public Limiter {
public:
    // A count of 0 is taken as 1.
    explicit LimitByCount(unsigned int count);
    bool shouldSuppress(const char* text) override;

private:
    uint32_t m_Count;
    uint32_t m_Calls;
};

// Passes records number 1, 2, 4, 8, 16 ...
class QEL_EXPORT LimitExponentially : public Limiter {
public:
    LimitExponentially();
    bool shouldSuppress(const char* text) override;

private:
    uint32_t m_Calls;
    uint32_t m_Exponent;
};

// Drops a record that repeats the last passed text.
class QEL_EXPORT LimitSame : public Limiter {
public:
    LimitSame();
    bool shouldSuppress(const char* text) override;

private:
    std::string m_Last;
    uint32_t m_Calls;
    uint32_t m_Passed;
};

// Drops a record whose edit distance to the last passed text is at most the threshold.
class QEL_EXPORT LimitLike : public Limiter {
public:
    explicit LimitLike(unsigned char threshold);
    bool shouldSuppress(const char* text) override;

private:
    std::string m_Last;
    uint32_t m_Calls;
    uint32_t m_Passed;
    uint8_t m_Threshold;
    boost::shared_ptr<strings::ITextMetric> m_TextMetric;
};

// Owns up to three child limiters and asks all of them about every record.
class QEL_EXPORT LimiterContainer : public Limiter {
public:
    explicit LimiterContainer(Limiter* first, Limiter* second = nullptr, Limiter* third = nullptr);
    ~LimiterContainer() override;

protected:
    // Asks every child; true when the combination drops. `all` selects AND, else OR.
    bool decide(const char* text, bool all, const char* word);

    std::vector<Limiter*> m_Children;
};

// Drops a record when any child drops it.
class QEL_EXPORT LimiterORContainer : public LimiterContainer {
public:
    using LimiterContainer::LimiterContainer;
    bool shouldSuppress(const char* text) override;
};

// Drops a record only when every child drops it.
class QEL_EXPORT LimiterANDContainer : public LimiterContainer {
public:
    using LimiterContainer::LimiterContainer;
    bool shouldSuppress(const char* text) override;
};

}  // namespace qel::base::log
