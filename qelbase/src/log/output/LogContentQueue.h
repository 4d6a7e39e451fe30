#pragma once

#include <atomic>
#include <deque>
#include <string>

#include <boost/shared_ptr.hpp>

#include <qel/base/log/ILogStream.h>
#include <qel/base/os/Mutex.h>

namespace qel::base::log {

// Sits between the stream logger and the log stream: passes every content piece straight to the
// attached stream while that is connected, and otherwise keeps up to `capacity` of the newest
// pieces until the stream reports a connection.
//
// A stream that guards its own writes (LogStream::serialisesOwnWrites) is called without any
// lock of the queue: a record costs the queue two loads and a read section (os/ReadSection.h),
// and records of several threads reach the stream at once. Every other stream, and every stream
// while pieces wait, is called under the queue's mutex, so its writes are serialised and keep
// their order behind the waiting pieces.
//
// Attaching or detaching a stream waits until no thread is inside the previous one any more:
// once setLogStream or detachLogStream returns, the previous stream is never called again and
// may be destroyed.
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

    // Attaches a stream, or detaches with null. Pieces kept while no stream was attached are
    // handed to a stream that is connected when it attaches.
    void setLogStream(ILogStream* stream);
    // Detaches `stream` if it is the attached one (a stream replaced by a newer one keeps the
    // newer one attached when it is destroyed).
    void detachLogStream(ILogStream* stream);

    // Pieces dropped since the last drain.
    unsigned int lost();
    // Pieces dropped since the queue was made.
    unsigned int lostTotal();

    // True while the calling thread is inside a call that a queue makes into its stream with the
    // queue's mutex held. A stream must not log from there: the record path may take
    // "LogMutex", which is always taken before a queue's mutex.
    static bool callingUnderMutex();

private:
    explicit LogContentQueue(unsigned int capacity);

    // The way of a piece when the direct one is closed; under the mutex.
    void writeLocked(const char* data, size_t length);
    // Keeps a copy of the piece, dropping the oldest when full. With the mutex held.
    void keep(const char* data, size_t length);
    // Replaces the attached stream (only if `expected` is attached, when asked) and waits until
    // no thread is inside the previous one.
    void replaceLogStream(ILogStream* expected, ILogStream* stream, bool onlyIfAttached);
    // With the mutex held: sends the kept pieces to a connected stream and opens the direct way
    // when the stream allows it.
    void handOverKept();

    // The attached stream; written under the mutex.
    ILogStream* m_LogStream;
    // The attached stream while it may be called without the mutex and no piece waits; null
    // otherwise. Read inside a read section.
    std::atomic<ILogStream*> m_Direct{nullptr};
    std::deque<std::string> m_Pieces;
    unsigned int m_Capacity;
    unsigned int m_Lost;
    unsigned int m_LostTotal = 0;
    os::Mutex m_Mutex;
};

}  // namespace qel::base::log
