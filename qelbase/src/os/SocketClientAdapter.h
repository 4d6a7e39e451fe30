#pragma once

#include <stddef.h>

#include <chrono>
#include <typeinfo>

#include <boost/shared_ptr.hpp>

namespace qel::base::os {

class SocketClient;

// One outgoing TCP connection kept alive for a SocketClient: the host is resolved, its
// addresses are tried one per attempt, and every loss is followed by a new attempt one second
// later. Received bytes and connection changes are reported to the client on the adapter's own
// worker thread; writes are queued without blocking the caller.
//
// A write counts as delivered once the peer has acknowledged all its bytes. When a connection
// ends, every write it had accepted and the peer had not acknowledged is counted as dropped
// (droppedWrites), and the connection is reset rather than closed, so that the peer does not
// get the rest of them later either.
//
// In a child of fork() the worker and the event loop belong to the parent: an owner keeps an
// adapter it inherited (os/ForkedChild.h) instead of stopping or destroying it.
class SocketClientAdapter {
public:
    // An adapter for host:port that logs through a context named after `ownerType`. Opens no
    // socket yet; empty (and an ERROR record) when the event loop cannot be created.
    // `maxPendingWrites` bounds the writes queued and not yet completed.
    static boost::shared_ptr<SocketClientAdapter> create(const std::type_info& ownerType,
                                                         const char* host, unsigned short port,
                                                         int maxPendingWrites = 5000);

    virtual ~SocketClientAdapter();
    // Starts the worker that connects and reconnects; once only until stop().
    virtual void start() = 0;
    // Ends the worker and the connection; only after start().
    virtual void stop() = 0;
    // The receiver of the callbacks (not owned); null stops them.
    virtual void setClient(SocketClient* client) = 0;
    // True while a connection is established.
    virtual bool isConnected() = 0;
    // Queues a copy of the bytes for writing; false (nothing queued) while not connected or when
    // `maxPendingWrites` writes wait to be written. A callback on the worker (the drain of what
    // a client kept while it was not connected) is never refused for that bound: the worker
    // cannot write while it runs it.
    //
    // What a caller meets at the bound is set in section "main" when the adapter is made:
    //   socket_client_full          "drop" (the default): refused at once;
    //                               "wait": the caller waits until a write completes, for at
    //                               most socket_client_full_wait_ms, and is refused when that
    //                               runs out, when the connection ends or when the adapter is
    //                               finished. Once a wait ran out, callers are refused at once
    //                               until a message is taken again.
    //   socket_client_full_wait_ms  1 to 60000 (default 100).
    // Any other value keeps the default, with a WARN naming the key and what it takes.
    virtual bool send(const char* data, size_t length) = 0;
    // Writes accepted by send and not yet acknowledged by the peer.
    virtual unsigned int pendingWrites() = 0;
    // Writes accepted by send whose bytes the peer never acknowledged: their connection ended
    // first.
    virtual unsigned long droppedWrites() = 0;
    // The end of the adapter's work: refuses further writes, lets the worker write what it holds
    // and waits until the peer has acknowledged it, then stops like stop(). A peer that takes
    // nothing for `bound` is reset, and so is one still taking after five bounds; otherwise the
    // connection ends after a whole message. What was not acknowledged is dropped. Only after
    // start().
    virtual void finish(std::chrono::milliseconds bound) = 0;
};

// The receiver of one adapter. All three callbacks arrive on the adapter's worker thread. The
// constructor registers the object with the adapter and the destructor unregisters it; a derived
// class whose members the callbacks use stops the adapter, or unregisters it, first thing in its
// own destructor, because a callback may be running while the derived part is destroyed.
class SocketClient {
public:
    explicit SocketClient(boost::shared_ptr<SocketClientAdapter> adapter);
    virtual ~SocketClient();

    virtual void onReceive(const char* data, size_t length) = 0;
    virtual void onConnect() = 0;
    virtual void onDisconnect() = 0;

protected:
    boost::shared_ptr<SocketClientAdapter> m_Adapter;
};

}  // namespace qel::base::os
