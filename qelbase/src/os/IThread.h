#pragma once

#include <string>

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>

namespace qel::base::os {

// A named worker thread that calls its thread function again and again until the function
// returns false or the thread is stopped; stopping may call a stop function first (to wake a
// blocked thread function). Threads are announced in the log under their names, so that the
// thread ids records carry can be read as names.
class IThread {
public:
    using ThreadFunction = boost::function<bool()>;
    using StopFunction = boost::function<void()>;

    // A thread not yet started; `name` names its log context and its entry in the name table.
    static boost::shared_ptr<IThread> create(const std::string& name);

    // The process-wide table from native thread id (pthread_t) to name. Setting a name
    // announces it as an "NThreadName.ThreadName" record at DEBUG.
    static void setThreadName(unsigned long threadId, const std::string& name);
    static bool getThreadName(unsigned long threadId, std::string& name);
    static void removeThreadName(unsigned long threadId);

    // A thread that ran must have been joined (stop or join) before it is started again.
    virtual void start(ThreadFunction threadFunction, StopFunction stopFunction) = 0;
    // Sets the stop flag, calls the stop function and joins; nothing for a thread not running.
    virtual void stop() = 0;
    // Waits for the worker to end by itself.
    virtual void join() = 0;
    // True once started (also after the worker ended, until the thread object is released).
    virtual bool isRunning() = 0;
    virtual bool isStopRequested() = 0;
    virtual std::string getName() = 0;
    virtual ~IThread();
};

}  // namespace qel::base::os
