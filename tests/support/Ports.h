#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

namespace qel::test {

// A TCP port on 127.0.0.1 that was free a moment ago (0 when none could be found). Callers that
// start a server on it retry on a collision.
unsigned short freeLoopbackPort();

// A TCP socket listening on 127.0.0.1 (on a free port when `port` is 0; the port it has is
// stored in `port`); -1 when it could not be had.
// A receive buffer > 0 is set before listening, so that the connections it accepts have it.
int listenOnLoopback(unsigned short& port, int backlog = 8, int receiveBuffer = 0);

// A TCP connection to `port` on 127.0.0.1; -1 when refused.
int connectToLoopback(unsigned short port);

// One TCP socket of the kernel's table (/proc/net/tcp or /proc/net/tcp6).
struct TcpSocket {
    unsigned short localPort = 0;
    unsigned short remotePort = 0;
    // 0x01 established, 0x0A listening.
    unsigned int state = 0;
    // Bytes not sent or not acknowledged yet, and bytes received that nobody has read.
    size_t sendQueue = 0;
    size_t receiveQueue = 0;
    std::string inode;
};
std::vector<TcpSocket> tcpSockets(const char* table = "/proc/net/tcp");

// True when process `pid` holds an established TCP connection to `port` (IPv4 or IPv6): a peer
// program such as dlt-receive has connected, seen from outside without a connection of the
// test's own.
bool connectedTo(pid_t pid, unsigned short port);

// The established IPv4 connections whose local end is `port`: a server's side of its clients'
// connections. One that the client reset is gone from the count once the server's kernel took
// the reset.
size_t establishedAt(unsigned short port);

// Whether a socket of this machine listens on the TCP port (IPv4).
bool listeningOn(unsigned short port);

// Bytes the kernel holds for one loopback connection, named by its two ports: what the client
// has not read yet plus what the server's socket has not sent or had acknowledged. Both ports
// are matched, since connections to other servers (of tests running beside this one) may use
// the same local port.
size_t kernelQueuedBytes(unsigned short clientPort, unsigned short serverPort);

// Bytes received by the established connections whose local end is `port` that the server has
// not read yet.
size_t unreadAt(unsigned short port);

}  // namespace qel::test
