/*
 * Wraps a recursive pthread mutex: the thread that holds it may lock it again, and must unlock it
 * as often before another thread can have it.
 */
#include <qel/base/os/Mutex.h>

#include <time.h>

namespace qel::base::os {

Mutex::Mutex(const char* name) : m_Name(name ? name : "") {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(&m_Mutex, &attr);
    pthread_mutexattr_destroy(&attr);
}

Mutex::~Mutex() {
    pthread_mutex_destroy(&m_Mutex);
}

void Mutex::lock() {
    pthread_mutex_lock(&m_Mutex);
}

void Mutex::unlock() {
    pthread_mutex_unlock(&m_Mutex);
}

bool Mutex::timedLock(unsigned int milliseconds) {
    struct timespec now;
    if (clock_gettime(CLOCK_REALTIME, &now) != 0) {
        return false;
    }
    struct timespec deadline;
    // pthread_mutex_timedlock takes an absolute CLOCK_REALTIME time. At 10.9 s plus 250 ms, (250 +
    // 900) / 1000 carries 1 into the seconds and 150000000 ns remain: 11.15 s.
    deadline.tv_sec = now.tv_sec + (milliseconds + now.tv_nsec / 1000000) / 1000;
    deadline.tv_nsec = (now.tv_nsec + (milliseconds % 1000) * 1000000L) % 1000000000L;
    return pthread_mutex_timedlock(&m_Mutex, &deadline) == 0;
}

}  // namespace qel::base::os
