#pragma once

#include <stdint.h>
#include <sys/uio.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <typeinfo>
#include <vector>

#include <boost/asio/io_service.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>

#include <qel/base/log/Context.h>
#include <qel/base/log/Limiters.h>

#include "os/BatchWake.h"
#include "os/IThread.h"
#include "os/MessageChunks.h"
#include "os/ReportLimiter.h"
#include "os/SocketServerAdapter.h"

namespace qel::base::os {

// The SocketServerAdapter of the library, on a boost.asio event loop run by one IThread.
// Construction throws boost::system::system_error when the listening socket cannot be opened;
// SocketServerAdapter::create turns that into an empty pointer.
//
// In the asynchronous modes a message for several clients is appended once to a log of shared
// chunks (m_Shared) and each client keeps a position in it; a client's own messages (send) wait
// in a log of its own and go out at the next message boundary of its stream. The worker writes
// with non-blocking system calls of its own, so that it always knows how far each client got:
// it can move a client that fell behind to a message boundary, and let each finish the message
// it is in when the adapter stops. The threads that send and the worker share that state under
// m_WriteState, a lock held for a few instructions, so neither waits for the other in the kernel.
class BoostSocketServerAdapter : public SocketServerAdapter {
public:
    enum SocketTransferMode {
        STM_SYNC = 0,
        STM_ASYNC = 1,
        STM_ASYNC_QUEUE = 2,
        STM_ASYNC_THREAD = 3,
    };

    // One accepted client. Everything after m_ClientId is guarded by the adapter's
    // m_WriteState.
    class TcpConnection : public boost::enable_shared_from_this<TcpConnection> {
    public:
        static constexpr size_t kReceiveBufferSize = 2048;

        TcpConnection(BoostSocketServerAdapter* adapter, int clientId);

        BoostSocketServerAdapter* m_Adapter;
        boost::asio::ip::tcp::socket m_Socket;
        char m_ReceiveBuffer[kReceiveBufferSize];
        int m_ClientId;

        // Where the write under way reads, up to m_WriteEnd (always a message boundary).
        enum class Source { kNone, kRest, kOwn, kShared };
        Source m_Writing = Source::kNone;
        uint64_t m_WriteEnd = 0;
        // The client's own messages and how far they are written.
        MessageLog m_Own;
        uint64_t m_OwnPosition = 0;
        // The shared messages: from where the client is, up to m_SharedEnd (the end of the
        // log while it is subscribed).
        bool m_Subscribed = false;
        uint64_t m_SharedPosition = 0;
        uint64_t m_SharedEnd = 0;
        // The rest of a message whose shared bytes the client gave up when it fell behind.
        std::string m_Rest;
        size_t m_RestWritten = 0;
        // The worker writes without the lock: meanwhile nobody else moves this client's
        // positions. A client that falls behind during a write of shared messages is to go on
        // from m_SkipTo (0: none) once that write ends, so that only the write's own chunks
        // need to stay.
        bool m_InSend = false;
        uint64_t m_SkipTo = 0;
        bool m_AwaitingWritable = false;
        // A write failed or the adapter shut the socket: nothing more is written; the read
        // that ends sees the shut socket and removes the client.
        bool m_Broken = false;
        bool m_Removed = false;
        // Set when a synchronous write ran out of time: the client is being dropped.
        std::atomic<bool> m_Dropped{false};
    };

    // Without `limits`, they are read from the configuration.
    BoostSocketServerAdapter(const std::type_info& ownerType, unsigned short port,
                             int maxPendingWrites, const SocketServerLimits* limits = nullptr);
    ~BoostSocketServerAdapter() override;

    void start(SocketServer* server, bool runThread) override;
    void runServiceThread() override;
    void stop() override;
    size_t clientCount() override;
    void send(int clientId, const char* data, size_t length) override;
    void disconnect(int clientId) override;
    unsigned long droppedWrites() override { return m_DroppedWrites.load(); }
    size_t pendingWrites() override;
    void sendToEach(const std::list<int>& clientIds, const char* data, size_t length) override;
    bool drain(std::chrono::milliseconds timeout) override;

    SocketTransferMode transferMode() const { return m_TransferMode; }
    const SocketServerLimits& limits() const { return m_Limits; }
    // "BoostSocketServerAdapter|<port>", the suffix of the adapter's context name.
    static std::string contextSuffix(unsigned short port);

protected:
    // The lock of the client table: the receiver's mutex.
    Mutex& lockMutex() { return m_Server ? m_Server->mutex() : m_NoReceiverMutex; }
    void startAccept();
    void handleAccept(const boost::shared_ptr<TcpConnection>& connection,
                      const boost::system::error_code& error);
    // A client waiting in the backlog, taken without waiting; empty when there is none.
    boost::shared_ptr<TcpConnection> acceptWaiting();
    // Serves an accepted client, or closes it at once beyond socket_max_clients.
    void takeClient(const boost::shared_ptr<TcpConnection>& connection);
    void startRead(const boost::shared_ptr<TcpConnection>& connection);
    void handleRead(const boost::shared_ptr<TcpConnection>& connection,
                    const boost::system::error_code& error, size_t count);
    // Under the receiver's mutex.
    void removeConnection(const boost::shared_ptr<TcpConnection>& connection);
    bool serviceFunction();
    bool onWorker() const { return std::this_thread::get_id() == m_WorkerId.load(); }

    // Synchronous mode: writes one message to each connection on the caller's thread, all of
    // them within one deadline; those that did not take it by then are dropped.
    void writeSynchronously(const std::vector<TcpConnection*>& connections, const char* data,
                            size_t length);

    // With m_WriteState: messages and bytes accepted for a connection that are not on its
    // socket yet.
    size_t unwrittenMessages(const TcpConnection& connection) const;
    uint64_t sharedLimit(const TcpConnection& connection) const;
    // With m_WriteState: moves a connection's shared position to `target`, a message boundary,
    // dropping (and counting) the messages in between; the message it is in the middle of is
    // finished from a copy.
    void dropShared(TcpConnection& connection, uint64_t target);
    // With m_WriteState: drops, for every connection that fell behind by more than its share,
    // its oldest messages; then gives back the shared chunks nobody needs.
    void enforceShares();
    // With m_WriteState, after a write of shared messages: moves a connection that is to skip
    // ahead (m_SkipTo), keeping the message it is in.
    void skipAhead(TcpConnection& connection);
    void releaseShared();
    // With m_WriteState: the bytes of the next write of a connection; 0 when it has none.
    size_t prepareWrite(TcpConnection& connection, iovec* out, size_t maxBuffers);
    void advance(TcpConnection& connection, size_t written);
    // On the worker: writes what a connection has waiting until its socket takes no more.
    void serve(const boost::shared_ptr<TcpConnection>& connection);
    void awaitWritable(const boost::shared_ptr<TcpConnection>& connection);
    // On the worker: a round of writes for every connection that is not waiting for its socket;
    // returns how many bytes of messages were appended since the last round.
    size_t flushRound();
    bool hasUnseenMessages();
    // After a message was appended (`unseen`: the bytes no round has seen): the worker is told,
    // or writes at once when it is the caller.
    void wake(TcpConnection* direct, size_t unseen);
    // After a stop: lets each client finish the message it is in the middle of, until the
    // deadline.
    void finishMessagesInProgress();
    void notifyDrained();

    SocketServer* m_Server;
    log::ContextStandard m_Log;
    boost::asio::io_service m_IoService;
    boost::asio::ip::tcp::acceptor m_Acceptor;
    std::map<int, boost::shared_ptr<TcpConnection>> m_Clients;
    int m_NextClientId;
    boost::shared_ptr<IThread> m_WorkerThread;
    int m_MaxPendingWrites;
    SocketTransferMode m_TransferMode;
    SocketServerLimits m_Limits;
    // The most bytes a client may fall behind in the shared log.
    size_t m_ClientShare;
    // Delays the next accept after a failed one (for instance no descriptor left), so that a
    // connection waiting in the backlog does not turn the worker into a busy loop.
    boost::asio::steady_timer m_AcceptRetryTimer;
    // Set by stop(); from then on nothing reaches the receiver.
    std::atomic<bool> m_Stopped;
    // The lock while no receiver is attached.
    Mutex m_NoReceiverMutex;
    std::atomic<unsigned long> m_DroppedWrites{0};
    std::atomic<std::thread::id> m_WorkerId;

    // Changed by the worker under the receiver's mutex, so the worker reads it without the
    // mutex and the threads that send read it with it: every connection in m_Clients.
    std::vector<boost::shared_ptr<TcpConnection>> m_Writers;
    // Under the receiver's mutex: the identifiers of the last sendToEach call and their
    // connections, subscribed to the shared log.
    std::vector<int> m_SubscribedIds;
    std::vector<TcpConnection*> m_Subscribers;

    // Guards the logs and the write state of every connection.
    SpinLock m_WriteState;
    MessageLog m_Shared;
    // The lowest shared position a connection still needs (the tail when none does), and the
    // lowest a connection goes on from (one that is to skip ahead counts where it goes on).
    uint64_t m_SharedFront = 0;
    uint64_t m_SharedNeeded = 0;
    // Bytes held in the connections' own logs and rest copies.
    size_t m_OwnBytes = 0;
    // Bytes of the messages appended, and as many as the worker's last round had seen.
    uint64_t m_AppendedBytes = 0;
    uint64_t m_AppendedSeen = 0;

    BatchWake m_Wake;

    // Clients refused beyond socket_max_clients, and the limiter of their WARN.
    unsigned long m_Refused = 0;
    log::LimitByTime m_RefusedLimiter;

    // Threads in drain(), and the count of wake-ups they wait for.
    std::mutex m_DrainMutex;
    std::condition_variable m_Drained;
    unsigned long m_DrainGeneration = 0;
    std::atomic<int> m_Draining{0};

    // A peer that connects and closes in a loop costs a few accept reports a second.
    ReportLimiter m_AcceptReports{10, 1000};
};

}  // namespace qel::base::os
