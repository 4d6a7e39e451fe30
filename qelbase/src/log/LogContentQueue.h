#pragma once

#include <deque>
#include <string>

#include <boost/shared_ptr.hpp>

#include <qel/base/log/ILogStream.h>
#include <qel/base/os/Mutex.h>

namespace qel::base::log {

// Sits between the stream logger and the log stream: passes every content piece straight to the
// attached stream while that is connected, and otherwise keeps up to `capacity` of the newest
// pieces until the stream reports a connection. All calls into the stream happen under the
// queue's mutex, so the writes of one logger are serialised.
class LogContentQueue : public ILogStream {
public:
    static boost::shared_ptr<LogContentQueue> create(unsigned int capacity);
    ~LogContentQueue() override;

    bool isConnected() override { return true; }
    void write(const char* data, size_t length) override;
    unsigned int queueSize() override;
    // Reports "Queue saved:%u lost:%u" at DEBUG, then drains under the mutex.
    void onConnected() override;
    // Straight to the attached stream, if any.
    void send(const char* data, size_t length) override;
    // Sends every queued piece, oldest first, and resets the lost count. Needs a stream.
    virtual void drain();

    // Attaches a stream, or detaches with null.
    void setLogStream(ILogStream* stream);
    // Detaches `stream` if it is the attached one (a stream replaced by a newer one keeps the
    // newer one attached when it is destroyed).
    void detachLogStream(ILogStream* stream);

    // Pieces dropped since the last drain.
    unsigned int lost();

private:
    explicit LogContentQueue(unsigned int capacity);

    ILogStream* m_LogStream;
    std::deque<std::string> m_Pieces;
    unsigned int m_Capacity;
    unsigned int m_Lost;
    os::Mutex m_Mutex;
};

}  // namespace qel::base::log
