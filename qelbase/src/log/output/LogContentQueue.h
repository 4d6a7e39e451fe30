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
// may be destroyed. A stream that is no longer attached may still hear of a connection on its
// adapter's worker; what it asks of the queue then (connected, drainInto) does nothing.
//
// A connection's report ("Queue saved:%u lost:%u") counts exactly what follows it: the pieces
// kept when it was made, none of which is displaced until they are sent, and every piece lost
// since the previous report. Pieces that arrive while the report is written wait behind them,
// up to as many again as the queue holds, so that none is lost between the kept pieces and the
// ones written after the connection.
//
// In the child of fork(), a queue whose mutex a thread of the parent held at the fork (that
// thread does not exist in the child, and the queue may be half changed) is left alone for good:
// the child's pieces are counted as lost and nothing waits for the mutex.
class LogContentQueue : public ILogStream {
public:
    static boost::shared_ptr<LogContentQueue> create(unsigned int capacity);
    ~LogContentQueue() override;

    bool isConnected() override { return true; }
    void write(const char* data, size_t length) override;
    unsigned int queueSize() override;
    // The report and drain of a connection of the attached stream (connected below).
    void onConnected() override;
    // Straight to the attached stream, if any.
    void send(const char* data, size_t length) override;
    // Sends every queued piece, oldest first, and resets the lost count. Needs a stream.
    virtual void drain();

    // A connection of `stream`, on the thread that reports it: logs "Queue saved:%u lost:%u"
    // with the pieces kept and lost until now, then sends the kept pieces into `stream`. The
    // report goes first when `stream` counts as connected for this thread. Nothing when
    // `stream` is not the attached stream.
    void connected(ILogStream* stream);
    // Sends what is kept into `stream` if it is the attached one; false otherwise.
    bool drainInto(ILogStream* stream);

    // Attaches a stream, or detaches with null. Pieces kept while no stream was attached are
    // handed to a stream that is connected when it attaches.
    void setLogStream(ILogStream* stream);
    // Detaches `stream` if it is the attached one (a stream replaced by a newer one keeps the
    // newer one attached when it is destroyed).
    void detachLogStream(ILogStream* stream);

    // Pieces dropped since the last report.
    unsigned int lost();
    // Pieces dropped since the queue was made, with what streams that are gone did not deliver.
    unsigned int lostTotal();
    // Adds what a stream that is gone did not deliver.
    void countLost(unsigned int count);

    // True while the calling thread is inside a call that a queue makes into its stream with the
    // queue's mutex held. A stream must not log from there: the record path may take
    // "LogMutex", which is always taken before a queue's mutex.
    static bool callingUnderMutex();

private:
    friend struct QueueRegistry;

    explicit LogContentQueue(unsigned int capacity);

    // The way of a piece when the direct one is closed; under the mutex.
    void writeLocked(const char* data, size_t length);
    // Keeps a copy of the piece, dropping the oldest when full. With the mutex held.
    void keep(const char* data, size_t length);
    void countDropped();
    // Replaces the attached stream (only if `expected` is attached, when asked) and waits until
    // no thread is inside the previous one.
    void replaceLogStream(ILogStream* expected, ILogStream* stream, bool onlyIfAttached);
    // With the mutex held: sends the kept pieces to the attached stream.
    void sendKept();
    // With the mutex held: the connection report of the attached stream is over.
    void endReport();

    // The attached stream; written under the mutex.
    ILogStream* m_LogStream;
    // The attached stream while it may be called without the mutex and no piece waits; null
    // otherwise. Read inside a read section.
    std::atomic<ILogStream*> m_Direct{nullptr};
    std::deque<std::string> m_Pieces;
    unsigned int m_Capacity;
    unsigned int m_Lost;
    unsigned int m_LostTotal = 0;
    // The oldest pieces that a connection report under way has counted; they are not displaced,
    // and the queue takes up to m_Capacity pieces more behind them until they are sent.
    size_t m_Reported = 0;
    os::Mutex m_Mutex;
    // Set in a child of fork() when a thread of the parent held the mutex; from then on nothing
    // takes it.
    std::atomic<bool> m_Orphaned{false};
    std::atomic<unsigned int> m_LostOrphaned{0};
};

}  // namespace qel::base::log
