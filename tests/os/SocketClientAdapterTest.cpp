// The TCP client transport against listeners the tests run on the loopback interface: peers
// that close, reset, stall, vanish or never answer, names with several addresses, and the
// descriptors and threads left behind.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/make_shared.hpp>

#include <qel/base/log/LogBag.h>

#include "os/IThread.h"
#include "os/SocketClientAdapter.h"
#include "support/ChildProcess.h"
#include "support/CoreFixture.h"
#include "support/Eventually.h"
#include "support/LoopbackPeer.h"
#include "support/Ports.h"
#include "support/StderrMessageLogger.h"

using qel::base::os::IThread;
using qel::base::os::SocketClient;
using qel::base::os::SocketClientAdapter;
using qel::test::CoreFixture;
using qel::test::eventually;
using qel::test::LoopbackPeer;
using qel::test::RecordingMessageLogger;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// The owner type the adapters under test log for.
struct SocketTestOwner {};

constexpr int kError = 2;
constexpr int kWarn = 3;
constexpr int kDebug = 5;

int countEntries(const char* dir) {
    int count = 0;
    if (DIR* d = ::opendir(dir)) {
        while (::readdir(d) != nullptr)
            ++count;
        ::closedir(d);
    }
    return count;
}

// Bytes that show where they came from: a shift of `seed` and the position.
std::string pattern(size_t length, unsigned int seed) {
    std::string s(length, '\0');
    for (size_t i = 0; i < length; ++i)
        s[i] = static_cast<char>((i * 131 + seed * 17 + (i >> 11)) % 251);
    return s;
}

bool writeAll(int fd, const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// Reads until `length` bytes arrived, the peer closed or the time is up.
std::string readUpTo(int fd, size_t length, std::chrono::milliseconds timeout) {
    std::string out;
    const auto deadline = Clock::now() + timeout;
    char buffer[65536];
    while (out.size() < length && Clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0)
            continue;
        const ssize_t n = ::recv(fd, buffer, std::min(sizeof(buffer), length - out.size()), 0);
        if (n <= 0)
            break;
        out.append(buffer, static_cast<size_t>(n));
    }
    return out;
}

// True when the peer ends the connection (end of file or reset) within the time.
bool seesEnd(int fd, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    char buffer[4096];
    while (Clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0)
            continue;
        if (::recv(fd, buffer, sizeof(buffer), 0) <= 0)
            return true;
    }
    return false;
}

// Ends a connection with a reset instead of an orderly close.
void resetAndClose(int fd) {
    linger l{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
    ::close(fd);
}

// The addresses the system gives for `host` with the adapter's query, numeric, in order.
std::vector<std::string> resolveLikeTheAdapter(const char* host, unsigned short port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* list = nullptr;
    std::vector<std::string> out;
    const std::string service = std::to_string(port);
    if (::getaddrinfo(*host ? host : nullptr, service.c_str(), &hints, &list) != 0)
        return out;
    for (addrinfo* a = list; a; a = a->ai_next) {
        char text[INET6_ADDRSTRLEN] = {};
        const void* where =
            a->ai_family == AF_INET
                ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr)
                : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr);
        ::inet_ntop(a->ai_family, where, text, sizeof(text));
        out.push_back(text);
    }
    ::freeaddrinfo(list);
    return out;
}

// A listening socket on one numeric loopback address (IPv4, or IPv6 only).
class Listener {
public:
    ~Listener() { close(); }

    // Port 0 takes a free one. False when the port could not be had.
    bool open(const std::string& address, unsigned short port = 0, int backlog = 16) {
        close();
        for (int attempt = 0; attempt < 20 && m_Fd < 0; ++attempt) {
            const unsigned short candidate = port ? port : qel::test::freeLoopbackPort();
            if (candidate == 0 || !bindTo(address, candidate, backlog)) {
                if (port)
                    std::this_thread::sleep_for(50ms);  // the same port, a moment later
                continue;
            }
            m_Port = candidate;
        }
        return m_Fd >= 0;
    }

    // -1 when nobody connected within the time.
    int accept(std::chrono::milliseconds timeout) {
        pollfd p{m_Fd, POLLIN, 0};
        if (m_Fd < 0 || ::poll(&p, 1, static_cast<int>(timeout.count())) <= 0)
            return -1;
        return ::accept4(m_Fd, nullptr, nullptr, SOCK_CLOEXEC);
    }

    void close() {
        if (m_Fd >= 0)
            ::close(m_Fd);
        m_Fd = -1;
    }

    unsigned short port() const { return m_Port; }

private:
    bool bindTo(const std::string& address, unsigned short port, int backlog) {
        const bool v6 = address.find(':') != std::string::npos;
        const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return false;
        const int on = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
        sockaddr_storage storage{};
        socklen_t length = 0;
        if (v6) {
            ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof(on));
            auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
            a->sin6_family = AF_INET6;
            a->sin6_port = htons(port);
            ::inet_pton(AF_INET6, address.c_str(), &a->sin6_addr);
            length = sizeof(*a);
        } else {
            auto* a = reinterpret_cast<sockaddr_in*>(&storage);
            a->sin_family = AF_INET;
            a->sin_port = htons(port);
            ::inet_pton(AF_INET, address.c_str(), &a->sin_addr);
            length = sizeof(*a);
        }
        if (::bind(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0 ||
            ::listen(fd, backlog) != 0) {
            ::close(fd);
            return false;
        }
        m_Fd = fd;
        return true;
    }

    int m_Fd = -1;
    unsigned short m_Port = 0;
};

// Counts and keeps what the adapter reports, with the name of the thread each report came on.
class RecordingClient : public SocketClient {
public:
    explicit RecordingClient(boost::shared_ptr<SocketClientAdapter> adapter)
        : SocketClient(std::move(adapter)) {}
    // Tests stop the adapter first; should one end early, no new report reaches this object.
    ~RecordingClient() override { m_Adapter->setClient(nullptr); }

    void onReceive(const char* data, size_t length) override {
        std::lock_guard<std::mutex> lock(m_Mutex);
        noteThread();
        m_Received.append(data, length);
        m_Changed.notify_all();
    }
    void onConnect() override {
        std::lock_guard<std::mutex> lock(m_Mutex);
        noteThread();
        ++m_Connects;
        m_ConnectTimes.push_back(Clock::now());
        m_Changed.notify_all();
    }
    void onDisconnect() override {
        std::lock_guard<std::mutex> lock(m_Mutex);
        noteThread();
        ++m_Disconnects;
        m_DisconnectTimes.push_back(Clock::now());
        m_Changed.notify_all();
    }

    bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> lock(m_Mutex);
        return m_Changed.wait_for(lock, timeout, condition);
    }
    // Only inside a waitFor condition, or when the adapter is stopped.
    int connects() const { return m_Connects; }
    int disconnects() const { return m_Disconnects; }
    size_t receivedSize() const { return m_Received.size(); }

    std::string received() {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_Received;
    }
    Clock::time_point connectTime(size_t i) {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_ConnectTimes.at(i);
    }
    Clock::time_point disconnectTime(size_t i) {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_DisconnectTimes.at(i);
    }
    std::set<std::string> threadNames() {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_ThreadNames;
    }

private:
    void noteThread() {
        std::string name;
        if (!IThread::getThreadName(static_cast<unsigned long>(::pthread_self()), name))
            name = "(unnamed thread)";
        m_ThreadNames.insert(name);
    }

    std::mutex m_Mutex;
    std::condition_variable m_Changed;
    int m_Connects = 0;
    int m_Disconnects = 0;
    std::string m_Received;
    std::vector<Clock::time_point> m_ConnectTimes;
    std::vector<Clock::time_point> m_DisconnectTimes;
    std::set<std::string> m_ThreadNames;
};

class SocketClientAdapterTest : public CoreFixture {
protected:
    void SetUp() override {
        CoreFixture::SetUp();
        qel::base::log::state::setOutputMask(0x400);  // no echo of the adapters' records
    }

    static boost::shared_ptr<SocketClientAdapter> make(const char* host, unsigned short port,
                                                       int maxPendingWrites = 5000) {
        return SocketClientAdapter::create(typeid(SocketTestOwner), host, port, maxPendingWrites);
    }

    // Texts of the records at `level` that start with `prefix`, in order.
    std::vector<std::string> texts(int level, const std::string& prefix) const {
        std::vector<std::string> out;
        for (const auto& call : recorder->callsOf(RecordingMessageLogger::TEXT))
            if (call.level == level && call.text.compare(0, prefix.size(), prefix) == 0)
                out.push_back(call.text);
        return out;
    }

    // The full context name of the records starting with `prefix` (the worker's name too).
    std::string contextOf(const std::string& prefix) const {
        for (const auto& call : recorder->callsOf(RecordingMessageLogger::TEXT))
            if (call.text.compare(0, prefix.size(), prefix) == 0)
                return call.name;
        return "";
    }

    bool waitForText(int level, const std::string& prefix, size_t count,
                     std::chrono::milliseconds timeout) const {
        const auto deadline = Clock::now() + timeout;
        while (texts(level, prefix).size() < count) {
            if (Clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(5ms);
        }
        return true;
    }

    static std::chrono::milliseconds since(Clock::time_point t) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t);
    }
    static std::chrono::milliseconds between(Clock::time_point a, Clock::time_point b) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(b - a);
    }
};

}  // namespace

TEST_F(SocketClientAdapterTest, ConnectsCarriesBytesBothWaysInOrderAndReportsOnItsWorker) {
    Listener server;
    ASSERT_TRUE(server.open("127.0.0.1"));
    const std::string where = "127.0.0.1:" + std::to_string(server.port());
    auto adapter = make("127.0.0.1", server.port());
    ASSERT_TRUE(adapter);
    EXPECT_FALSE(adapter->isConnected());
    EXPECT_FALSE(adapter->send("early", 5));
    RecordingClient client(adapter);

    for (int run = 1; run <= 2; ++run) {  // a stopped adapter starts again
        SCOPED_TRACE("run " + std::to_string(run));
        adapter->start();
        const int peer = server.accept(5s);
        ASSERT_GE(peer, 0);
        ASSERT_TRUE(client.waitFor([&] { return client.connects() == run; }, 5s));
        EXPECT_TRUE(adapter->isConnected());

        // Server to client: three writes of which the largest spans many reads.
        const std::string down = pattern(300000, run);
        EXPECT_TRUE(writeAll(peer, down.substr(0, 1)));
        EXPECT_TRUE(writeAll(peer, down.substr(1, 2047)));
        EXPECT_TRUE(writeAll(peer, down.substr(2048)));
        const size_t before = (run - 1) * down.size();
        ASSERT_TRUE(
            client.waitFor([&] { return client.receivedSize() >= before + down.size(); }, 10s));
        EXPECT_TRUE(client.received().substr(before) == down);

        // Client to server, in the order sent.
        const std::string up = pattern(200000, 10 + run);
        EXPECT_TRUE(adapter->send("hello", 5));
        EXPECT_TRUE(adapter->send(up.data(), up.size()));
        EXPECT_TRUE(adapter->send("", 0));
        EXPECT_TRUE(readUpTo(peer, 5 + up.size(), 10s) == "hello" + up);

        adapter->stop();
        EXPECT_EQ(client.connects(), run);
        EXPECT_EQ(client.disconnects(), run);
        EXPECT_FALSE(adapter->isConnected());
        EXPECT_FALSE(adapter->send("late", 4));
        EXPECT_TRUE(seesEnd(peer, 5s));  // stop closed the connection
        ::close(peer);
    }

    EXPECT_EQ(texts(kDebug, "Start").size(), 2U);
    EXPECT_EQ(texts(kDebug, "Try connect "), std::vector<std::string>(2, "Try connect " + where));
    EXPECT_EQ(texts(kDebug, "Connected to "), std::vector<std::string>(2, "Connected to " + where));
    EXPECT_TRUE(texts(kWarn, "").empty());
    EXPECT_TRUE(texts(kError, "").empty());
    const std::string name = contextOf("Connected to ");
    EXPECT_NE(name.find("SocketTestOwner::BoostSocketClientAdapter|127.0.0.1|" +
                        std::to_string(server.port())),
              std::string::npos)
        << name;
    // Every report came on the worker, which carries the context's full name.
    EXPECT_EQ(client.threadNames(), std::set<std::string>{name});
}

// Each loss is reported once and followed by a new connection about one second later. Writes
// still pending on the lost connection are dropped with it: they neither go to the next
// connection nor keep counting against the bound.
TEST_F(SocketClientAdapterTest, LostConnectionIsReportedOnceAndRebuiltAboutOneSecondLater) {
    constexpr int kBound = 4;
    Listener server;
    ASSERT_TRUE(server.open("127.0.0.1"));
    const unsigned short port = server.port();
    auto adapter = make("127.0.0.1", port, kBound);
    ASSERT_TRUE(adapter);
    RecordingClient client(adapter);
    adapter->start();
    int peer = server.accept(5s);
    ASSERT_GE(peer, 0);
    ASSERT_TRUE(client.waitFor([&] { return client.connects() == 1; }, 5s));

    struct Loss {
        const char* name;
        bool reset;
        bool writesPending;
    };
    int losses = 0;
    for (const Loss loss : {Loss{"orderly close", false, false}, Loss{"reset", true, false},
                            Loss{"reset with the bound reached", true, true}}) {
        SCOPED_TRACE(loss.name);
        ++losses;
        if (loss.writesPending) {
            const std::string block(1 << 20, 'p');
            auto refusedSince = Clock::now();
            for (auto until = Clock::now() + 30s;
                 since(refusedSince) < 300ms && Clock::now() < until;)
                if (adapter->send(block.data(), block.size()))
                    refusedSince = Clock::now();
            ASSERT_FALSE(adapter->send("x", 1));
        }
        // The server goes away completely and comes back on the same port.
        server.close();
        if (loss.reset)
            resetAndClose(peer);
        else
            ::close(peer);
        ASSERT_TRUE(client.waitFor([&] { return client.disconnects() == losses; }, 5s));
        EXPECT_FALSE(adapter->isConnected());
        EXPECT_FALSE(adapter->send("x", 1));
        std::this_thread::sleep_for(200ms);
        ASSERT_TRUE(server.open("127.0.0.1", port));
        peer = server.accept(5s);
        ASSERT_GE(peer, 0);
        ASSERT_TRUE(client.waitFor([&] { return client.connects() == losses + 1; }, 5s));
        const auto gap = between(client.disconnectTime(losses - 1), client.connectTime(losses));
        EXPECT_GE(gap, 900ms);
        EXPECT_LE(gap, 2500ms);
        EXPECT_EQ(client.disconnects(), losses);  // one report per loss
        EXPECT_TRUE(adapter->isConnected());
        std::string again;
        for (int i = 0; i < kBound; ++i) {
            EXPECT_TRUE(adapter->send("again", 5)) << i;
            again += "again";
        }
        EXPECT_EQ(readUpTo(peer, again.size(), 5s), again);
    }
    adapter->stop();
    ::close(peer);
    EXPECT_EQ(client.connects(), losses + 1);
    EXPECT_EQ(client.disconnects(), losses + 1);
}

// A name with two addresses where only the second one accepts. "localhost" has one address
// here, so the test takes the empty host, which the system resolves to the loopback addresses
// of both families (::1, then 127.0.0.1) without any hosts file.
TEST_F(SocketClientAdapterTest, TriesOneResolvedAddressPerAttemptAndResolvesAgainAfterTheLast) {
    const std::vector<std::string> addresses = resolveLikeTheAdapter("", 1);
    if (addresses.size() < 2)
        GTEST_SKIP() << "the empty host has fewer than two addresses here";
    Listener server;
    ASSERT_TRUE(server.open(addresses[1]));  // the first address refuses
    const std::string port = std::to_string(server.port());
    const std::string refused = "failed to connect to :" + port + " (Connection refused)";

    auto adapter = make("", server.port());
    ASSERT_TRUE(adapter);
    RecordingClient client(adapter);
    const auto started = Clock::now();
    adapter->start();
    int peer = server.accept(5s);
    ASSERT_GE(peer, 0);
    ASSERT_TRUE(client.waitFor([&] { return client.connects() == 1; }, 5s));
    EXPECT_GE(since(started), 900ms);  // one failed attempt and its pause came first
    EXPECT_EQ(texts(kWarn, "failed to connect"), std::vector<std::string>{refused});
    EXPECT_EQ(texts(kDebug, "Try connect :" + port).size(), 2U);

    // The list is used up: after the loss the name is resolved again and the first address
    // is tried again before the second one connects.
    ::close(peer);
    ASSERT_TRUE(client.waitFor([&] { return client.disconnects() == 1; }, 5s));
    peer = server.accept(8s);
    ASSERT_GE(peer, 0);
    ASSERT_TRUE(client.waitFor([&] { return client.connects() == 2; }, 5s));
    EXPECT_GE(between(client.disconnectTime(0), client.connectTime(1)), 1900ms);
    EXPECT_EQ(texts(kWarn, "failed to connect"), std::vector<std::string>(2, refused));
    adapter->stop();
    ::close(peer);
}

TEST_F(SocketClientAdapterTest, NothingIsSentOrReportedConnectedWhileNoConnectionExists) {
    const unsigned short port = qel::test::freeLoopbackPort();  // nobody listens
    ASSERT_NE(port, 0);
    const std::string where = "127.0.0.1:" + std::to_string(port);
    auto adapter = make("127.0.0.1", port);
    ASSERT_TRUE(adapter);
    RecordingClient client(adapter);
    adapter->start();
    ASSERT_TRUE(waitForText(kWarn, "failed to connect", 1, 5s));
    EXPECT_FALSE(adapter->isConnected());  // attempts alone are no connection
    EXPECT_FALSE(adapter->send("x", 1));

    // Attempts go on once a second; both lines are thinned to attempts 1, 2, 4, 8 ...
    std::this_thread::sleep_for(4500ms);
    EXPECT_FALSE(adapter->isConnected());
    adapter->stop();
    EXPECT_EQ(texts(kDebug, "Try connect "), std::vector<std::string>(3, "Try connect " + where));
    EXPECT_EQ(
        texts(kWarn, "failed to connect"),
        std::vector<std::string>(3, "failed to connect to " + where + " (Connection refused)"));
    EXPECT_EQ(client.connects(), 0);
    EXPECT_EQ(client.disconnects(), 0);
}

// A peer that stops reading: the writes the adapter accepted stay bounded, later sends are
// refused, and once the peer reads again every accepted write arrives whole and in order.
TEST_F(SocketClientAdapterTest, PendingWritesAreBoundedAndAcceptedWritesArriveWholeInOrder) {
    constexpr int kBound = 8;
    // Larger than the kernel takes in one write: each goes out in parts, which is where two
    // writes could interleave.
    constexpr size_t kSize = 1048583;
    Listener server;
    ASSERT_TRUE(server.open("127.0.0.1"));
    auto adapter = make("127.0.0.1", server.port(), kBound);
    ASSERT_TRUE(adapter);
    RecordingClient client(adapter);
    adapter->start();
    const int peer = server.accept(5s);
    ASSERT_GE(peer, 0);
    ASSERT_TRUE(client.waitFor([&] { return client.connects() == 1; }, 5s));

    auto message = [&](unsigned int index) {
        std::string m = pattern(kSize, index);
        std::memcpy(&m[0], &index, sizeof(index));
        return m;
    };
    unsigned int accepted = 0;
    int refused = 0;
    // Fill until sends stay refused for half a second: the kernel's buffers are full, the
    // bound is reached and nothing moves.
    const auto deadline = Clock::now() + 60s;
    auto refusedSince = Clock::now();
    bool stalled = false;
    while (!stalled && Clock::now() < deadline) {
        if (adapter->send(message(accepted).data(), kSize)) {
            ++accepted;
            refusedSince = Clock::now();
        } else {
            ++refused;
            stalled = since(refusedSince) > 500ms;
            std::this_thread::sleep_for(10ms);
        }
    }
    ASSERT_TRUE(stalled) << "accepted " << accepted;
    EXPECT_GE(accepted, static_cast<unsigned int>(kBound));
    EXPECT_TRUE(adapter->isConnected());

    // The peer reads again: sends are accepted again.
    std::string arrived;
    std::atomic<size_t> expected{SIZE_MAX};
    std::thread reader([&] {
        const auto until = Clock::now() + 60s;
        while (arrived.size() < expected.load() && Clock::now() < until)
            arrived += readUpTo(peer, 1 << 20, 50ms);
    });
    bool acceptedAgain = false;
    for (auto until = Clock::now() + 20s; !acceptedAgain && Clock::now() < until;) {
        acceptedAgain = adapter->send(message(accepted).data(), kSize);
        if (acceptedAgain)
            ++accepted;
        else
            std::this_thread::sleep_for(5ms);
    }
    EXPECT_TRUE(acceptedAgain);
    expected = accepted * kSize;
    reader.join();

    RecordProperty("accepted_writes", static_cast<int>(accepted));
    RecordProperty("refused_writes", refused);
    ASSERT_EQ(arrived.size(), accepted * kSize);
    unsigned int wrong = 0;
    for (unsigned int i = 0; i < accepted; ++i)
        if (arrived.compare(i * kSize, kSize, message(i)) != 0)
            ++wrong;
    EXPECT_EQ(wrong, 0U) << "of " << accepted << " messages";
    adapter->stop();
    ::close(peer);
}

// Every wait of the worker ends when the adapter is stopped: the pause between attempts, a
// connect that the peer never answers, an established connection.
TEST_F(SocketClientAdapterTest, StopReturnsPromptlyWhateverTheWorkerWaitsFor) {
    struct Case {
        const char* name;
        std::function<void(Listener&, std::vector<int>&)> prepare;
        const char* waitFor;  // record that shows the worker is in the wait
        int level;
    };
    const std::vector<Case> cases = {
        {"pause after a refused connect",
         [](Listener& server, std::vector<int>&) { server.close(); }, "failed to connect", kWarn},
        {"connect that is never answered",
         [](Listener& server, std::vector<int>& held) {
             // A backlog of 0 holds one connection; further connects get no answer.
             ASSERT_TRUE(server.open("127.0.0.1", server.port(), 0));
             for (int i = 0; i < 2; ++i) {
                 const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
                 sockaddr_in a{};
                 a.sin_family = AF_INET;
                 a.sin_port = htons(server.port());
                 a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                 ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
                 held.push_back(fd);
             }
             std::this_thread::sleep_for(100ms);
         },
         "Try connect", kDebug},
        {"established connection", [](Listener&, std::vector<int>&) {}, "Connected to", kDebug},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        recorder->clear();
        Listener server;
        ASSERT_TRUE(server.open("127.0.0.1"));
        std::vector<int> held;
        c.prepare(server, held);
        auto adapter = make("127.0.0.1", server.port());
        ASSERT_TRUE(adapter);
        RecordingClient client(adapter);
        adapter->start();
        ASSERT_TRUE(waitForText(c.level, c.waitFor, 1, 5s));
        std::this_thread::sleep_for(200ms);
        if (std::string(c.name) == "connect that is never answered") {
            EXPECT_EQ(texts(kDebug, "Connected to").size() + texts(kWarn, "").size(), 0U);
        }
        const auto stopping = Clock::now();
        adapter->stop();
        const auto took = since(stopping);
        EXPECT_LT(took, 500ms);
        RecordProperty(std::string("stop_ms_") + std::to_string(&c - &cases[0]),
                       static_cast<int>(took.count()));
        EXPECT_FALSE(adapter->isConnected());
        for (int fd : held)
            ::close(fd);
    }
}

// Construction needs no network and fails only when the event loop cannot get its
// descriptors; an unusable host shows only once the worker runs.
TEST_F(SocketClientAdapterTest, UnresolvableHostIsRetriedByTheWorkerAndStopsWithinASecond) {
    auto adapter = make("a..b", 4242);  // an invalid name: refused without asking any server
    ASSERT_TRUE(adapter);
    RecordingClient client(adapter);
    adapter->start();
    ASSERT_TRUE(waitForText(kError, "m_ThreadFunction(): resolve: ", 2, 5s));
    EXPECT_FALSE(adapter->isConnected());
    EXPECT_FALSE(adapter->send("x", 1));
    const auto stopping = Clock::now();
    adapter->stop();
    EXPECT_LT(since(stopping), 1200ms);  // at most the worker's pause after a failure
    EXPECT_TRUE(texts(kDebug, "Try connect").empty());
    EXPECT_EQ(client.connects(), 0);
}

TEST_F(SocketClientAdapterTest, FactoryReportsAnEventLoopThatCannotBeCreated) {
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizers' runtime opens descriptors of its own for its checks and reports false
    // errors when there are none.
    GTEST_SKIP() << "needs a process without free descriptors, which the sanitizers cannot run";
#endif
    const auto result = qel::test::runInChild([this] {
        const unsigned short port = 4321;
        // No descriptor left: the event loop cannot open its epoll and wake-up descriptors.
        rlimit limit{};
        ::getrlimit(RLIMIT_NOFILE, &limit);
        int highest = 0;
        for (int fd = 0; fd < 1024; ++fd)
            if (::fcntl(fd, F_GETFD) != -1)
                highest = fd;
        limit.rlim_cur = static_cast<rlim_t>(highest + 1);
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0)
            return 3;
        std::vector<int> filler;
        for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;)
            filler.push_back(fd);
        auto adapter = SocketClientAdapter::create(typeid(SocketTestOwner), "127.0.0.1", port);
        for (int fd : filler)
            ::close(fd);
        if (adapter)
            return 4;
        const auto lines = texts(kError, "Error opening tcp socket!");
        for (const auto& line : lines)
            fprintf(stderr, "%s\n", line.c_str());
        if (lines.size() != 1 ||
            lines[0].rfind("Error opening tcp socket! host=127.0.0.1, port=4321, err=", 0) != 0 ||
            lines[0].find("Too many open files") == std::string::npos)
            return 5;
        if (contextOf("Error opening tcp socket!")
                .find("SocketTestOwner::BoostSocketClientAdapter|127.0.0.1|4321") ==
            std::string::npos)
            return 6;
        return 0;
    });
    EXPECT_EQ(result.status, 0) << result.err << result.out;
}

// A peer that vanishes while writes are pending must not kill the process with SIGPIPE.
TEST_F(SocketClientAdapterTest, PeerVanishingDuringWritesRaisesNoSigpipeAndIsALoss) {
    const auto result = qel::test::runInChild([this] {
        ::signal(SIGPIPE, SIG_DFL);
        Listener server;
        if (!server.open("127.0.0.1"))
            return 3;
        auto adapter = make("127.0.0.1", server.port());
        RecordingClient client(adapter);
        adapter->start();
        const int peer = server.accept(5s);
        if (peer < 0 || !client.waitFor([&] { return client.connects() == 1; }, 5s))
            return 4;
        const std::string block = pattern(65536, 1);
        for (int i = 0; i < 200; ++i)  // more than the kernel buffers hold
            adapter->send(block.data(), block.size());
        std::this_thread::sleep_for(100ms);
        ::close(peer);  // unread data: the kernel answers the writes with a reset
        server.close();
        for (auto until = Clock::now() + 1s; Clock::now() < until;)
            adapter->send(block.data(), block.size());
        if (!client.waitFor([&] { return client.disconnects() == 1; }, 5s))
            return 5;
        adapter->stop();
        return 0;
    });
    EXPECT_EQ(result.signal, 0);
    EXPECT_EQ(result.status, 0) << result.err;
}

TEST_F(SocketClientAdapterTest, ManyCyclesLeaveNoDescriptorOrThread) {
    Listener server;
    ASSERT_TRUE(server.open("127.0.0.1"));
    const unsigned short refusing = qel::test::freeLoopbackPort();
    // One cycle first: a sanitizer's runtime starts a helper thread of its own on the first
    // thread the program makes.
    {
        auto warmUp = make("127.0.0.1", refusing);
        ASSERT_TRUE(warmUp);
        warmUp->start();
        warmUp->stop();
    }
    const int descriptors = countEntries("/proc/self/fd");
    const int threads = countEntries("/proc/self/task");
    for (int cycle = 0; cycle < 50; ++cycle) {
        SCOPED_TRACE("cycle " + std::to_string(cycle));
        const int kind = cycle % 3;
        auto adapter = make("127.0.0.1", kind == 1 ? refusing : server.port());
        ASSERT_TRUE(adapter);
        if (kind == 2) {  // destroyed while running, connected or not, without a receiver
            adapter->start();
            const int peer = server.accept(5s);
            if (peer >= 0)
                ::close(peer);
            continue;
        }
        RecordingClient client(adapter);
        adapter->start();
        if (kind == 0) {  // connected, exchanged bytes, stopped
            const int peer = server.accept(5s);
            ASSERT_GE(peer, 0);
            ASSERT_TRUE(client.waitFor([&] { return client.connects() == 1; }, 5s));
            EXPECT_TRUE(adapter->send("ping", 4));
            EXPECT_EQ(readUpTo(peer, 4, 5s), "ping");
            EXPECT_TRUE(writeAll(peer, "pong"));
            EXPECT_TRUE(client.waitFor([&] { return client.receivedSize() == 4; }, 5s));
            adapter->stop();
            ::close(peer);
        } else {  // refused and stopped in the pause
            std::this_thread::sleep_for(20ms);
            adapter->stop();
        }
    }
    // Connections of the last cycles may still sit in the listener's queue.
    while (true) {
        const int peer = server.accept(100ms);
        if (peer < 0)
            break;
        ::close(peer);
    }
    EXPECT_EQ(countEntries("/proc/self/fd"), descriptors);
    EXPECT_EQ(countEntries("/proc/self/task"), threads);
}

// A write counts as delivered once the peer has acknowledged all of its bytes. Whatever ends the
// connection, the writes it had accepted are either at the peer, whole, or counted as dropped;
// finish() delivers them all to a peer that reads, and gives up on one that takes nothing for
// its whole bound, resetting the connection so that the rest never arrives after all.
TEST_F(SocketClientAdapterTest, EveryAcceptedWriteArrivesWholeOrIsCountedAsDropped) {
    constexpr size_t kSize = 65536;
    constexpr unsigned int kWrites = 100;
    constexpr auto kBound = 1000ms;
    struct Case {
        const char* name;
        bool stalled;
        // The connection ends by finish(); otherwise the peer resets it.
        bool finish;
    };
    for (const Case c :
         {Case{"reading peer, finish", false, true}, Case{"stalled peer, finish", true, true},
          Case{"stalled peer resets", true, false}}) {
        SCOPED_TRACE(c.name);
        LoopbackPeer::Options options;
        options.receiveBuffer = 65536;
        options.stalled = c.stalled;
        LoopbackPeer peer(options);
        ASSERT_TRUE(peer.listen());
        auto adapter = make("127.0.0.1", peer.port());
        ASSERT_TRUE(adapter);
        RecordingClient client(adapter);
        adapter->start();
        ASSERT_TRUE(client.waitFor([&] { return client.connects() == 1; }, 5s));
        std::string sent;
        for (unsigned int i = 0; i < kWrites; ++i) {
            const std::string message = pattern(kSize, i);
            ASSERT_TRUE(adapter->send(message.data(), message.size())) << i;
            sent += message;
        }
        if (c.stalled) {
            // Nothing moves: what the peer's socket holds is all it acknowledged, and every
            // other write is still pending.
            ASSERT_TRUE(peer.waitFor([](const LoopbackPeer& p) { return p.stallsSender(0); }));
            const size_t arrived = peer.unread(0) / kSize;
            ASSERT_LT(arrived, kWrites);
            EXPECT_TRUE(eventually([&] { return adapter->pendingWrites() == kWrites - arrived; }))
                << adapter->pendingWrites() << " pending, " << arrived << " arrived";
        }
        if (c.finish) {
            const auto finishing = Clock::now();
            adapter->finish(kBound);
            const auto took = since(finishing);
            EXPECT_LT(took, kBound + 1000ms);
            if (c.stalled) {
                EXPECT_GE(took, kBound - 100ms);
            }
        } else {
            peer.close(0, true);
            ASSERT_TRUE(client.waitFor([&] { return client.disconnects() == 1; }, 5s));
        }
        peer.setReading(0, true);
        ASSERT_TRUE(peer.waitFor([](const LoopbackPeer& p) { return p.ended(0); }));
        const std::string arrived = peer.bytes(0) + peer.heldAtReset(0);
        // Whole writes, in the order sent; at most the last one cut.
        EXPECT_TRUE(sent.compare(0, arrived.size(), arrived) == 0);
        const unsigned long whole = arrived.size() / kSize;
        EXPECT_EQ(adapter->droppedWrites(), kWrites - whole);
        EXPECT_EQ(adapter->pendingWrites(), 0U);
        if (!c.stalled) {
            EXPECT_EQ(arrived, sent);
        }
        if (!c.finish)
            adapter->stop();
        EXPECT_FALSE(adapter->isConnected());
    }
}

// The drain of what a client kept while it was not connected runs on the worker, from its
// connection report: the bound of pending writes does not refuse it there, since the worker
// cannot write anything while it drains.
TEST_F(SocketClientAdapterTest, WritesFromTheConnectionReportAreNotRefusedForTheBound) {
    constexpr int kBound = 10;
    constexpr unsigned int kKept = 300;
    class DrainingClient : public RecordingClient {
    public:
        using RecordingClient::RecordingClient;
        void onConnect() override {
            for (unsigned int i = 0; i < kKept; ++i) {
                const std::string message = "kept " + std::to_string(i) + ";";
                if (m_Adapter->send(message.data(), message.size()))
                    accepted.push_back(message);
            }
            RecordingClient::onConnect();
        }
        std::vector<std::string> accepted;
    };
    LoopbackPeer peer;
    ASSERT_TRUE(peer.listen());
    auto adapter = make("127.0.0.1", peer.port(), kBound);
    ASSERT_TRUE(adapter);
    DrainingClient client(adapter);
    adapter->start();
    ASSERT_TRUE(client.waitFor([&] { return client.connects() == 1; }, 5s));
    EXPECT_EQ(client.accepted.size(), kKept);
    std::string expected;
    for (const std::string& message : client.accepted)
        expected += message;
    ASSERT_TRUE(
        peer.waitFor([&](const LoopbackPeer& p) { return p.bytes(0).size() >= expected.size(); }));
    EXPECT_EQ(peer.bytes(0), expected);
    // Other threads are held to the bound as before.
    EXPECT_TRUE(eventually([&] { return adapter->pendingWrites() == 0; }));
    const std::string block(1 << 20, 'b');
    int accepted = 0;
    for (int i = 0; i < 4 * kBound; ++i)
        accepted += adapter->send(block.data(), block.size()) ? 1 : 0;
    EXPECT_LT(accepted, 4 * kBound);
    adapter->stop();
}

TEST(SocketClientAdapterDeathTest, StartTwiceAndStopWithoutStartAreFatal) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            qel::base::log::LogBag::setIMessageLogger(
                boost::make_shared<qel::test::StderrMessageLogger>());
            auto adapter = SocketClientAdapter::create(typeid(SocketTestOwner), "127.0.0.1", 1);
            adapter->start();
            adapter->start();
        },
        "expression: m_WorkerThread == 0");
    EXPECT_DEATH(
        {
            qel::base::log::LogBag::setIMessageLogger(
                boost::make_shared<qel::test::StderrMessageLogger>());
            auto adapter = SocketClientAdapter::create(typeid(SocketTestOwner), "127.0.0.1", 1);
            adapter->stop();
        },
        "expression: m_WorkerThread != 0");
}
