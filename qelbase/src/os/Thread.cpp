#include <unistd.h>

#include <exception>
#include <map>

#include <boost/make_shared.hpp>

#include <qel/base/log/LogAssertions.h>
#include <qel/base/os/ThreadName.pb.h>

#include "log/ClassContext.h"
#include "os/BoostThread.h"

namespace qel::base::os {

namespace {

constexpr unsigned int kRetryPauseUs = 1000000;

// The thread-name table, created on first use and never destroyed, so threads still running
// while the process exits find it intact. It is switched off (lookups find nothing, changes are
// ignored) once the process's static objects are being destroyed; until then it is on, with
// nothing to construct at load.
struct ThreadNameTable {
    Mutex mutex{"ThreadNames"};
    std::map<unsigned long, std::string> names;
};

std::atomic<bool> s_ThreadNamesAlive{true};

// The table is built on the first call, so code that runs during the static initialisation of
// other files finds it constructed, whatever the order.
ThreadNameTable& threadNames() {
    static ThreadNameTable* const table = new ThreadNameTable;
    return *table;
}

struct ThreadNameTableLifetime {
    ~ThreadNameTableLifetime() { s_ThreadNamesAlive.store(false); }
} s_ThreadNameTableLifetime;

// Runs a user function; an exception is logged as ERROR with `what`, followed by a pause that
// bounds the rate of a function that keeps failing.
template <typename F>
bool guarded(log::Context& log, const char* what, F&& f, bool& result) {
    // The return value tells whether f completed; f's own answer goes to result, which stays
    // untouched after an exception.
    try {
        result = f();
        return true;
    } catch (const std::exception& e) {
        log.error("%s: %s", what, e.what());
    } catch (...) {
        log.error("%s: unknown exception", what);
    }
    ::usleep(kRetryPauseUs);
    return false;
}

}  // namespace

IThread::~IThread() = default;

boost::shared_ptr<IThread> IThread::create(const std::string& name) {
    return boost::make_shared<BoostThread>(name);
}

void IThread::setThreadName(unsigned long threadId, const std::string& name) {
    if (!s_ThreadNamesAlive.load())
        return;
    ThreadNameTable& table = threadNames();
    ScopedLock lock(table.mutex);
    table.names[threadId] = name;
    log::Context& log = log::classContext<IThread>();
    if (log.isDebug()) {
        NThreadName::ThreadName announcement;
        announcement.set_pid(static_cast<uint32_t>(::getpid()));
        announcement.set_tid(static_cast<uint32_t>(threadId));
        announcement.set_name(name);
        log.debug(announcement);
    }
}

bool IThread::getThreadName(unsigned long threadId, std::string& name) {
    name.clear();
    if (!s_ThreadNamesAlive.load())
        return false;
    ThreadNameTable& table = threadNames();
    ScopedLock lock(table.mutex);
    auto it = table.names.find(threadId);
    if (it == table.names.end())
        return false;
    name = it->second;
    return true;
}

void IThread::removeThreadName(unsigned long threadId) {
    if (!s_ThreadNamesAlive.load())
        return;
    ThreadNameTable& table = threadNames();
    ScopedLock lock(table.mutex);
    table.names.erase(threadId);
}

BoostThread::BoostThread(const std::string& name)
    : m_Log(typeid(BoostThread*), name.c_str()),
      m_Mutex("BoostThread"),
      m_StopRequested(false),
      m_NativeThreadId(0),
      m_Name(name) {}

BoostThread::~BoostThread() {
    // The worker uses this object's members and has to be joined before they go.
    stop();
    m_NativeThread.reset();
}

void BoostThread::start(ThreadFunction threadFunction, StopFunction stopFunction) {
    ScopedLock lock(m_Mutex);
    // A restart is allowed once the former thread was joined, which leaves it no longer joinable.
    QEL_ASSERT(m_NativeThread == 0 || m_NativeThread->joinable() == false);
    const bool func = !threadFunction.empty();
    QEL_ASSERT(func);
    m_Log.debug("start()");
    // After an earlier stop() the flag is still true, and worker() would leave without calling the
    // function once.
    m_StopRequested.store(false);
    m_ThreadFunction = std::move(threadFunction);
    m_StopFunction = std::move(stopFunction);
    m_NativeThread = boost::make_shared<boost::thread>(&BoostThread::worker, this);
    // Kept in a member because stop() needs the handle after the join, when the thread object no
    // longer provides it.
    m_NativeThreadId = static_cast<unsigned long>(m_NativeThread->native_handle());
    IThread::setThreadName(m_NativeThreadId, m_Name);
}

void BoostThread::worker() {
    // start() holds the mutex until the thread's name is in the table and announced: the
    // worker's own first record then already has a name.
    { ScopedLock started(m_Mutex); }
    m_Log.debug("worker()");
    while (!isStopRequested()) {
        if (m_ThreadFunction.empty())
            break;
        bool again = false;
        // Only a completed call that returned false ends the loop here. After an exception again
        // is false too, but guarded() returns false, so the function is retried unless a stop was
        // requested.
        if (guarded(m_Log, "m_ThreadFunction()", m_ThreadFunction, again) && !again)
            break;
    }
    m_Log.debug("worker() ends");
}

void BoostThread::stop() {
    if (!m_NativeThread || !m_NativeThread->joinable())
        return;
    {
        ScopedLock lock(m_Mutex);
        m_Log.debug("stop()");
        // Set before the stop function runs: a thread function woken by it must find the request
        // on returning to the loop, or it could be called again and block with nobody left to wake
        // it.
        m_StopRequested.store(true);
        if (!m_StopFunction.empty()) {
            bool unused = false;
            guarded(
                m_Log, "m_StopFunction()",
                [this] {
                    m_StopFunction();
                    return true;
                },
                unused);
        }
    }
    // Joined without m_Mutex, which worker() takes as its first step: a stop() right after start()
    // would otherwise wait for a thread that waits for the lock.
    m_NativeThread->join();
    IThread::removeThreadName(m_NativeThreadId);
}

void BoostThread::join() {
    // Requests no stop, so the wait lasts until the worker's loop ends by itself or through a
    // request from elsewhere.
    m_Log.debug("join()");
    if (m_NativeThread)
        m_NativeThread->join();
}

bool BoostThread::isRunning() {
    return m_NativeThread != nullptr;
}

bool BoostThread::isStopRequested() {
    return m_StopRequested.load();
}

std::string BoostThread::getName() {
    return m_Name;
}

}  // namespace qel::base::os
