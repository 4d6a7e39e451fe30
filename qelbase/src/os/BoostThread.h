/*
 * Runs one named worker on a boost::thread behind the IThread interface, with members for the
 * thread function and the stop function that start receives.
 */
#pragma once

#include <atomic>
#include <string>

#include <boost/shared_ptr.hpp>
#include <boost/thread/thread.hpp>

#include <qel/base/log/Context.h>
#include <qel/base/os/Mutex.h>

#include "os/IThread.h"

namespace qel::base::os {

// The IThread of the library, on boost.thread.
class BoostThread : public IThread {
public:
    explicit BoostThread(const std::string& name);
    ~BoostThread() override;

    void start(ThreadFunction threadFunction, StopFunction stopFunction) override;
    void stop() override;
    void join() override;
    bool isRunning() override;
    bool isStopRequested() override;
    std::string getName() override;

private:
    void worker();

    log::ContextStandard m_Log;
    ThreadFunction m_ThreadFunction;
    StopFunction m_StopFunction;
    Mutex m_Mutex;
    // Atomic, so that one thread can set it while another reads it without m_Mutex.
    std::atomic<bool> m_StopRequested;
    unsigned long m_NativeThreadId;
    std::string m_Name;
    // Declared last and so destroyed first, while the members above still exist.
    boost::shared_ptr<boost::thread> m_NativeThread;
};

}  // namespace qel::base::os
