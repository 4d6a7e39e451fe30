#pragma once

#include <stddef.h>

#include <atomic>
#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

#include <boost/asio/io_service.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/system/error_code.hpp>

#include <qel/base/log/Context.h>
#include <qel/base/os/Mutex.h>

#include "os/IThread.h"
#include "os/MessageChunks.h"
#include "os/SocketClientAdapter.h"

namespace qel::base::os {

// The SocketClientAdapter of the library, on boost.asio. The worker thread owns the socket: it
// resolves, connects, reads and writes, all inside the event loop, so that stopping the loop
// ends any wait at once. Callers only hand writes to the loop (`send`) and ask for the state.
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

private:
    struct Completion;

    // The thread function: connection attempts until the stop flag is seen.
    bool connectionLoop(IThread& worker);
    // Runs the event loop until `done` is set or the worker is stopped; true when done.
    bool runUntil(IThread& worker, const bool& done);
    boost::system::error_code resolve(IThread& worker, boost::asio::ip::tcp::resolver& resolver,
                                      std::vector<boost::asio::ip::tcp::endpoint>& endpoints);
    boost::system::error_code connect(IThread& worker,
                                      const boost::asio::ip::tcp::endpoint& endpoint);
    void serveConnection(IThread& worker);
    void endConnection();
    void closeSocket();
    void pause(IThread& worker);

    void startRead(unsigned int generation);
    void onRead(unsigned int generation, const boost::system::error_code& error, size_t count);
    // On the worker: starts a write of the waiting messages unless one is in progress; looks
    // again a tick later while messages keep coming.
    void flush();
    // With m_WriteState, on the worker: takes the oldest waiting messages for a write; empty
    // when there are none or no connection.
    boost::shared_ptr<MessageChunks::Batch> takeBatch();
    void writeBatch(const boost::shared_ptr<MessageChunks::Batch>& batch, unsigned int messages);
    void onWritten(unsigned int generation, const boost::shared_ptr<MessageChunks::Batch>& batch,
                   unsigned int messages, const boost::system::error_code& error);

    std::atomic<SocketClient*> m_Client;
    log::ContextStandard m_Log;
    std::string m_Host;
    unsigned short m_Port;
    boost::asio::io_service m_IoService;
    std::unique_ptr<boost::asio::ip::tcp::socket> m_Server;
    char m_ReceiveBuffer[2048];
    boost::shared_ptr<IThread> m_WorkerThread;
    int m_MaxPendingWrites;
    // Messages accepted by send and not yet written or dropped.
    std::atomic<int> m_PendingWrites;
    std::atomic<unsigned long> m_DroppedWrites;
    // Guards m_Server (the pointer), m_Connected and m_Generation between the callers of send
    // and isConnected and the worker, which alone changes them.
    Mutex m_Mutex;

    bool m_Connected;
    // Counts connections; writes and reads of an earlier connection are recognised by it.
    unsigned int m_Generation;

    // The messages of the current connection that wait for a write, whether a write is in
    // progress and how many messages it carries, and whether the worker has been asked to
    // flush or its tick is armed (then senders need not wake it). Guarded by m_WriteState,
    // which the threads that send and the worker hold for a few instructions at a time: neither
    // ever waits for the other in the kernel.
    SpinLock m_WriteState;
    MessageChunks m_Queued;
    bool m_Writing;
    unsigned int m_WritingMessages;
    bool m_FlushScheduled;
    // Whether a write was started since the last tick.
    std::atomic<bool> m_WroteSinceTick;

    // Worker only: the pause between attempts, whether the connection was lost, ticks in a row
    // that started no write.
    boost::asio::steady_timer m_PauseTimer;
    boost::asio::steady_timer m_FlushTimer;
    bool m_ConnectionLost;
    unsigned int m_IdleTicks;
};

}  // namespace qel::base::os
