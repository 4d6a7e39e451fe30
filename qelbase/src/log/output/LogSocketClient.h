#pragma once

#include <atomic>
#include <chrono>
#include <thread>

#include <boost/shared_ptr.hpp>

#include "log/output/KeptPieces.h"
#include "log/output/LogContentQueue.h"
#include "log/output/LogStream.h"
#include "os/ForkedChild.h"
#include "os/SocketClientAdapter.h"

namespace qel::base::log {

// The DLT stream sent to one TCP server through a client socket adapter. While the adapter is
// not connected the content queue keeps the pieces; every (re)connection reports and drains the
// queue. Writes arrive under the queue's mutex; connection reports on the adapter's worker.
//
// A connection begins with the queue's report, then the kept pieces, oldest first, then what is
// written from then on, whatever other threads log meanwhile: while the worker reports and
// drains, only the worker sees the stream connected (the others keep queueing), and a piece
// kept after the drain ended is sent before the first piece written directly after it.
//
// In a child of fork() the adapter and its connection belong to the parent: the stream counts as
// not connected, never touches the adapter, and keeps it untouched when it goes.
class LogSocketClient : public LogStream, public os::SocketClient {
public:
    LogSocketClient(boost::shared_ptr<LogContentQueue> queue,
                    boost::shared_ptr<os::SocketClientAdapter> adapter, bool withStorageHeader);
    ~LogSocketClient() override;

    // Starts the adapter's worker (once); the stream stops it again when it goes.
    void startAdapter();
    // The end of the output: the adapter delivers what it holds for at most `bound` and stops;
    // what it could not deliver is counted (undeliveredMessages).
    void finish(std::chrono::milliseconds bound);

    bool isConnected() override;
    // Frames the piece and hands it to the adapter; a write the adapter refuses (too many
    // pending, connection just lost) is counted as lost.
    void write(const char* data, size_t length) override;
    void send(const char* data, size_t length) override { write(data, length); }

    void onReceive(const char* data, size_t length) override;
    void onConnect() override;
    void onDisconnect() override;

    // Messages handed to the adapter that the server has not acknowledged yet.
    unsigned int pendingMessages();
    // Messages that did not reach the server: refused by the adapter or lost with a connection.
    unsigned int undeliveredMessages();

private:
    enum State { kDown, kHandingOver, kUp };

    std::atomic<int> m_State;
    // The worker while it reports and drains (kHandingOver).
    std::atomic<std::thread::id> m_HandoverThread;
    // Pieces kept by other threads during the handover go out before newer ones.
    KeptPieces m_Kept;
    bool m_WithStorageHeader;
    bool m_AdapterStarted;
    bool m_Finished;
    os::OwningProcess m_Process;
};

}  // namespace qel::base::log
