/*
 * Obtains loopback ports and sockets for tests, and observes TCP connections of any process from
 * outside by reading the kernel's tables under /proc. The observing functions filter the rows that
 * tcpSockets parses, and connectedTo also matches them against the descriptors of one process.
 * Each call reads the tables afresh and keeps nothing, so a result is a snapshot, and a test that
 * waits for a change has to ask again. Both ends of a loopback connection have a row, so the
 * choice of local or remote port decides which end is meant.
 */
#include "support/Ports.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <stdio.h>
#include <sys/socket.h>
#include <unistd.h>

#include <set>
#include <string>

namespace qel::test {

// Binds to port 0, for which the kernel picks a free port, and asks getsockname which one it was.
// The socket is closed before returning, so the port is not reserved.
unsigned short freeLoopbackPort() {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return 0;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    unsigned short port = 0;
    if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 &&
        ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    ::close(s);
    return port;
}

// The descriptor belongs to the caller. On failure port keeps its value, since it is written only
// after every step has succeeded.
int listenOnLoopback(unsigned short& port, int backlog, int receiveBuffer) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && receiveBuffer > 0)
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof(receiveBuffer));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    // The order matters: getsockname comes after the bind, because only then does a requested port
    // 0 have its real number in address.
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(fd, backlog) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        if (fd >= 0)
            ::close(fd);
        return -1;
    }
    port = ntohs(address.sin_port);
    return fd;
}

// Connects in blocking mode and hands the descriptor to the caller, who has to close it.
int connectToLoopback(unsigned short port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(port);
    peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&peer), sizeof(peer)) == 0)
        return fd;
    if (fd >= 0)
        ::close(fd);
    return -1;
}

// A table that cannot be opened gives an empty list, which callers cannot tell from one without
// sockets.
std::vector<TcpSocket> tcpSockets(const char* table) {
    std::vector<TcpSocket> sockets;
    FILE* file = fopen(table, "r");
    if (file == nullptr)
        return sockets;
    // "sl local rem st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode", addresses
    // and ports in hexadecimal; IPv6 addresses are longer, hence no fixed width.
    char line[512];
    while (fgets(line, sizeof line, file) != nullptr) {
        unsigned int local = 0, remote = 0, state = 0;
        unsigned long tx = 0, rx = 0, inode = 0;
        // Skipped fields do not count, so a full row yields 6. The heading has no number in front
        // and is passed over here. A local address of 0100007F:1F90 gives port 0x1F90, which is
        // 8080.
        if (sscanf(line,
                   " %*d: %*[0-9A-Fa-f]:%x %*[0-9A-Fa-f]:%x %x %lx:%lx %*x:%*x %*x %*u %*u %lu",
                   &local, &remote, &state, &tx, &rx, &inode) != 6)
            continue;
        TcpSocket s;
        s.localPort = static_cast<unsigned short>(local);
        s.remotePort = static_cast<unsigned short>(remote);
        s.state = state;
        s.sendQueue = tx;
        s.receiveQueue = rx;
        // Kept as text because connectedTo compares it with the digits in a link's name.
        s.inode = std::to_string(inode);
        sockets.push_back(s);
    }
    fclose(file);
    return sockets;
}

bool connectedTo(pid_t pid, unsigned short port) {
    // The process's sockets, by inode.
    std::set<std::string> inodes;
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    // If the directory cannot be opened, because the process is gone or belongs to another user,
    // the set stays empty and the answer is false.
    if (DIR* dir = ::opendir(fds.c_str())) {
        while (const dirent* entry = ::readdir(dir)) {
            char target[64];
            const std::string link = fds + "/" + entry->d_name;
            const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
            // readlink adds no terminator, so the length comes from n. For socket:[12345] n is 14;
            // without the 8 characters in front and the closing bracket, 5 digits remain.
            if (n > 9 && std::string(target, 8) == "socket:[")
                inodes.insert(std::string(target + 8, static_cast<size_t>(n) - 9));
        }
        ::closedir(dir);
    }
    // Both tables are searched because an IPv6 socket is listed in the second one even when it is
    // connected to an IPv4 address. The remote address is not compared, only the port.
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"})
        for (const TcpSocket& s : tcpSockets(table))
            if (s.state == 0x01 && s.remotePort == port && inodes.count(s.inode) != 0)
                return true;
    return false;
}

size_t establishedAt(unsigned short port) {
    size_t count = 0;
    for (const TcpSocket& s : tcpSockets())
        count += s.localPort == port && s.state == 0x01;
    return count;
}

// Looks in the table instead of connecting, so the server does not see an extra client.
bool listeningOn(unsigned short port) {
    for (const TcpSocket& s : tcpSockets())
        if (s.localPort == port && s.state == 0x0A)
            return true;
    return false;
}

// With 3000 bytes unread at the client and 500 in the server's send queue, the result is 3500.
// Bytes that have arrived but are not acknowledged yet are in both queues and count twice for that
// moment. The state is not checked, so a closing connection still counts.
size_t kernelQueuedBytes(unsigned short clientPort, unsigned short serverPort) {
    size_t total = 0;
    for (const TcpSocket& s : tcpSockets()) {
        if (s.localPort == clientPort && s.remotePort == serverPort)
            total += s.receiveQueue;
        if (s.localPort == serverPort && s.remotePort == clientPort)
            total += s.sendQueue;
    }
    return total;
}

size_t unreadAt(unsigned short port) {
    size_t bytes = 0;
    for (const TcpSocket& s : tcpSockets())
        if (s.localPort == port && s.state == 0x01)
            bytes += s.receiveQueue;
    return bytes;
}

}  // namespace qel::test
