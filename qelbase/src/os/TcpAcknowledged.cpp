#include "os/TcpAcknowledged.h"

// linux/tcp.h, not netinet/tcp.h: glibc's struct tcp_info ends before the byte counters. This
// file includes nothing else that would bring in glibc's definition.
#include <linux/tcp.h>
#include <netinet/in.h>
#include <stddef.h>
#include <string.h>
#include <sys/socket.h>

namespace qel::base::os {

bool acknowledgedBytes(int fd, uint64_t& bytes) {
    tcp_info info;
    memset(&info, 0, sizeof info);
    socklen_t length = sizeof info;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0 ||
        length < offsetof(tcp_info, tcpi_bytes_acked) + sizeof info.tcpi_bytes_acked)
        return false;
    bytes = info.tcpi_bytes_acked;
    return true;
}

}  // namespace qel::base::os
