#pragma once

#include <stddef.h>

#include <atomic>
#include <chrono>
#include <list>
#include <typeinfo>

#include <boost/shared_ptr.hpp>

#include <qel/base/os/Mutex.h>

namespace qel::base::log {
class Context;
}

namespace qel::base::os {

class SocketServer;

// What a server adapter holds for its clients at most. The adapter made by the three-argument
// factory reads them from section "main" of the process configuration:
//   socket_max_clients    clients served at once (default 64); a client beyond them is closed as
//                         soon as it is accepted, before any byte reaches it, and a WARN (at most
//                         one a minute) says so;
//   socket_buffer_total   bytes held for all clients together (default 8 MiB, at least 512 KiB):
//                         messages written once for all of them and each client's own replies
//                         (besides, a client that fell behind in the middle of a message keeps
//                         a copy of the rest of that message);
//   socket_client_buffer  bytes one client may fall behind the newest message (default 4 MiB,
//                         at most socket_buffer_total less 448 KiB); when it falls
//                         further behind, its oldest waiting messages are dropped and counted.
// Sizes are whole numbers of bytes, or of KiB or MiB with a suffix K or M. A value that cannot be
// used leaves the default, with a WARN naming the key and the value.
struct SocketServerLimits {
    // The most socket_max_clients can be.
    static constexpr size_t kMostClients = 65536;

    size_t maxClients = 64;
    size_t bufferTotal = 8 * 1024 * 1024;
    size_t clientBuffer = 4 * 1024 * 1024;

    static SocketServerLimits fromConfiguration(log::Context& log);
    // The defaults without a bound on clients, for an owner that admits its clients itself (the
    // IPC log server, by ipc_max_clients).
    static SocketServerLimits admittedByOwner() {
        SocketServerLimits limits;
        limits.maxClients = kMostClients;
        return limits;
    }
};

// A TCP server for one SocketServer: it listens on a port, gives every accepted client an
// identifier (counted up from 0, never reused) and reports the clients' connections and bytes to
// the receiver on the adapter's own worker thread. Writes go to one client by identifier (send),
// or to several at once (sendToEach: one message for all of them), in the transfer mode chosen by
// the key "socket_transfer_mode" of section "main":
//   "sync"         written on the caller's thread; a client that does not take a message within
//                  a second is dropped, and one message waits that second once however many of
//                  its clients stall;
//   "async", "async_queue" (the default): the caller copies the message once, into chunks shared
//                  by every client it is for, and the worker writes each client's messages
//                  whole and in order, up to 128 KiB at a time. A client that falls behind by
//                  more than its share (SocketServerLimits) loses its oldest waiting messages;
//                  besides, at most `maxPendingWrites` of a client's own messages wait for it.
//                  Both names select the same behaviour.
// Stopping the adapter lets every client finish the message it is in the middle of (the kernel
// is given room for the rest; what does not fit gets up to half a second for all clients
// together), so that no client's stream ends inside a message; what is left is dropped and
// counted.
//
// The key "socket_bind_address" of section "main" (an IPv4 or IPv6 address) restricts the port
// to one local address, for instance 127.0.0.1; without it the port is open on every IPv4
// address.
class SocketServerAdapter {
public:
    // A listening adapter on `port` (0: any free port) that logs through a context named after
    // `ownerType`. Nothing runs until start(). Empty, after an ERROR record, when the port cannot
    // be opened (in use, no permission, an unusable socket_bind_address).
    static boost::shared_ptr<SocketServerAdapter> create(const std::type_info& ownerType,
                                                         unsigned short port, int maxPendingWrites);
    // The same with limits of the owner's choice instead of those of the configuration.
    static boost::shared_ptr<SocketServerAdapter> create(const std::type_info& ownerType,
                                                         unsigned short port, int maxPendingWrites,
                                                         const SocketServerLimits& limits);

    virtual ~SocketServerAdapter();
    // Attaches the receiver (once only) and creates the worker; with runThread, also starts it.
    virtual void start(SocketServer* server, bool runThread) = 0;
    // Starts the worker unless it was started before (a stopped adapter stays stopped).
    virtual void runServiceThread() = 0;
    // Closes every client without onDisconnect and ends the worker. After it the adapter no
    // longer touches the receiver. Not to be called holding the receiver's mutex: the worker
    // may be waiting for it.
    virtual void stop() = 0;
    virtual size_t clientCount() = 0;
    // Writes to one client in the configured mode; an unknown identifier is ignored.
    virtual void send(int clientId, const char* data, size_t length) = 0;
    // Ends one client's connection: its read ends, and the client is removed and reported with
    // onDisconnect on the worker as for any lost connection. An unknown identifier is ignored.
    virtual void disconnect(int clientId) = 0;
    // Writes to clients that were dropped: beyond a client's bound, a stalled client in "sync"
    // mode, or still queued or being written when their client went or the adapter stopped.
    // A message for several clients counts once for each client that did not get it.
    virtual unsigned long droppedWrites() = 0;
    // Writes accepted for clients and not yet on their sockets (the asynchronous modes).
    virtual size_t pendingWrites() = 0;
    // Writes one message to every client in `clientIds` (unknown ones are ignored). A client gets
    // every message written for it from the first call that names it on, until a call leaves it
    // out. The caller holds the receiver's mutex.
    virtual void sendToEach(const std::list<int>& clientIds, const char* data, size_t length) = 0;
    // Waits, holding no lock of the receiver, until every client has every message accepted for
    // it on its socket, or `timeout` has passed; true when nothing was left.
    virtual bool drain(std::chrono::milliseconds timeout) = 0;
};

// The receiver of one adapter. onConnect and onReceive arrive on the adapter's worker thread
// without the receiver's mutex; onDisconnect arrives on the worker with the mutex held. The
// adapter takes the same mutex around its client table, so a receiver may hold it while it
// sends. A derived class stops the adapter first thing in its own destructor, because a callback
// may be running while the derived part is destroyed.
class SocketServer {
public:
    explicit SocketServer(boost::shared_ptr<SocketServerAdapter> adapter);
    // Stops the adapter, so that it cannot reach the receiver once it is gone.
    virtual ~SocketServer();

    virtual void onReceive(int clientId, const char* data, size_t length) = 0;
    virtual void onConnect(int clientId) = 0;
    virtual void onDisconnect(int clientId) = 0;
    virtual void stop() { m_Stopped.store(true); }

    Mutex& mutex() { return m_Mutex; }
    bool stopped() const { return m_Stopped.load(); }

    SocketServer(const SocketServer&) = delete;
    SocketServer& operator=(const SocketServer&) = delete;

protected:
    Mutex m_Mutex;
    boost::shared_ptr<SocketServerAdapter> m_Adapter;
    // Read on the adapter's worker while another thread may set it.
    std::atomic<bool> m_Stopped;
};

}  // namespace qel::base::os
