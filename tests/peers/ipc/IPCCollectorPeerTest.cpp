// One collecting process and the processes that send it their records, all of them qel-log runs:
// the collected file read back by dlt-convert and by the test's own splitter, a client that
// starts before its collector, a collector stopped by signals, and the runs that must fail.
#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <qel/base/ipc/IPCEncoder.h>

#include "support/ChildProcess.h"
#include "support/DltMessages.h"
#include "support/Eventually.h"
#include "support/IPCLogTestSupport.h"
#include "support/Ports.h"
#include "support/TempDir.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QEL_TEST_SANITIZED 1
#endif

namespace {

using namespace std::chrono_literals;
using qel::test::BackgroundProcess;
using qel::test::ChildOptions;
using qel::test::ChildResult;
using qel::test::readFile;
namespace dlt = qel::test::dlt;

// Matched as a prefix only, since the port number follows it. If the tool worded its startup
// record differently, Collector would never see it and port() would stay 0.
constexpr const char* kStartup = "qel-log collects IPC log records on port ";

using qel::test::eventually;

// Blocks until the tool has ended, so a test that needs the client to overlap with something else
// calls it from a thread of its own.
ChildResult run(const std::vector<std::string>& args, const std::string& input = "") {
    std::vector<std::string> argv{QEL_LOG_TOOL};
    argv.insert(argv.end(), args.begin(), args.end());
    ChildOptions options;
    options.input = input;
    return qel::test::runProgram(argv, options);
}

// lines("c1", 2) gives "c1-0\nc1-1\n". The running number makes each record distinct, so a loss, a
// repeat or a swap shows up against expectedTexts().
std::string lines(const std::string& stem, int count) {
    std::string out;
    for (int i = 0; i < count; ++i)
        out += stem + "-" + std::to_string(i) + "\n";
    return out;
}

// Reads the whole file afresh on each call, which lets the tests poll it while the collector is
// still writing. They ask for `complete` only once the collector has ended, because a read in
// between may stop inside a message.
std::vector<dlt::Message> messagesIn(const std::string& path, bool* complete = nullptr) {
    return dlt::splitStored(readFile(path), complete);
}

// The texts of one application's records in the collected file (its announcements and the
// library's own records left out by the stem).
std::vector<std::string> textsOf(const std::vector<dlt::Message>& messages, const std::string& apid,
                                 const std::string& stem) {
    std::vector<std::string> out;
    // rfind() from position 0 can only match at the start, so this is a prefix test. The hyphen
    // belongs to it: without it the stem "c1" would also accept "c10-0".
    for (const dlt::Message& m : messages)
        if (m.apid == apid && m.text().rfind(stem + "-", 0) == 0)
            out.push_back(m.text());
    return out;
}

// Same numbering as lines(), without the newlines. Comparing the whole vector checks number, order
// and content at once.
std::vector<std::string> expectedTexts(const std::string& stem, int count) {
    std::vector<std::string> out;
    for (int i = 0; i < count; ++i)
        out.push_back(stem + "-" + std::to_string(i));
    return out;
}

// qel-log --collect on a loopback port into a file, running in the background.
class Collector {
public:
    // `settings` are more arguments, for instance --main.ipc_max_clients=3.
    explicit Collector(const std::string& path, unsigned short port = 0,
                       const std::vector<std::string>& settings = {})
        : m_Path(path) {
        for (int attempt = 0; attempt < 10 && m_Port == 0; ++attempt) {
            const unsigned short candidate = port != 0 ? port : qel::test::freeLoopbackPort();
            m_Process = std::make_unique<BackgroundProcess>();
            std::vector<std::string> argv{
                QEL_LOG_TOOL, "--bind",      "127.0.0.1", "--collect", std::to_string(candidate),
                "--output",   "file:" + path};
            argv.insert(argv.end(), settings.begin(), settings.end());
            if (!m_Process->start(argv, path + ".out"))
                break;
            // Up once its startup record is in the file; a port in use ends it at once.
            if (eventually([&] { return started() || !m_Process->running(); }, 10s) && started())
                m_Port = candidate;
        }
    }
    bool started() const {
        for (const dlt::Message& m : messagesIn(m_Path))
            if (m.text().rfind(kStartup, 0) == 0)
                return true;
        return false;
    }
    unsigned short port() const { return m_Port; }
    BackgroundProcess& process() { return *m_Process; }
    std::string output() const { return readFile(m_Path + ".out"); }

private:
    std::string m_Path;
    // Set only after the startup record was seen, and kept after the process ends, so a test can
    // still try the port of a stopped collector.
    unsigned short m_Port = 0;
    std::unique_ptr<BackgroundProcess> m_Process;
};

std::string ipcClient(unsigned short port) {
    return "ipc-client:127.0.0.1:" + std::to_string(port);
}

// GoogleTest builds a new fixture for each test, so the tests do not share a directory and can
// reuse file names.
class IPCCollectorProcesses : public ::testing::Test {
protected:
    qel::test::TempDir m_Dir{"qel-ipc-peers"};
};

}  // namespace

TEST_F(IPCCollectorProcesses, ThreeClientProcessesEndUpCompleteAndInOrderInOneFile) {
    constexpr int kRecords = 400;
    const std::string path = m_Dir.file("all.dlt");
    Collector collector(path);
    ASSERT_NE(collector.port(), 0) << collector.output();

    // Sized before the threads start: each thread writes only its own element and the vector never
    // reallocates, so no lock is needed.
    std::vector<ChildResult> results(3);
    std::vector<std::thread> clients;
    for (int c = 0; c < 3; ++c) {
        // `c` is captured by value because the loop changes it while the threads run. The
        // references stay valid since all threads are joined below.
        clients.emplace_back([&, c] {
            const std::string app = "CLA" + std::to_string(c + 1);
            results[static_cast<size_t>(c)] =
                run({"--app", app, "--output", ipcClient(collector.port())},
                    lines("c" + std::to_string(c + 1), kRecords));
        });
    }
    for (std::thread& t : clients)
        t.join();
    for (const ChildResult& r : results)
        EXPECT_EQ(r.status, 0) << r.err;
    // A client's exit status covers its own side only; the collector may still be writing.
    // Stopping it before the records are in the file could fail the test for timing alone.
    ASSERT_TRUE(eventually([&] {
        const auto all = messagesIn(path);
        for (int c = 1; c <= 3; ++c)
            if (textsOf(all, "CLA" + std::to_string(c), "c" + std::to_string(c)).size() < kRecords)
                return false;
        return true;
    })) << collector.output();
    // Stopped before the final read, so that the splitter and dlt-convert see the same, no longer
    // growing file.
    EXPECT_EQ(collector.process().stop(), 0) << collector.output();

    bool complete = false;
    const auto all = messagesIn(path, &complete);
    EXPECT_TRUE(complete);
    // Order is promised within one client only. The three streams may interleave in any way, so
    // each is compared on its own.
    for (int c = 1; c <= 3; ++c) {
        const std::string app = "CLA" + std::to_string(c);
        const std::string stem = "c" + std::to_string(c);
        EXPECT_EQ(textsOf(all, app, stem), expectedTexts(stem, kRecords)) << app;
    }

    // Placed after the splitter's checks, so those still count on a machine without the tool.
    if (::access(QEL_DLT_CONVERT, X_OK) != 0)
        GTEST_SKIP() << "dlt-convert missing";
    const std::string shown = m_Dir.file("shown.txt");
    // Standard error goes into the same file, so a complaint from dlt-convert adds a line and
    // upsets the count of shown lines below.
    const std::string command =
        std::string("TZ=UTC '") + QEL_DLT_CONVERT + "' -a '" + path + "' > '" + shown + "' 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0);
    std::istringstream text(readFile(shown));
    std::string line;
    size_t shownLines = 0;
    // The number expected next for each application; operator[] starts a new entry at 0.
    std::map<std::string, int> next;
    while (std::getline(text, line)) {
        ++shownLines;
        for (int c = 1; c <= 3; ++c) {
            const std::string app = "CLA" + std::to_string(c);
            const std::string stem = "c" + std::to_string(c) + "-";
            if (line.find(" " + app + " ") == std::string::npos)
                continue;
            const size_t at = line.find("[" + stem);
            if (at == std::string::npos)
                continue;
            // Cuts out the number between the stem and the next blank. For "[c1-17 " with the
            // bracket at 0, the stem "c1-" has 3 characters and the blank is at 6: the cut starts
            // at 4 and is 6 - 0 - 1 - 3 = 2 long, giving "17".
            EXPECT_EQ(line.substr(at + 1 + stem.size(), line.find(' ', at) - at - 1 - stem.size()),
                      std::to_string(next[app]))
                << line;
            ++next[app];
        }
    }
    // dlt-convert shows every message of the file, the collected ones among them.
    EXPECT_EQ(shownLines, all.size());
    for (int c = 1; c <= 3; ++c)
        EXPECT_EQ(next["CLA" + std::to_string(c)], kRecords) << c;
}

// A burst far beyond what the socket output holds pending (5000) and what the queue keeps before
// the connection (1000): the tool waits for room, and every record arrives.
TEST_F(IPCCollectorProcesses, BurstBeyondTheSocketsBoundArrivesWhole) {
    constexpr int kRecords = 30000;
    const std::string path = m_Dir.file("burst.dlt");
    Collector collector(path);
    ASSERT_NE(collector.port(), 0) << collector.output();
    // A generous linger: it also bounds the wait for the connection on a loaded machine.
    const ChildResult r =
        run({"--app", "BRST", "--linger", "20", "--count", std::to_string(kRecords), "--output",
             ipcClient(collector.port()), "burst-record"});
    EXPECT_EQ(r.status, 0) << r.err;
    // All records carry the same text, so this test proves their number but not their order.
    auto count = [&] {
        size_t n = 0;
        for (const dlt::Message& m : messagesIn(path))
            n += m.apid == "BRST" && m.text() == "burst-record";
        return n;
    };
    // Compared for equality, so a surplus record fails the test just as a missing one does.
    EXPECT_TRUE(eventually([&] { return count() == kRecords; })) << count();
    EXPECT_EQ(collector.process().stop(), 0);
}

// The client keeps its records while nobody listens and hands them over, in order, once the
// collector is up; its exit status says they reached the socket.
TEST_F(IPCCollectorProcesses, ClientStartedBeforeTheCollectorDeliversWhatItKept) {
    constexpr int kRecords = 50;
    const std::string path = m_Dir.file("late.dlt");
    // Chosen up front because the client needs the port number before the collector exists.
    const unsigned short port = qel::test::freeLoopbackPort();
    ASSERT_NE(port, 0);
    ChildResult client;
    std::thread early([&] {
        client = run({"--app", "EARL", "--linger", "30", "--output", ipcClient(port)},
                     lines("early", kRecords));
    });
    // Gives the client time to start and find nobody listening; without the pause the collector
    // could be up first and the case would not be tested.
    std::this_thread::sleep_for(1500ms);
    Collector collector(path, port);
    // Joined before the next ASSERT: a failing ASSERT returns from the test, and destroying a
    // thread that is still joinable terminates the whole program. Only after the join may `client`
    // be read.
    early.join();
    ASSERT_NE(collector.port(), 0) << collector.output();
    EXPECT_EQ(client.status, 0) << client.err;
    ASSERT_TRUE(
        eventually([&] { return textsOf(messagesIn(path), "EARL", "early").size() >= kRecords; }));
    EXPECT_EQ(collector.process().stop(), 0);
    bool complete = false;
    const auto all = messagesIn(path, &complete);
    EXPECT_TRUE(complete);
    EXPECT_EQ(textsOf(all, "EARL", "early"), expectedTexts("early", kRecords));
}

TEST_F(IPCCollectorProcesses, CollectorStopsOnSigtermAndSigintWithItsFileComplete) {
    for (const int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(sig);
        // Both rounds share one directory, so the signal number keeps the second collector from
        // finding the first one's startup record.
        const std::string path = m_Dir.file("signal" + std::to_string(sig) + ".dlt");
        Collector collector(path);
        ASSERT_NE(collector.port(), 0) << collector.output();
        const ChildResult client =
            run({"--app", "SIGC", "--output", ipcClient(collector.port())}, lines("sig", 20));
        EXPECT_EQ(client.status, 0) << client.err;
        ASSERT_TRUE(
            eventually([&] { return textsOf(messagesIn(path), "SIGC", "sig").size() >= 20; }));
        const auto sent = std::chrono::steady_clock::now();
        collector.process().signal(sig);
        // Waits longer than the 5 s allowed below, so a collector that stops late but properly
        // fails on the time and not on its exit status.
        EXPECT_EQ(collector.process().wait(10s), 0) << collector.output();
        EXPECT_LT(std::chrono::steady_clock::now() - sent, 5s);
        EXPECT_EQ(collector.output(), "");
        bool complete = false;
        const auto all = messagesIn(path, &complete);
        EXPECT_TRUE(complete);
        EXPECT_EQ(textsOf(all, "SIGC", "sig"), expectedTexts("sig", 20));
        // The collector's port is closed with it.
        EXPECT_EQ(run({"--linger", "0.3", "--output", ipcClient(collector.port()), "x"}).status, 1);
    }
}

TEST_F(IPCCollectorProcesses, UnusableCollectorsAndClientsFailWithOneLine) {
    const std::string path = m_Dir.file("any.dlt");
    ChildResult r = run({"--collect", "3491", "x"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err,
              "qel-log: --collect needs an output that takes the collected records (file:, "
              "callback, server:, client: or ipc-client:)\n");
    // In turn: nothing after the prefix, no port, port 0, and an unexpected part after the port.
    for (const char* bad : {"ipc-client:", "ipc-client:host", "ipc-client:host:0",
                            "ipc-client:127.0.0.1:99:storage"}) {
        r = run({"--output", bad, "x"});
        EXPECT_EQ(r.status, 2) << bad;
        EXPECT_EQ(r.err.rfind("qel-log: bad output '", 0), 0U) << r.err;
    }
    // Port 0 is only this test's own sign for "pick one"; the tool refuses it as a usage error.
    EXPECT_EQ(run({"--collect", "0", "--output", "file:" + path}).status, 2);

    Collector collector(path);
    ASSERT_NE(collector.port(), 0);
    // Same address and port as the running collector but a different file, so the port is the only
    // thing they compete for.
    r = run({"--bind", "127.0.0.1", "--collect", std::to_string(collector.port()), "--output",
             "file:" + m_Dir.file("second.dlt")});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "qel-log: cannot collect on port " + std::to_string(collector.port()) +
                         " of 127.0.0.1 (in use, or not a local address?)\n");
    EXPECT_EQ(collector.process().stop(), 0);

    // Nobody listens: the records stay in the queue and the run says so.
    const unsigned short nobody = qel::test::freeLoopbackPort();
    r = run({"--linger", "0.5", "--output", ipcClient(nobody), "a", "b"});
    EXPECT_EQ(r.status, 1);
    // The search begins after the number, leaving the count of undelivered messages open.
    EXPECT_NE(r.err.find(" messages were not delivered: the collector 127.0.0.1:" +
                         std::to_string(nobody) + " was not reachable"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1);
}

// A collector that takes the connection but never reads: the adapter's bound fills up and the
// records beyond it are lost, which the exit status tells.
TEST_F(IPCCollectorProcesses, ClientOfAStalledCollectorFailsTheRun) {
    unsigned short port = 0;
    const int listener = qel::test::listenOnLoopback(port, 4, 64 * 1024);
    ASSERT_GE(listener, 0);
    const ChildResult r = run(
        {"--linger", "1", "--count", "20000", "--output", ipcClient(port), std::string(1000, 'z')});
    ::close(listener);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(" messages were not delivered to the collector 127.0.0.1:" +
                         std::to_string(port) +
                         ": the connection was lost or the peer did not "
                         "keep up"),
              std::string::npos)
        << r.err;
}

namespace {

// A figure of /proc/PID/status in MiB ("VmRSS", "VmHWM"); -1 when it cannot be read.
long statusMiB(pid_t pid, const std::string& key) {
    std::istringstream status(readFile("/proc/" + std::to_string(pid) + "/status"));
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(key + ":", 0) == 0)
            return std::stol(line.substr(key.size() + 1)) / 1024;
    return -1;
}

// Everything sent, or false (a refused connection is closed by the collector on the way).
bool sendAll(int fd, const char* data, size_t length) {
    while (length > 0) {
        const ssize_t n = ::send(fd, data, length, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        data += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

// Bytes sent to the collector on `port` that it has not read yet: in the receive queues of the
// connections it keeps (the kernel's table of TCP sockets) and still in the send queues of
// those of `peers` it has not closed.
size_t unread(unsigned short port, const std::vector<int>& peers) {
    size_t bytes = qel::test::unreadAt(port);
    for (const int fd : peers) {
        tcp_info info{};
        socklen_t length = sizeof info;
        int queued = 0;
        if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) == 0 &&
            info.tcpi_state == TCP_ESTABLISHED && ::ioctl(fd, SIOCOUTQ, &queued) == 0 && queued > 0)
            bytes += static_cast<size_t>(queued);
    }
    return bytes;
}

size_t countIn(const std::vector<dlt::Message>& messages, const std::string& apid,
               const std::string& prefix, int level) {
    size_t n = 0;
    for (const dlt::Message& m : messages)
        n += m.apid == apid && m.level() == level && m.text().find(prefix) != std::string::npos;
    return n;
}

}  // namespace

// A thousand local peers each holding a nearly complete frame of 1 MiB: the collector takes
// ipc_max_clients (256) of them and refuses the rest, holds at most ipc_buffer_total (64 MiB)
// for their frames, dropping the frames that hold most, goes on serving an honest client, and
// gives the memory back once they close. Its own records stay few: the refusals and drops are
// reported at most once a second, connections at most ten times.
TEST_F(IPCCollectorProcesses, AThousandPeersHoldingLargeFramesCostABoundedPeakAndNothingAfter) {
    constexpr size_t kFrame = 1024 * 1024;
#if defined(QEL_TEST_SANITIZED)
    // A sanitized collector reads slowly: fewer peers against smaller bounds show the same.
    constexpr int kPeers = 100;
    const std::vector<std::string> settings{"--main.ipc_max_clients=32",
                                            "--main.ipc_buffer_total=8388608"};
    const std::string refused = " refused: 32 clients connected";
#else
    constexpr int kPeers = 1000;
    const std::vector<std::string> settings;
    const std::string refused = " refused: 256 clients connected";
#endif
    const std::string path = m_Dir.file("hostile.dlt");
    Collector collector(path, 0, settings);
    ASSERT_NE(collector.port(), 0) << collector.output();
    const pid_t pid = collector.process().pid();
    const long baseline = statusMiB(pid, "VmRSS");
    ASSERT_GT(baseline, 0);

    qel::test::ipc::RawPeer honest("127.0.0.1", collector.port());
    uint32_t sequence = 0;
    auto honestRecord = [&](const std::string& text) {
        const std::vector<std::string> before = textsOf(messagesIn(path), "HONE", "honest");
        std::vector<std::string> expected = before;
        expected.push_back(text);
        return honest.send(qel::test::ipc::logRequest(
                   ++sequence, qel::test::ipc::contentPiece("HONE", text))) &&
               eventually([&] { return textsOf(messagesIn(path), "HONE", "honest") == expected; });
    };
    ASSERT_TRUE(honestRecord("honest-before"));

    qel::base::ipc::IPCEncoder encoder(0, IPC::Packet::REQUEST, 1);
    const std::string block(kFrame, 'h');
    encoder.addBytes(block.data(), block.size());
    std::vector<char> frame;
    ASSERT_TRUE(encoder.encode(frame));
    // All connected first: a collector busy reading frames would let the backlog overflow, and
    // connects would wait for the kernel's retries.
    std::vector<int> peers;
    for (int i = 0; i < kPeers; ++i) {
        const int fd = qel::test::connectToLoopback(collector.port());
        ASSERT_GE(fd, 0) << i;
        peers.push_back(fd);
    }
    // A peer the collector refused finds its connection closed on the way.
    for (const int fd : peers)
        sendAll(fd, frame.data(), frame.size() - 1);
    // The peak is taken once the collector has read all it was sent.
    ASSERT_TRUE(eventually([&] { return unread(collector.port(), peers) == 0; }, 60s))
        << unread(collector.port(), peers) << " bytes unread";
    ASSERT_TRUE(honestRecord("honest-during"));
    // A sanitizer's allocator keeps freed memory in quarantine and adds its shadow: there the
    // figures say nothing about the collector's own use.
    [[maybe_unused]] const long peak = statusMiB(pid, "VmHWM");
    for (const int fd : peers)
        ::close(fd);
#if !defined(QEL_TEST_SANITIZED)
    // The frames' 64 MiB and what 256 connections cost besides; a thousand frames took 1085.
    EXPECT_LT(peak, baseline + 64 + 64) << "MiB";
    // Given back once the connections are gone: before, half a gigabyte stayed.
    EXPECT_TRUE(eventually([&] { return statusMiB(pid, "VmRSS") < baseline + 16; }, 30s))
        << statusMiB(pid, "VmRSS") << " MiB after the peers closed, " << baseline << " MiB before";
#endif
    ASSERT_TRUE(honestRecord("honest-after"));
    EXPECT_EQ(collector.process().stop(), 0) << collector.output();

    const auto all = messagesIn(path);
    EXPECT_GE(countIn(all, "QLOG", refused, 3), 1U);
    EXPECT_GE(countIn(all, "QLOG", "dropped with", 3), 1U);
    // A thousand connections made four records each before.
    EXPECT_LT(all.size(), size_t{kPeers}) << "records in the collector's file";
}
