#pragma once

#include <atomic>
#include <deque>
#include <map>
#include <string>
#include <typeinfo>
#include <vector>

#include <boost/asio/io_service.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>

#include <qel/base/log/Context.h>

#include "os/IThread.h"
#include "os/SocketServerAdapter.h"

namespace qel::base::os {

// The SocketServerAdapter of the library, on a boost.asio event loop run by one IThread.
// Construction throws boost::system::system_error when the listening socket cannot be opened;
// SocketServerAdapter::create turns that into an empty pointer.
class BoostSocketServerAdapter : public SocketServerAdapter {
public:
    enum SocketTransferMode {
        STM_SYNC = 0,
        STM_ASYNC = 1,
        STM_ASYNC_QUEUE = 2,
        STM_ASYNC_THREAD = 3,
    };

    using Buffer = boost::shared_ptr<std::vector<char>>;

    // One accepted client.
    class TcpConnection : public boost::enable_shared_from_this<TcpConnection> {
    public:
        static constexpr size_t kReceiveBufferSize = 2048;

        TcpConnection(BoostSocketServerAdapter* adapter, int clientId);

        BoostSocketServerAdapter* m_Adapter;
        boost::asio::ip::tcp::socket m_Socket;
        char m_ReceiveBuffer[kReceiveBufferSize];
        int m_ClientId;
        // Writes started and not completed: 0 or 1, one write at a time.
        std::atomic<int> m_PendingWrites;
        // Buffers waiting for the write in flight; under the receiver's mutex.
        std::deque<Buffer> m_WriteQueue;
        // Set when a synchronous write ran out of time: the client is being dropped, and the
        // worker removes it once its read sees the shut-down socket.
        std::atomic<bool> m_Dropped;
    };

    BoostSocketServerAdapter(const std::type_info& ownerType, unsigned short port,
                             int maxPendingWrites);
    ~BoostSocketServerAdapter() override;

    void start(SocketServer* server, bool runThread) override;
    void runServiceThread() override;
    void stop() override;
    size_t clientCount() override;
    void send(int clientId, const char* data, size_t length) override;
    unsigned long droppedWrites() override { return m_DroppedWrites.load(); }
    size_t pendingWrites() override;

    SocketTransferMode transferMode() const { return m_TransferMode; }
    // "BoostSocketServerAdapter|<port>", the suffix of the adapter's context name.
    static std::string contextSuffix(unsigned short port);

protected:
    // The lock of the client table and the write queues: the receiver's mutex.
    Mutex& lockMutex() { return m_Server ? m_Server->mutex() : m_NoReceiverMutex; }
    void startAccept();
    void handleAccept(const boost::shared_ptr<TcpConnection>& connection,
                      const boost::system::error_code& error);
    void startRead(const boost::shared_ptr<TcpConnection>& connection);
    void handleRead(const boost::shared_ptr<TcpConnection>& connection,
                    const boost::system::error_code& error, size_t count);
    // Under the receiver's mutex.
    void removeConnection(const boost::shared_ptr<TcpConnection>& connection);
    void sendSynchronously(TcpConnection& connection, const char* data, size_t length);
    // Under the receiver's mutex: starts the next queued write unless one is in flight, at once
    // on the worker, else by handing it to the worker.
    void nextQueuedWrite(const boost::shared_ptr<TcpConnection>& connection, bool onWorker);
    // Under the receiver's mutex, on the worker.
    void writeBuffer(const boost::shared_ptr<TcpConnection>& connection, const Buffer& buffer);
    void handleWrite(const boost::shared_ptr<TcpConnection>& connection,
                     const boost::system::error_code& error);
    bool serviceFunction();

    SocketServer* m_Server;
    log::ContextStandard m_Log;
    boost::asio::io_service m_IoService;
    boost::asio::ip::tcp::acceptor m_Acceptor;
    std::map<int, boost::shared_ptr<TcpConnection>> m_Clients;
    int m_NextClientId;
    boost::shared_ptr<IThread> m_WorkerThread;
    int m_MaxPendingWrites;
    SocketTransferMode m_TransferMode;
    // Delays the next accept after a failed one (for instance no descriptor left), so that a
    // connection waiting in the backlog does not turn the worker into a busy loop.
    boost::asio::steady_timer m_AcceptRetryTimer;
    // Set by stop(); from then on nothing reaches the receiver.
    std::atomic<bool> m_Stopped;
    // The lock while no receiver is attached.
    Mutex m_NoReceiverMutex;
    std::atomic<unsigned long> m_DroppedWrites{0};
};

}  // namespace qel::base::os
