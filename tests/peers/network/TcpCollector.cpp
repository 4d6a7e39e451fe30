// A TCP collector for the tests of the client outputs: it listens on 127.0.0.1:PORT and stores
// the bytes of every connection it accepts in a file of its own, DIR/<pid>.<n>.bin (n counts the
// connections of this process from 0), written as soon as they are read, so that a collector
// killed at any moment leaves exactly what it had taken from the network.
//
//   qel_test_collector PORT DIR [--close-after BYTES]
//
// Once listening it prints "listening <pid>" on standard output. SIGTERM makes it stop
// accepting, read what its connections still hold and exit 0. With --close-after it closes a
// connection once it has read BYTES bytes of it (0: right after the accept), stops listening and
// exits 0: a collector that goes away early.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

volatile sig_atomic_t g_Terminate = 0;

void onTerminate(int) {
    g_Terminate = 1;
}

struct Connection {
    int socket = -1;
    int file = -1;
    unsigned long long received = 0;
};

bool writeAll(int fd, const char* data, size_t length) {
    while (length > 0) {
        const ssize_t n = ::write(fd, data, length);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

void closeConnection(Connection& c) {
    ::close(c.socket);
    ::close(c.file);
    c.socket = c.file = -1;
}

// Reads what the connection holds now; false once the peer closed it or it failed.
bool readAvailable(Connection& c, unsigned long long closeAfter, bool& closeNow) {
    char buffer[65536];
    for (;;) {
        size_t want = sizeof(buffer);
        if (closeAfter != ~0ULL && closeAfter - c.received < want)
            want = static_cast<size_t>(closeAfter - c.received);
        if (want == 0) {
            closeNow = true;
            return false;
        }
        const ssize_t n = ::recv(c.socket, buffer, want, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return true;
        if (n <= 0)
            return false;
        if (!writeAll(c.file, buffer, static_cast<size_t>(n)))
            ::_exit(3);
        c.received += static_cast<unsigned long long>(n);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 && !(argc == 5 && strcmp(argv[3], "--close-after") == 0)) {
        fprintf(stderr, "usage: %s PORT DIR [--close-after BYTES]\n", argv[0]);
        return 2;
    }
    const int port = atoi(argv[1]);
    const std::string dir = argv[2];
    const unsigned long long closeAfter = argc == 5 ? strtoull(argv[4], nullptr, 10) : ~0ULL;

    struct sigaction action {};
    action.sa_handler = onTerminate;
    ::sigaction(SIGTERM, &action, nullptr);
    ::signal(SIGPIPE, SIG_IGN);

    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    const int on = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) ||
        ::listen(listener, 16)) {
        fprintf(stderr, "cannot listen on 127.0.0.1:%d: %s\n", port, strerror(errno));
        return 1;
    }
    printf("listening %d\n", static_cast<int>(::getpid()));
    fflush(stdout);

    std::vector<Connection> connections;
    unsigned int accepted = 0;
    bool listening = true;
    while (!g_Terminate) {
        std::vector<pollfd> waits;
        if (listening)
            waits.push_back({listener, POLLIN, 0});
        for (const Connection& c : connections)
            waits.push_back({c.socket, POLLIN, 0});
        if (waits.empty())
            break;
        if (::poll(waits.data(), waits.size(), 100) < 0 && errno != EINTR)
            return 1;
        if (listening) {
            const int socket = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (socket >= 0) {
                Connection c;
                c.socket = socket;
                const std::string path = dir + "/" + std::to_string(::getpid()) + "." +
                                         std::to_string(accepted++) + ".bin";
                c.file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
                if (c.file < 0)
                    return 3;
                connections.push_back(c);
            }
        }
        for (size_t i = 0; i < connections.size();) {
            bool closeNow = false;
            if (readAvailable(connections[i], closeAfter, closeNow)) {
                ++i;
                continue;
            }
            closeConnection(connections[i]);
            connections.erase(connections.begin() + static_cast<long>(i));
            if (closeNow && listening) {
                ::close(listener);
                listening = false;
            }
        }
        if (!listening && connections.empty())
            return 0;
    }
    // Asked to go: nothing new is accepted, and what the connections hold is stored.
    if (listening)
        ::close(listener);
    for (Connection& c : connections) {
        bool closeNow = false;
        readAvailable(c, closeAfter, closeNow);
        closeConnection(c);
    }
    return 0;
}
