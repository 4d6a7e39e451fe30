#pragma once

#include <stddef.h>

#include <atomic>
#include <typeinfo>

#include <boost/shared_ptr.hpp>

#include <qel/base/os/Mutex.h>

namespace qel::base::os {

class SocketServer;

// A TCP server for one SocketServer: it listens on a port, gives every accepted client an
// identifier (counted up from 0, never reused) and reports the clients' connections and bytes to
// the receiver on the adapter's own worker thread. Writes go to one client by identifier, in the
// transfer mode chosen by the key "socket_transfer_mode" of section "main":
//   "sync"         written on the caller's thread; a client that takes no bytes for about a
//                  second is dropped, so one stalled client cannot stall the caller for ever;
//   "async"        at most `maxPendingWrites` messages per client waiting or being written;
//   "async_queue"  (default) at most `maxPendingWrites` messages per client waiting behind the
//                  write in progress.
// In both asynchronous modes the caller only copies the message; the worker writes a client's
// messages whole and in order, up to 64 KiB at a time, and sends beyond the bound are dropped.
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
    virtual unsigned long droppedWrites() = 0;
    // Writes accepted for clients and not yet on their sockets (the asynchronous modes).
    virtual size_t pendingWrites() = 0;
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
