/*
 * Holds the suppression flag, mutex and description of a limiter, copying the description under
 * lock.
 */
#include <qel/base/log/Limiter.h>

namespace qel::base::log {

Limiter::Limiter() : m_Suppressed(false), m_Mutex("Limiter") {}

Limiter::~Limiter() = default;

std::string Limiter::description() const {
    os::ScopedLock lock(m_Mutex);
    return m_Description;
}

}  // namespace qel::base::log
