#pragma once

#include <sys/types.h>

#include <cstddef>

namespace qel::test {

// A TCP port on 127.0.0.1 that was free a moment ago (0 when none could be found). Callers that
// start a server on it retry on a collision.
unsigned short freeLoopbackPort();

// A TCP socket listening on 127.0.0.1 (on a free port when `port` is 0; the port it has is
// stored in `port`); -1 when it could not be had.
int listenOnLoopback(unsigned short& port, int backlog = 8);

// A TCP connection to `port` on 127.0.0.1; -1 when refused.
int connectToLoopback(unsigned short port);

// True when process `pid` holds an established TCP connection to `port` (IPv4 or IPv6): a peer
// program such as dlt-receive has connected, seen from outside without a connection of the
// test's own.
bool connectedTo(pid_t pid, unsigned short port);

// The established IPv4 connections whose local end is `port`: a server's side of its clients'
// connections. One that the client reset is gone from the count once the server's kernel took
// the reset.
size_t establishedAt(unsigned short port);

}  // namespace qel::test
