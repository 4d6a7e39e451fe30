#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include <qel/base/basics/Export.h>

namespace qel::base::strings {

// Distance between two texts, at most 255.
class QEL_EXPORT ITextMetric {
public:
    virtual ~ITextMetric();
    // Forwards to the pointer form.
    virtual uint8_t distance(const std::string& a, const std::string& b);
    virtual uint8_t distance(const char* a, const char* b) = 0;
};

// Edit distance (insert, delete, substitute: 1 each) over at most the first maxLength bytes of
// each text, saturating at 255. The two work rows are allocated once, so one object must not be
// used by two threads at once.
class QEL_EXPORT Levenshtein : public ITextMetric {
public:
    // A maxLength below 1 is taken as 1.
    explicit Levenshtein(int maxLength);
    static boost::shared_ptr<ITextMetric> create(int maxLength);

    using ITextMetric::distance;
    // Null texts are a fatal assertion.
    uint8_t distance(const char* s1, const char* s2) override;

private:
    size_t m_MaxLength;
    std::vector<uint8_t> m_Previous;
    std::vector<uint8_t> m_Current;
};

}  // namespace qel::base::strings
