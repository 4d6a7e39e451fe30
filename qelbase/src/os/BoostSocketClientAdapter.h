#pragma once

#include <stddef.h>

#include <stdint.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <typeinfo>
#include <vector>

#include <boost/asio/io_service.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/system/error_code.hpp>

#include <qel/base/log/Context.h>
#include <qel/base/os/Mutex.h>

#include "os/BatchWake.h"
#include "os/ForkedChild.h"
#include "os/IThread.h"
#include "os/MessageChunks.h"
#include "os/SocketClientAdapter.h"

namespace qel::base::os {

// The SocketClientAdapter of the library, on boost.asio. The worker thread owns the socket: it
// resolves, connects, reads and writes, all inside the event loop, so that stopping the loop
// ends any wait at once. Callers only hand writes to the loop (`send`) and ask for the state.
//
// Every message accepted on a connection is remembered by its size until the peer has
// acknowledged its last byte (the kernel's count of acknowledged bytes, read on the worker after
// each write and, while none is written, after waits that grow while none come), so that a lost
// connection counts exactly the messages that did not arrive.
class BoostSocketClientAdapter : public SocketClientAdapter {
public:
    // Creates the event loop and its descriptors (no socket yet); throws a system error when
    // they cannot be had.
    BoostSocketClientAdapter(const std::type_info& ownerType, const std::string& host,
                             unsigned short port, int maxPendingWrites);
    ~BoostSocketClientAdapter() override;

    void start() override;
    void stop() override;
    void setClient(SocketClient* client) override;
    bool isConnected() override;
    bool send(const char* data, size_t length) override;
    unsigned int pendingWrites() override;
    unsigned long droppedWrites() override;
    void finish(std::chrono::milliseconds bound) override;

private:
    struct Completion;

    // The sizes of the messages a connection accepted and the peer has not acknowledged yet,
    // oldest first. It grows when full and never shrinks, so a connection in steady state costs
    // no allocation.
    class Unacknowledged {
    public:
        // Throws std::bad_alloc when it cannot grow.
        void push(uint32_t size);
        uint32_t front() const { return m_Sizes[m_Head]; }
        void pop();
        void dropNewest();
        size_t size() const { return m_Count; }
        void clear();

    private:
        std::vector<uint32_t> m_Sizes;
        size_t m_Head = 0;
        size_t m_Count = 0;
    };

    // The thread function: connection attempts until the stop flag is seen.
    bool connectionLoop(IThread& worker);
    // Runs the event loop until `done` is set or the worker is stopped; true when done.
    bool runUntil(IThread& worker, const bool& done);
    boost::system::error_code resolve(IThread& worker, boost::asio::ip::tcp::resolver& resolver,
                                      std::vector<boost::asio::ip::tcp::endpoint>& endpoints);
    boost::system::error_code connect(IThread& worker,
                                      const boost::asio::ip::tcp::endpoint& endpoint);
    void serveConnection(IThread& worker);
    // Counts what the connection accepted and its peer did not acknowledge as dropped; true when
    // there was any.
    bool endConnection();
    void closeSocket();
    // On the worker: the bytes of this connection the peer has acknowledged so far.
    uint64_t acknowledged();
    // With m_WriteState: forgets the messages wholly within `bytes` acknowledged bytes.
    void forgetAcknowledged(uint64_t bytes);
    // On the worker while a connection is being finished: ends it once everything is
    // acknowledged or the time is up, and looks again a tick later otherwise.
    void checkFinished();
    void signalFinished();
    // On the worker while nothing is written: looks again later for acknowledgements, so that
    // pendingWrites() comes down without a new write.
    void awaitAcknowledgements();
    void pause(IThread& worker);
    // On a caller's thread while the bound is reached: waits until a write completes, the
    // connection ends or the adapter is finished, at most until `deadline`; false when the time
    // ran out.
    bool waitForRoom(std::chrono::steady_clock::time_point deadline);
    // With m_WriteState: changes m_PendingWrites, which only holders of that lock change.
    void addPendingWrites(int change);
    // After the pending count fell or sending stopped: wakes the callers waiting for room, if
    // any (no system call otherwise).
    void wakeWaiters();

    void startRead(unsigned int generation);
    void onRead(unsigned int generation, const boost::system::error_code& error, size_t count);
    // A round of m_Wake on the worker: starts a write of the waiting messages unless one is in
    // progress, and returns the bytes handed over since the last round; a quiet round looks for
    // acknowledgements.
    size_t flushRound();
    bool hasUnseenMessages();
    // With m_WriteState, on the worker: takes the oldest waiting messages for a write; empty
    // when there are none or no connection.
    boost::shared_ptr<MessageChunks::Batch> takeBatch();
    void writeBatch(const boost::shared_ptr<MessageChunks::Batch>& batch, unsigned int messages);
    void onWritten(unsigned int generation, const boost::shared_ptr<MessageChunks::Batch>& batch,
                   unsigned int messages, const boost::system::error_code& error, size_t bytes);

    std::atomic<SocketClient*> m_Client;
    log::ContextStandard m_Log;
    std::string m_Host;
    unsigned short m_Port;
    boost::asio::io_service m_IoService;
    std::unique_ptr<boost::asio::ip::tcp::socket> m_Server;
    char m_ReceiveBuffer[2048];
    boost::shared_ptr<IThread> m_WorkerThread;
    int m_MaxPendingWrites;
    // Messages accepted by send and not yet written or dropped (the bound counts these).
    // Changed only under m_WriteState; atomic for the waiters, who read it without that lock.
    std::atomic<int> m_PendingWrites;
    std::atomic<unsigned long> m_DroppedWrites;
    // The size of m_Unacknowledged, for pendingWrites().
    std::atomic<unsigned int> m_UnacknowledgedCount{0};
    // Guards m_Server (the pointer), m_Connected and m_Generation between the callers of send
    // and isConnected and the worker, which alone changes them.
    Mutex m_Mutex;

    bool m_Connected;
    // Counts connections; writes and reads of an earlier connection are recognised by it.
    unsigned int m_Generation;
    // Set by finish(): send refuses from then on. Under m_Mutex.
    bool m_Finishing = false;

    // What a caller does when the bound is reached (section "main": socket_client_full and
    // socket_client_full_wait_ms): refuse at once, or wait up to m_FullWait for room first.
    bool m_WaitWhenFull = false;
    std::chrono::milliseconds m_FullWait{100};

    // The messages of the current connection that wait for a write, whether a write is in
    // progress and how many messages it carries, and the bytes handed over since the worker's
    // last round (m_Wake decides whether a sender wakes the worker). Guarded by m_WriteState,
    // which the threads that send and the worker hold for a few instructions at a time: neither
    // ever waits for the other in the kernel.
    SpinLock m_WriteState;
    // Whether send takes messages: connected and not finishing. Written under m_WriteState (as
    // well as m_Mutex's m_Connected and m_Finishing) so that send needs no other lock; atomic for
    // the waiters' look without it.
    std::atomic<bool> m_Accepting{false};
    // Set when a wait for room ran out: later callers are refused at once, without waiting,
    // until a message is taken again, so a stalled peer costs a logging thread one bound, not
    // one for every record.
    bool m_WaitRanOut = false;
    MessageChunks m_Queued;
    Unacknowledged m_Unacknowledged;
    // Bytes of the messages already forgotten by m_Unacknowledged on this connection.
    uint64_t m_ForgottenBytes = 0;
    bool m_Writing;
    unsigned int m_WritingMessages;
    size_t m_UnseenBytes = 0;
    BatchWake m_Wake;

    // Worker only: the pause between attempts, whether the connection was lost.
    boost::asio::steady_timer m_PauseTimer;
    bool m_ConnectionLost;
    // Worker only: whether a connection is being served, the kernel's acknowledged-byte count
    // when it was made (its SYN) or -1 when the kernel does not count, what the peer has
    // acknowledged so far, the bytes of completed writes, and the wait for acknowledgements.
    bool m_Serving = false;
    int64_t m_AcknowledgedBase = -1;
    uint64_t m_Acknowledged = 0;
    uint64_t m_Written = 0;
    boost::asio::steady_timer m_AcknowledgeTimer;
    std::chrono::milliseconds m_AcknowledgeWait{1};

    // The worker thread, whose own sends the bound does not refuse.
    std::atomic<std::thread::id> m_WorkerId{std::thread::id()};
    // A finish under way: its bound, the last time the peer acknowledged more, the latest end
    // whatever the peer does, the timer of its checks, and whether the worker is done.
    std::chrono::milliseconds m_FinishBound{0};
    std::chrono::steady_clock::time_point m_FinishProgress;
    uint64_t m_FinishAcknowledged = 0;
    std::chrono::steady_clock::time_point m_FinishDeadline;
    boost::asio::steady_timer m_FinishTimer;
    std::atomic<bool> m_FinishRequested{false};
    std::mutex m_FinishMutex;
    std::condition_variable m_FinishChanged;
    bool m_FinishDone = false;
    // Callers waiting for room: the worker takes the mutex to wake them only while there are.
    std::atomic<unsigned int> m_RoomWaiters{0};
    std::mutex m_RoomMutex;
    std::condition_variable m_RoomChanged;
    OwningProcess m_Process;
};

}  // namespace qel::base::os
