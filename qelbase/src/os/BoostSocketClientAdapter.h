#pragma once

#include <stddef.h>

#include <atomic>
#include <deque>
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
    using Buffer = boost::shared_ptr<std::vector<char>>;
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
    void queueWrite(const Buffer& buffer, unsigned int generation);
    void writeFront();
    void onWritten(unsigned int generation, const boost::system::error_code& error);

    std::atomic<SocketClient*> m_Client;
    log::ContextStandard m_Log;
    std::string m_Host;
    unsigned short m_Port;
    boost::asio::io_service m_IoService;
    std::unique_ptr<boost::asio::ip::tcp::socket> m_Server;
    char m_ReceiveBuffer[2048];
    boost::shared_ptr<IThread> m_WorkerThread;
    int m_MaxPendingWrites;
    std::atomic<int> m_PendingWrites;
    std::atomic<unsigned long> m_DroppedWrites;
    // Guards m_Server (the pointer), m_Connected and m_Generation between the callers of send
    // and isConnected and the worker, which alone changes them.
    Mutex m_Mutex;

    bool m_Connected;
    // Counts connections; writes and reads of an earlier connection are recognised by it.
    unsigned int m_Generation;

    // Worker only: the pause between attempts, the writes of the current connection in order
    // (the first one in progress) and whether the connection was lost.
    boost::asio::steady_timer m_PauseTimer;
    std::deque<Buffer> m_WriteQueue;
    bool m_Writing;
    bool m_ConnectionLost;
};

}  // namespace qel::base::os
