// Logger::startIPCServer and Logger::startIPCClient through the shared library, as an
// application uses them: where the collector listens, how it joins an output that exists, how
// the client output counts what it did not deliver, and that nothing stays behind.
#include <gtest/gtest.h>

#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <qel/base/log/Context.h>
#include <qel/base/log/Logger.h>

#include "support/ChildProcess.h"
#include "support/DltMessages.h"
#include "support/IPCLogTestSupport.h"
#include "support/Ports.h"
#include "support/TempDir.h"

namespace qel::test::ipc {

using base::log::ContextStandard;
using base::log::Logger;

namespace {

constexpr unsigned int kQueueCapacity = 100;

bool create() {
    return Logger::create("IPCT", "IPC logger test", "ECU9", nullptr, 0, 1024, kQueueCapacity, true,
                          false);
}

// Starts the IPC log server on a loopback port that was free; 0 when none could be had.
unsigned short startCollector() {
    for (int attempt = 0; attempt < 20; ++attempt) {
        const unsigned short port = freeLoopbackPort();
        if (Logger::startIPCServer(port))
            return port;
    }
    return 0;
}

size_t entries(const char* path) {
    size_t count = 0;
    if (DIR* dir = ::opendir(path)) {
        while (::readdir(dir) != nullptr)
            ++count;
        ::closedir(dir);
    }
    return count;
}

// A TCP listener of the test on the loopback interface; connections wait in its backlog until
// accepted, and accepted ones are read only when the test says so.
class Listener {
public:
    Listener() {
        m_Fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof a;
        // Small, so that a peer that does not read fills it soon.
        const int buffer = 64 * 1024;
        ::setsockopt(m_Fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
        if (::bind(m_Fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
            ::listen(m_Fd, 8) == 0 &&
            ::getsockname(m_Fd, reinterpret_cast<sockaddr*>(&a), &length) == 0)
            m_Port = ntohs(a.sin_port);
    }
    ~Listener() {
        if (m_Peer >= 0)
            ::close(m_Peer);
        ::close(m_Fd);
    }
    unsigned short port() const { return m_Port; }
    bool accept() {
        m_Peer = ::accept4(m_Fd, nullptr, nullptr, SOCK_CLOEXEC);
        return m_Peer >= 0;
    }
    // Reads what has arrived until nothing more comes for `quiet`.
    std::string readAll(std::chrono::milliseconds quiet) {
        std::string out;
        char buffer[65536];
        for (;;) {
            pollfd readable{m_Peer, POLLIN, 0};
            if (::poll(&readable, 1, static_cast<int>(quiet.count())) <= 0)
                return out;
            const ssize_t n = ::recv(m_Peer, buffer, sizeof buffer, 0);
            if (n <= 0)
                return out;
            out.append(buffer, static_cast<size_t>(n));
        }
    }

private:
    int m_Fd = -1;
    int m_Peer = -1;
    unsigned short m_Port = 0;
};

std::vector<dlt::Message> messagesIn(const std::string& path, bool& complete) {
    return dlt::splitStored(readFile(path), &complete);
}

bool hasText(const std::vector<dlt::Message>& messages, const std::string& text) {
    for (const dlt::Message& m : messages)
        if (m.text() == text)
            return true;
    return false;
}

}  // namespace

TEST(IPCLogger, StartOperationsWithoutALoggerFail) {
    EXPECT_FALSE(Logger::startIPCServer(freeLoopbackPort()));
    EXPECT_FALSE(Logger::startIPCClient("127.0.0.1", freeLoopbackPort()));
}

// The collector is a listening port like the TCP server output: a product keeps it on the
// loopback interface with socket_bind_address, and a bad address opens nothing.
TEST(IPCLoggerSocket, CollectorListensWhereSocketBindAddressSays) {
    ASSERT_TRUE(create());
    TempDir dir("qel-ipc-bind");
    ASSERT_TRUE(Logger::startFile(dir.file("all.dlt"), true));
    unsigned short port = 0;
    {
        ScopedMainSection loopback("socket_bind_address=127.0.0.1\n");
        port = startCollector();
        ASSERT_NE(port, 0);
        EXPECT_EQ(RawPeer("127.0.0.2", port).error(), ECONNREFUSED);
        RawPeer local("127.0.0.1", port);
        ASSERT_TRUE(local.connected());
        ASSERT_TRUE(local.send(logRequest(1, contentPiece("PEER", "over loopback"))));
        bool complete = false;
        EXPECT_TRUE(eventually(
            [&] { return hasText(messagesIn(dir.file("all.dlt"), complete), "over loopback"); }));
    }
    {
        ScopedMainSection bad("socket_bind_address=127.0.0.256\n");
        EXPECT_FALSE(Logger::startIPCServer(freeLoopbackPort()));
        // The collector that runs is left as it is. (Its client is taken before the setting
        // changes again: the collector reads settings for every client it takes.)
        RawPeer again("127.0.0.1", port);
        ASSERT_TRUE(again.send(logRequest(1, contentPiece("PEER", "still collecting"))));
        bool complete = false;
        EXPECT_TRUE(eventually([&] {
            return hasText(messagesIn(dir.file("all.dlt"), complete), "still collecting");
        }));
    }
    // Without the setting the port is open on every IPv4 address.
    const unsigned short everywhere = startCollector();
    ASSERT_NE(everywhere, 0);
    EXPECT_TRUE(RawPeer("127.0.0.2", everywhere).connected());
    Logger::reset(false);
}

// The file output stays: the process's own records and the collected ones go into one file, in
// the order they reached the queue.
TEST(IPCLoggerSocket, CollectorAfterStartFileWritesIntoTheSameFile) {
    ASSERT_TRUE(create());
    TempDir dir("qel-ipc-file");
    const std::string path = dir.file("all.dlt");
    ASSERT_TRUE(Logger::startFile(path, true));
    ASSERT_TRUE(Logger::finishInit());
    ContextStandard own("ipc::test::Own", 0xD1F, nullptr);
    own.warn("own before");
    ScopedMainSection loopback("socket_bind_address=127.0.0.1\n");
    const unsigned short port = startCollector();
    ASSERT_NE(port, 0);
    RawPeer peer("127.0.0.1", port);
    ASSERT_TRUE(peer.send(logRequest(1, contentPiece("PEER", "collected 1")) +
                          logRequest(2, contentPiece("PEER", "collected 2"))));
    bool complete = false;
    ASSERT_TRUE(eventually([&] { return hasText(messagesIn(path, complete), "collected 2"); }));
    own.warn("own after");
    Logger::reset(false);

    const std::vector<dlt::Message> messages = messagesIn(path, complete);
    EXPECT_TRUE(complete);
    std::vector<std::string> sequence;
    for (const dlt::Message& m : messages) {
        if (m.text().rfind("own ", 0) == 0 || m.apid == "PEER")
            sequence.push_back(m.apid + " " + m.text());
    }
    EXPECT_EQ(sequence, (std::vector<std::string>{"IPCT own before", "PEER collected 1",
                                                  "PEER collected 2", "IPCT own after"}));
    // The collector's stream frames the pieces: its own storage header, HTYP, counter, length.
    for (const dlt::Message& m : messages) {
        EXPECT_EQ(m.htyp, 0x15);
        EXPECT_TRUE(m.argsDecoded) << m.apid << " " << m.ctid;
    }
}

// What the IPC client output did not hand to its socket is counted like the TCP client's: a
// collector that stops reading makes writes pend until the adapter's bound, and the rest is
// lost; once it reads again every record has arrived or is counted.
TEST(IPCLoggerSocket, ClientCountsEveryRecordItsSocketDidNotTake) {
    ASSERT_TRUE(create());
    Listener collector;
    ASSERT_NE(collector.port(), 0);
    ASSERT_TRUE(Logger::startIPCClient("127.0.0.1", collector.port()));
    ASSERT_TRUE(Logger::finishInit());
    ASSERT_TRUE(collector.accept());
    ASSERT_TRUE(eventually([] { return Logger::isConnected() && Logger::getLogQueueSize() == 0; }));
    ContextStandard log("ipc::test::Stalled", 0xD1F, nullptr);
    const std::string filler(900, 'f');
    for (int i = 0; i < 20000; ++i)
        log.warn("%d %s", i, filler.c_str());
    EXPECT_GT(Logger::getPendingMessages(), 0U);
    EXPECT_GT(Logger::getLostMessages(), 0U);

    std::string bytes = collector.readAll(500ms);
    ASSERT_TRUE(eventually([] { return Logger::getPendingMessages() == 0; }));
    log.warn("last");
    bytes += collector.readAll(500ms);
    RecordingHandler requests;
    IPCDecoder decoder(&requests, nullptr);
    feed(decoder, bytes);
    ASSERT_FALSE(requests.dispatches.empty());
    const uint32_t written = requests.dispatches.back().packet.sequence();
    EXPECT_EQ(Logger::getLostMessages(), written - requests.dispatches.size());
    EXPECT_EQ(Logger::getPendingMessages(), 0U);
    Logger::reset(false);
}

// Each cycle starts a collector and a client output with their threads and sockets; a reset
// must leave nothing of them.
TEST(IPCLoggerLifetime, RepeatedCyclesLeaveNoThreadOrDescriptorBehind) {
    const auto result = runInChild([]() -> int {
        Listener elsewhere;
        ScopedMainSection loopback("socket_bind_address=127.0.0.1\n");
        auto cycle = [&](int n) {
            EXPECT_TRUE(create());
            EXPECT_NE(startCollector(), 0);
            EXPECT_TRUE(Logger::startIPCClient("127.0.0.1", elsewhere.port()));
            Logger::finishInit();
            ContextStandard("ipc::test::Cycle", 0xD1F, nullptr).warn("cycle %d", n);
            Logger::reset(false);
        };
        // The first cycle may leave what lives once per process (a sanitizer's own thread).
        cycle(0);
        const size_t threads = entries("/proc/self/task");
        const size_t descriptors = entries("/proc/self/fd");
        for (int n = 1; n <= 10; ++n)
            cycle(n);
        EXPECT_EQ(entries("/proc/self/task"), threads);
        EXPECT_EQ(entries("/proc/self/fd"), descriptors);
        return 0;
    });
    EXPECT_EQ(result.status, 0) << result.out << result.err;
}

// A process that never resets: its exit ends the workers and closes the sockets.
TEST(IPCLoggerLifetime, ExitWithoutResetEndsTheThreads) {
    const auto result = runInChild(
        []() -> int {
            Listener elsewhere;
            ScopedMainSection loopback("socket_bind_address=127.0.0.1\n");
            if (!create() || startCollector() == 0 ||
                !Logger::startIPCClient("127.0.0.1", elsewhere.port()))
                return 2;
            Logger::finishInit();
            ContextStandard("ipc::test::Exit", 0xD1F, nullptr).warn("exiting");
            ::exit(0);
        },
        20s);
    EXPECT_FALSE(result.timedOut);
    EXPECT_EQ(result.status, 0) << result.out << result.err;
}

}  // namespace qel::test::ipc
