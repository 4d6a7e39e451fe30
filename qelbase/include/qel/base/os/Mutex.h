#pragma once

#include <pthread.h>

#include <string>

#include <qel/base/basics/Export.h>
#include <qel/base/basics/NoCopy.h>

namespace qel::base::os {

// A recursive POSIX mutex. The name only identifies it (diagnostics).
class QEL_EXPORT Mutex : private basics::NoCopy {
public:
    explicit Mutex(const char* name = "");
    ~Mutex();

    void lock();
    void unlock();
    // Waits at most `milliseconds` for the mutex; false when it could not be had by then, or
    // at once when the real-time clock cannot be read.
    bool timedLock(unsigned int milliseconds);

    const std::string& name() const { return m_Name; }

private:
    // The library's fork handling hands a mutex to the thread of a forked child.
    friend class ForkGuards;

    pthread_mutex_t m_Mutex;
    std::string m_Name;
};

// Holds a Mutex for the life of a scope.
class ScopedLock : private basics::NoCopy {
public:
    explicit ScopedLock(Mutex& mutex) : m_Mutex(mutex) { m_Mutex.lock(); }
    ~ScopedLock() { m_Mutex.unlock(); }

private:
    Mutex& m_Mutex;
};

}  // namespace qel::base::os
