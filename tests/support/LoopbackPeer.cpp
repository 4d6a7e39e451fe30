#include "support/LoopbackPeer.h"

// linux/tcp.h rather than netinet/tcp.h: glibc's struct tcp_info lacks the window.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "support/Ports.h"

namespace qel::test {

// One entry per connection, guarded by m_Mutex. fd becomes -1 once the socket is closed from
// either side, while the other fields stay readable, so a test can still ask for the bytes of a
// finished connection.
struct LoopbackPeer::Connection {
    int fd = -1;
    // While this is false, serve leaves the socket out of its poll, so a close by the other side
    // goes unnoticed until reading resumes.
    bool reading = true;
    // Set by readFrom on end of file or a receive error, and also when close ends the connection
    // from this side.
    bool ended = false;
    std::string bytes;
    // Grows with every read even when keepBytes is off and bytes stays empty.
    unsigned long long count = 0;
    std::string held;
};

namespace {

sockaddr_in loopback(unsigned short port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// The kernel's TCP state of the socket with this local address and this peer, whichever
// process owns it, as `ss -i` shows it (sock_diag); false when there is none.
bool tcpInfoOf(const sockaddr_in& local, const sockaddr_in& peer, tcp_info& info) {
    const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0)
        return false;
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } query{};
    query.header.nlmsg_len = sizeof query;
    query.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    // Without NLM_F_DUMP the kernel looks up the one socket with these addresses and ports, so a
    // single recv takes the answer.
    query.header.nlmsg_flags = NLM_F_REQUEST;
    query.request.sdiag_family = AF_INET;
    query.request.sdiag_protocol = IPPROTO_TCP;
    // Extensions are requested as bits counted from 1: INET_DIAG_INFO is 2, so its bit is 1 << 1.
    // Without it the answer carries no tcp_info.
    query.request.idiag_ext = 1 << (INET_DIAG_INFO - 1);
    query.request.idiag_states = ~0U;
    // Ports and addresses are in network byte order on both sides, so they are copied without
    // conversion.
    query.request.id.idiag_sport = local.sin_port;
    query.request.id.idiag_dport = peer.sin_port;
    query.request.id.idiag_src[0] = local.sin_addr.s_addr;
    query.request.id.idiag_dst[0] = peer.sin_addr.s_addr;
    // The socket's cookie is not known here; this value makes the kernel match by addresses and
    // ports alone.
    query.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    query.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    bool found = false;
    alignas(nlmsghdr) char answer[8192];
    ssize_t n = -1;
    if (::send(fd, &query, sizeof query, 0) == static_cast<ssize_t>(sizeof query))
        n = ::recv(fd, answer, sizeof answer, 0);
    for (auto* h = reinterpret_cast<nlmsghdr*>(answer); n > 0 && NLMSG_OK(h, n);
         h = NLMSG_NEXT(h, n)) {
        // When no socket matches, the kernel answers with an error message of another type, and
        // found stays false.
        if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY)
            break;
        auto* message = static_cast<inet_diag_msg*>(NLMSG_DATA(h));
        // What remains after the netlink header and the fixed inet_diag_msg is the length of the
        // attributes; RTA_NEXT reduces it as the loop advances.
        int length = static_cast<int>(h->nlmsg_len - NLMSG_LENGTH(sizeof *message));
        for (auto* a = reinterpret_cast<rtattr*>(message + 1); RTA_OK(a, length);
             a = RTA_NEXT(a, length)) {
            if (a->rta_type != INET_DIAG_INFO)
                continue;
            // The kernel's tcp_info may be shorter or longer than the one this was compiled with,
            // so the copy takes the smaller size and the rest stays zero.
            std::memset(&info, 0, sizeof info);
            std::memcpy(&info, RTA_DATA(a), std::min(sizeof info, size_t(RTA_PAYLOAD(a))));
            // A kernel whose structure ends before the send window would leave a zero there, which
            // stallsSender would take for a full receiver. The answer therefore counts only if it
            // reaches past that field.
            found = RTA_PAYLOAD(a) >= offsetof(tcp_info, tcpi_snd_wnd) + sizeof info.tcpi_snd_wnd;
        }
    }
    ::close(fd);
    return found;
}

}  // namespace

LoopbackPeer::LoopbackPeer() : LoopbackPeer(Options()) {}

LoopbackPeer::LoopbackPeer(const Options& options) : m_Options(options) {
    // Both ends are non-blocking: the drain in serve ends when the pipe is empty, and wake cannot
    // hang on a full one. If there is no pipe, poll ignores the -1 and its timeout of 100 ms still
    // lets commands through.
    if (::pipe2(m_Wake, O_CLOEXEC | O_NONBLOCK) != 0)
        m_Wake[0] = m_Wake[1] = -1;
    // The thread starts last, since serve uses the options and the pipe at once.
    m_Thread = std::thread([this] { serve(); });
}

LoopbackPeer::~LoopbackPeer() {
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Stop = true;
    }
    // The flag is set before the wake, so the thread sees it on its next round. Sockets are closed
    // only after the join, when serve can no longer use them.
    wake();
    m_Thread.join();
    for (auto& c : m_Connections)
        if (c->fd >= 0)
            ::close(c->fd);
    if (m_Listener >= 0)
        ::close(m_Listener);
    ::close(m_Wake[0]);
    ::close(m_Wake[1]);
}

// Makes the listener's socket. It is non-blocking because acceptAll accepts until the kernel has
// no more, and a blocking listener would hold the peer's thread, and its lock, there.
int LoopbackPeer::newSocket() const {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd >= 0 && m_Options.receiveBuffer > 0)
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &m_Options.receiveBuffer,
                     sizeof m_Options.receiveBuffer);
    return fd;
}

bool LoopbackPeer::listen(unsigned short wanted) {
    bool listening = false;
    run([&] {
        // A port from freeLoopbackPort can be taken by another process before the bind, so each
        // attempt asks for a new one. A port given by the caller is tried again unchanged.
        for (int attempt = 0; attempt < 20 && !listening; ++attempt) {
            const unsigned short port = wanted != 0 ? wanted : freeLoopbackPort();
            const int fd = newSocket();
            const int on = 1;
            ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
            const sockaddr_in a = loopback(port);
            if (port != 0 && fd >= 0 &&
                ::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0 &&
                ::listen(fd, 128) == 0) {
                m_Listener = fd;
                m_Port = port;
                listening = true;
            } else if (fd >= 0) {
                ::close(fd);
            }
        }
    });
    return listening;
}

void LoopbackPeer::stopListening() {
    // Closing on the peer's thread keeps the descriptor from going away while serve is polling it.
    run([this] {
        if (m_Listener >= 0)
            ::close(m_Listener);
        m_Listener = -1;
    });
}

int LoopbackPeer::connect(unsigned short port) {
    // A blocking connect on the caller's thread: the listener answers from the kernel.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    if (m_Options.receiveBuffer > 0)
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &m_Options.receiveBuffer,
                     sizeof m_Options.receiveBuffer);
    const sockaddr_in a = loopback(port);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    int index = -1;
    // The socket is connected before it becomes an entry, so a failed attempt uses up no index.
    // The vector is changed on the peer's thread, and serve polls the new socket in the same
    // round.
    run([&] {
        auto c = std::make_unique<Connection>();
        c->fd = fd;
        c->reading = !m_Options.stalled;
        m_Connections.push_back(std::move(c));
        index = static_cast<int>(m_Connections.size()) - 1;
    });
    return index;
}

size_t LoopbackPeer::connections() const {
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_Connections.size();
}

std::string LoopbackPeer::bytes(size_t connection) const {
    std::lock_guard<std::mutex> lock(m_Mutex);
    return connection < m_Connections.size() ? m_Connections[connection]->bytes : std::string();
}

unsigned long long LoopbackPeer::byteCount(size_t connection) const {
    std::lock_guard<std::mutex> lock(m_Mutex);
    return connection < m_Connections.size() ? m_Connections[connection]->count : 0;
}

bool LoopbackPeer::ended(size_t connection) const {
    std::lock_guard<std::mutex> lock(m_Mutex);
    return connection < m_Connections.size() && m_Connections[connection]->ended;
}

std::string LoopbackPeer::heldAtReset(size_t connection) const {
    std::lock_guard<std::mutex> lock(m_Mutex);
    return connection < m_Connections.size() ? m_Connections[connection]->held : std::string();
}

void LoopbackPeer::setReading(size_t connection, bool reading) {
    // Commands run between two rounds of reads, so once this returns after a stall, no further
    // byte is read from the connection. An unknown index is ignored.
    run([&] {
        if (connection < m_Connections.size())
            m_Connections[connection]->reading = reading;
    });
}

void LoopbackPeer::close(size_t connection, bool reset) {
    // A connection that is already closed is left as it is, so a second call changes neither ended
    // nor the held bytes.
    run([&] {
        if (connection >= m_Connections.size() || m_Connections[connection]->fd < 0)
            return;
        Connection& c = *m_Connections[connection];
        if (reset) {
            // What the socket holds goes with the reset; the test may want to know what it was.
            char buffer[65536];
            for (;;) {
                // A peek starts at the front of the queue each time, so a longer result replaces
                // held instead of being added to it. With 3000 bytes waiting, the first peek
                // returns 3000, less than the buffer, and the loop ends.
                const ssize_t n = ::recv(c.fd, buffer, sizeof buffer, MSG_PEEK | MSG_DONTWAIT);
                if (n <= 0 || static_cast<size_t>(n) <= c.held.size())
                    break;
                c.held.assign(buffer, static_cast<size_t>(n));
                if (static_cast<size_t>(n) < sizeof buffer)
                    break;
            }
            // Lingering for zero seconds makes the close send a reset and drop whatever is still
            // queued.
            linger abort{1, 0};
            ::setsockopt(c.fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        }
        ::close(c.fd);
        c.fd = -1;
        c.ended = true;
    });
}

void LoopbackPeer::closeAll(bool reset) {
    // The count is taken once, and each close is a command of its own, so connections accepted in
    // between stay open.
    const size_t count = connections();
    for (size_t i = 0; i < count; ++i)
        close(i, reset);
}

size_t LoopbackPeer::unread(size_t connection) const {
    std::lock_guard<std::mutex> lock(m_Mutex);
    int bytes = 0;
    if (connection >= m_Connections.size() || m_Connections[connection]->fd < 0 ||
        ::ioctl(m_Connections[connection]->fd, FIONREAD, &bytes) != 0)
        return 0;
    return static_cast<size_t>(bytes);
}

bool LoopbackPeer::stallsSender(size_t connection) const {
    int fd = -1;
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        if (connection >= m_Connections.size())
            return false;
        fd = m_Connections[connection]->fd;
    }
    // The lookup is for the sender's socket, whose local address is this socket's peer and whose
    // peer is this socket. The two addresses are therefore passed to tcpInfoOf the other way
    // round.
    sockaddr_in self{}, other{};
    socklen_t selfLength = sizeof self, otherLength = sizeof other;
    if (fd < 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&self), &selfLength) != 0 ||
        ::getpeername(fd, reinterpret_cast<sockaddr*>(&other), &otherLength) != 0)
        return false;
    tcp_info sent{};
    if (!tcpInfoOf(other, self, sent))
        return false;
    // No room left, and no segment of the sender waits for an acknowledgement.
    return sent.tcpi_snd_wnd == 0 && sent.tcpi_unacked == 0;
}

bool LoopbackPeer::waitFor(const std::function<bool(const LoopbackPeer&)>& condition,
                           std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::chrono::milliseconds pause(1);
    // The condition runs without m_Mutex held, because the accessors it calls lock it themselves.
    // It is checked before the deadline, so it is tried once even with a timeout of zero.
    while (!condition(*this)) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(pause);
        // The pauses are 1, 2, 4, 8 and then 10 ms, which answers quickly at first without keeping
        // the processor busy in a long wait.
        pause = std::min(pause * 2, std::chrono::milliseconds(10));
    }
    return true;
}

// Commands run in the order they were queued, so ticket 5 is done once m_Completed reaches 5. It
// must not be called from a command: that thread already holds m_Mutex and would wait for itself.
void LoopbackPeer::run(const std::function<void()>& command) {
    std::unique_lock<std::mutex> lock(m_Mutex);
    m_Commands.push_back(command);
    const unsigned long ticket = ++m_Issued;
    lock.unlock();
    // The command is queued before the byte is written. If the thread is not in poll yet, the byte
    // stays in the pipe and ends the next poll at once.
    wake();
    lock.lock();
    m_Done.wait(lock, [&] { return m_Completed >= ticket; });
}

void LoopbackPeer::wake() {
    const char byte = 1;
    (void)!::write(m_Wake[1], &byte, 1);
}

void LoopbackPeer::acceptAll() {
    for (;;) {
        const int fd = ::accept4(m_Listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        // Usually there is just nothing left to accept; another error ends the round too, and
        // serve tries again in the next one.
        if (fd < 0)
            return;
        auto c = std::make_unique<Connection>();
        c->fd = fd;
        c->reading = !m_Options.stalled;
        m_Connections.push_back(std::move(c));
    }
}

void LoopbackPeer::readFrom(Connection& c) {
    char buffer[65536];
    // With readChunk 1000 a round takes at most 1000 bytes; a chunk above 65536 is cut to the
    // buffer.
    const size_t want =
        m_Options.readChunk != 0 ? std::min(m_Options.readChunk, sizeof buffer) : sizeof buffer;
    for (;;) {
        const ssize_t n = ::recv(c.fd, buffer, want, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return;
        // End of file and a reset are treated alike. The bytes before them were already added by
        // earlier passes or rounds.
        if (n <= 0) {
            c.ended = true;
            ::close(c.fd);
            c.fd = -1;
            return;
        }
        if (m_Options.keepBytes)
            c.bytes.append(buffer, static_cast<size_t>(n));
        c.count += static_cast<unsigned long long>(n);
        // A slow reader takes one chunk per round; otherwise the loop goes on until the socket is
        // empty.
        if (m_Options.readChunk != 0)
            return;
    }
}

// Everything the peer does happens here, under its lock except for the wait in poll.
void LoopbackPeer::serve() {
    std::unique_lock<std::mutex> lock(m_Mutex);
    while (!m_Stop) {
        std::vector<std::function<void()>> commands;
        // The batch is moved out before it runs, and m_Mutex stays held throughout, so callers see
        // its effects only when the whole batch is done.
        commands.swap(m_Commands);
        for (auto& command : commands) {
            command();
            ++m_Completed;
        }
        if (!commands.empty())
            m_Done.notify_all();

        // The wake pipe is entry 0 and the listener, if there is one, entry 1; the connections
        // follow in the order of polled. The index arithmetic below depends on this.
        std::vector<pollfd> waits{{m_Wake[0], POLLIN, 0}};
        // Plain pointers stay valid when acceptAll grows m_Connections, because each entry is
        // allocated on its own.
        std::vector<Connection*> polled;
        if (m_Listener >= 0)
            waits.push_back({m_Listener, POLLIN, 0});
        for (auto& c : m_Connections) {
            if (c->fd >= 0 && c->reading) {
                waits.push_back({c->fd, POLLIN, 0});
                polled.push_back(c.get());
            }
        }
        lock.unlock();
        ::poll(waits.data(), waits.size(), 100);
        // Draining comes before the next swap of m_Commands. A command whose byte is taken here
        // was queued earlier and is found by that swap.
        char drained[64];
        while (::read(m_Wake[0], drained, sizeof drained) > 0) {
        }
        lock.lock();
        if (m_Listener >= 0)
            acceptAll();
        // Commands queued meanwhile may have closed some of them; those are skipped.
        const size_t first = m_Listener >= 0 ? 2 : 1;
        for (size_t i = 0; i < polled.size(); ++i) {
            if ((waits[first + i].revents & (POLLIN | POLLHUP | POLLERR)) != 0 &&
                polled[i]->fd == waits[first + i].fd && polled[i]->reading)
                readFrom(*polled[i]);
        }
        if (m_Options.readPause.count() > 0) {
            // The lock is released so that the accessors still answer during the pause; commands
            // wait until it is over.
            lock.unlock();
            std::this_thread::sleep_for(m_Options.readPause);
            lock.lock();
        }
    }
    // Commands of callers still waiting complete without effect.
    m_Completed = m_Issued;
    m_Done.notify_all();
}

LoopbackClient::LoopbackClient(unsigned short port, int receiveBuffer)
    : LoopbackClient("127.0.0.1", port, receiveBuffer) {}

LoopbackClient::LoopbackClient(const char* address, unsigned short port, int receiveBuffer) {
    m_Fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_Fd < 0) {
        // The error is kept instead of thrown, so a test can check a refused connection through
        // error(). After a failed connect the socket stays open until close.
        m_Error = errno;
        return;
    }
    if (receiveBuffer > 0)
        ::setsockopt(m_Fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof(receiveBuffer));
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(port);
    ::inet_pton(AF_INET, address, &peer.sin_addr);
    if (::connect(m_Fd, reinterpret_cast<sockaddr*>(&peer), sizeof(peer)) != 0)
        m_Error = errno;
}

LoopbackClient::~LoopbackClient() {
    close();
}

unsigned short LoopbackClient::localPort() const {
    sockaddr_in self{};
    socklen_t length = sizeof(self);
    if (m_Fd < 0 || ::getsockname(m_Fd, reinterpret_cast<sockaddr*>(&self), &length) != 0)
        return 0;
    return ntohs(self.sin_port);
}

// send may take only a part: of 10 bytes it may accept 4, and the next call continues with the
// other 6. On false, an unknown part may already have been sent.
bool LoopbackClient::write(const std::string& bytes) {
    size_t at = 0;
    while (at < bytes.size()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error; otherwise SIGPIPE would
        // end the test process.
        const ssize_t n = ::send(m_Fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        at += static_cast<size_t>(n);
    }
    return true;
}

std::string LoopbackClient::readSome(size_t most, std::chrono::milliseconds wait) {
    if (m_Fd < 0 || m_Ended)
        return {};
    pollfd readable{m_Fd, POLLIN, 0};
    // A negative timeout would make poll wait forever, so it is raised to 0.
    if (::poll(&readable, 1, static_cast<int>(std::max<long long>(0, wait.count()))) <= 0)
        return {};
    char chunk[65536];
    const ssize_t n = ::recv(m_Fd, chunk, std::min(sizeof(chunk), most), 0);
    // The limit has to be above 0, because a recv that returns 0 is taken as the end. A receive
    // error sets m_Ended as well.
    if (n <= 0) {
        m_Ended = true;
        return {};
    }
    return std::string(chunk, static_cast<size_t>(n));
}

// The quiet time applies to each wait and not to the whole call: with 50 ms, a sender that writes
// every 40 ms keeps it reading. Only the missing bytes are asked for, so the result is never
// longer than count.
std::string LoopbackClient::read(size_t count, std::chrono::milliseconds quiet) {
    std::string out;
    while (out.size() < count && !m_Ended) {
        const std::string chunk = readSome(count - out.size(), quiet);
        if (chunk.empty())
            break;
        out += chunk;
    }
    return out;
}

bool LoopbackClient::seesEnd(std::chrono::milliseconds timeout, std::string* into) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!m_Ended) {
        // The remaining time is computed anew for each read, so a sender that keeps writing cannot
        // extend the timeout. Less than one millisecond rounds down to 0 and ends the loop.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            break;
        const std::string chunk = readSome(std::string::npos, left);
        if (into != nullptr)
            *into += chunk;
    }
    return m_Ended;
}

void LoopbackClient::reset() {
    if (m_Fd >= 0) {
        linger hard{1, 0};
        ::setsockopt(m_Fd, SOL_SOCKET, SO_LINGER, &hard, sizeof(hard));
    }
    close();
}

// May be called repeatedly: the -1 keeps the destructor from closing a descriptor number that has
// since been given to something else.
void LoopbackClient::close() {
    if (m_Fd >= 0)
        ::close(m_Fd);
    m_Fd = -1;
}

}  // namespace qel::test
