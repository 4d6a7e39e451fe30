/*
 * Computes the edit distance row by row, keeping two rows instead of the full table. While byte i
 * of s1 is handled, m_Previous holds the distances from its first i-1 bytes to each prefix of s2,
 * and m_Current receives those for i bytes. Both rows have m_MaxLength + 1 entries, enough because
 * strnlen caps both lengths.
 */
#include "strings/Levenshtein.h"

#include <string.h>

#include <algorithm>

#include <boost/make_shared.hpp>

#include <qel/base/log/LogAssertions.h>

namespace qel::base::strings {

namespace {

// Stays at 255 instead of wrapping to 0, which would make distant texts look equal.
inline uint8_t plusOne(uint8_t value) {
    return value == 255 ? 255 : static_cast<uint8_t>(value + 1);
}

inline uint8_t saturated(size_t value) {
    return static_cast<uint8_t>(std::min<size_t>(value, 255));
}

}  // namespace

ITextMetric::~ITextMetric() = default;

uint8_t ITextMetric::distance(const std::string& a, const std::string& b) {
    return distance(a.c_str(), b.c_str());
}

Levenshtein::Levenshtein(int maxLength)
    : m_MaxLength(static_cast<size_t>(std::max(maxLength, 1))),
      m_Previous(m_MaxLength + 1),
      m_Current(m_MaxLength + 1) {}

boost::shared_ptr<ITextMetric> Levenshtein::create(int maxLength) {
    return boost::make_shared<Levenshtein>(maxLength);
}

uint8_t Levenshtein::distance(const char* s1, const char* s2) {
    QEL_ASSERT(s1);
    QEL_ASSERT(s2);
    if (s1 == nullptr || s2 == nullptr) {
        return 255;  // only reached while another fatal report is already aborting
    }
    // Only the leading bytes up to the maximum length take part.
    const size_t n1 = strnlen(s1, m_MaxLength);
    const size_t n2 = strnlen(s2, m_MaxLength);
    // Reaching j bytes from an empty text takes j insertions.
    for (size_t j = 0; j <= n2; ++j) {
        m_Previous[j] = saturated(j);
    }
    for (size_t i = 1; i <= n1; ++i) {
        m_Current[0] = saturated(i);
        for (size_t j = 1; j <= n2; ++j) {
            const uint8_t substitution =
                s1[i - 1] == s2[j - 1] ? m_Previous[j - 1] : plusOne(m_Previous[j - 1]);
            // The candidates are deletion, insertion and substitution. For "ab" and "b" the rows
            // are 0 1, then 1 1, then 2 1: the matching b takes the diagonal 1 free of charge, so
            // the distance is 1.
            m_Current[j] =
                std::min({plusOne(m_Previous[j]), plusOne(m_Current[j - 1]), substitution});
        }
        m_Previous.swap(m_Current);
    }
    // The last swap left the finished row in m_Previous; with an empty s1 it is still the initial
    // row, giving n2 capped at 255.
    return m_Previous[n2];
}

}  // namespace qel::base::strings
