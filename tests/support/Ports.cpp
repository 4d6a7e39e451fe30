#include "support/Ports.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <stdio.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace qel::test {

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

int listenOnLoopback(unsigned short& port, int backlog) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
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

bool connectedTo(pid_t pid, unsigned short port) {
    // The process's sockets, by inode.
    std::set<std::string> inodes;
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    if (DIR* dir = ::opendir(fds.c_str())) {
        while (const dirent* entry = ::readdir(dir)) {
            char target[64];
            const std::string link = fds + "/" + entry->d_name;
            const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
            if (n > 9 && std::string(target, 8) == "socket:[")
                inodes.insert(std::string(target + 8, static_cast<size_t>(n) - 9));
        }
        ::closedir(dir);
    }
    // Lines "sl local rem st ... inode": the remote address ends in ":PORT" (hexadecimal), and
    // state 01 is ESTABLISHED.
    char wanted[8];
    snprintf(wanted, sizeof wanted, ":%04X", port);
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, skip, inode;
            fields >> slot >> local >> remote >> state;
            for (int i = 0; i < 5; ++i)
                fields >> skip;
            fields >> inode;
            if (state == "01" && remote.size() > 5 &&
                remote.compare(remote.size() - 5, 5, wanted) == 0 && inodes.count(inode) != 0)
                return true;
        }
    }
    return false;
}

size_t establishedAt(unsigned short port) {
    size_t count = 0;
    FILE* tcp = fopen("/proc/net/tcp", "r");
    if (tcp == nullptr)
        return 0;
    char line[512];
    while (fgets(line, sizeof line, tcp) != nullptr) {
        unsigned int localPort = 0, state = 0;
        if (sscanf(line, " %*d: %*8x:%x %*8x:%*x %x", &localPort, &state) == 2 &&
            localPort == port && state == 0x01)
            ++count;
    }
    fclose(tcp);
    return count;
}

}  // namespace qel::test
