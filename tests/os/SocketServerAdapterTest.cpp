// The TCP server adapter, met as viewers meet it: real TCP clients on the loopback interface,
// clients that stop reading, vanish or reset, ports in use and descriptor limits.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/make_shared.hpp>

#include <qel/base/config/Configuration.h>
#include <qel/base/config/ConfigurationImpl.h>
#include <qel/base/log/LogBag.h>
#include <qel/base/os/Mutex.h>

#include "os/BoostSocketServerAdapter.h"
#include "os/SocketServerAdapter.h"
#include "support/ChildProcess.h"
#include "support/CoreFixture.h"
#include "support/Eventually.h"
#include "support/StderrMessageLogger.h"

using namespace std::chrono_literals;
using qel::base::config::Configuration;
using qel::base::config::ConfigurationImpl;
using qel::base::os::BoostSocketServerAdapter;
using qel::base::os::ScopedLock;
using qel::base::os::SocketServer;
using qel::base::os::SocketServerAdapter;
using qel::test::CoreFixture;
using qel::test::RecordingMessageLogger;

namespace {

// The owner type the adapters' contexts are named after.
struct ViewerPort {};

constexpr int kBound = 100;
constexpr size_t kMessageSize = 16 * 1024;
constexpr const char* kServerStart = "Start BoostSocketServerAdapter Server on port ";

using qel::test::eventually;

// Whether another thread can take the mutex right now, that is, whether nobody holds it.
bool mutexFree(qel::base::os::Mutex& mutex) {
    bool free = false;
    std::thread probe([&] {
        free = mutex.timedLock(0);
        if (free)
            mutex.unlock();
    });
    probe.join();
    return free;
}

// A receiver that keeps what its adapter reports.
class Receiver : public SocketServer {
public:
    explicit Receiver(boost::shared_ptr<SocketServerAdapter> adapter)
        : SocketServer(std::move(adapter)) {}
    ~Receiver() override {
        if (m_Adapter)
            m_Adapter->stop();
    }

    void onReceive(int clientId, const char* data, size_t length) override {
        std::lock_guard<std::mutex> lock(m_Events);
        m_Received[clientId].append(data, length);
        if (throwOnReceive.exchange(false))
            throw std::runtime_error("receiver failed");
    }
    void onConnect(int clientId) override {
        const bool free = checkLocks && mutexFree(m_Mutex);
        std::lock_guard<std::mutex> lock(m_Events);
        m_Connects.push_back(clientId);
        m_LockFreeInConnect = m_LockFreeInConnect && (free || !checkLocks);
        if (throwOnConnect.exchange(false))
            throw std::runtime_error("receiver refused");
    }
    void onDisconnect(int clientId) override {
        const bool free = checkLocks && mutexFree(m_Mutex);
        std::lock_guard<std::mutex> lock(m_Events);
        m_Disconnects.push_back(clientId);
        m_LockHeldInDisconnect = m_LockHeldInDisconnect && (!free || !checkLocks);
    }

    std::vector<int> connects() {
        std::lock_guard<std::mutex> lock(m_Events);
        return m_Connects;
    }
    std::vector<int> disconnects() {
        std::lock_guard<std::mutex> lock(m_Events);
        return m_Disconnects;
    }
    std::string received(int clientId) {
        std::lock_guard<std::mutex> lock(m_Events);
        return m_Received[clientId];
    }
    bool connected(int clientId) {
        const auto ids = connects();
        return std::find(ids.begin(), ids.end(), clientId) != ids.end();
    }
    bool disconnected(int clientId) {
        const auto ids = disconnects();
        return std::find(ids.begin(), ids.end(), clientId) != ids.end();
    }
    bool lockFreeInConnect() {
        std::lock_guard<std::mutex> lock(m_Events);
        return m_LockFreeInConnect;
    }
    bool lockHeldInDisconnect() {
        std::lock_guard<std::mutex> lock(m_Events);
        return m_LockHeldInDisconnect;
    }

    // As the log stream of a server does: under the receiver's mutex, to every client in turn.
    void sendToAll(const std::vector<int>& ids, const std::string& bytes) {
        ScopedLock lock(m_Mutex);
        for (int id : ids)
            m_Adapter->send(id, bytes.data(), bytes.size());
    }

    bool checkLocks = false;
    std::atomic<bool> throwOnReceive{false};
    std::atomic<bool> throwOnConnect{false};

private:
    std::mutex m_Events;
    std::vector<int> m_Connects;
    std::vector<int> m_Disconnects;
    std::map<int, std::string> m_Received;
    bool m_LockFreeInConnect = true;
    bool m_LockHeldInDisconnect = true;
};

// The adapter with a view of its per-client write state.
class ProbedAdapter : public BoostSocketServerAdapter {
public:
    using BoostSocketServerAdapter::BoostSocketServerAdapter;

    // Buffers the bound counts for a client: those waiting, and in STM_ASYNC also the one being
    // written.
    size_t held(int clientId) {
        ScopedLock lock(lockMutex());
        const auto it = m_Clients.find(clientId);
        if (it == m_Clients.end())
            return 0;
        return heldMessages(*it->second);
    }

    // Lets the worker see a failed read on a client, as a vanished network would report it.
    void failRead(int clientId, boost::system::error_code error) {
        boost::shared_ptr<TcpConnection> connection;
        {
            ScopedLock lock(lockMutex());
            const auto it = m_Clients.find(clientId);
            ASSERT_NE(it, m_Clients.end());
            connection = it->second;
        }
        boost::asio::post(m_IoService,
                          [this, connection, error] { handleRead(connection, error, 0); });
    }
};

// A TCP client of the test. A small receive buffer makes a client that stops reading stall the
// server quickly.
class Viewer {
public:
    Viewer(const char* address, unsigned short port, int receiveBuffer = 0) {
        m_Fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (receiveBuffer > 0)
            ::setsockopt(m_Fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof(receiveBuffer));
        sockaddr_in peer{};
        peer.sin_family = AF_INET;
        peer.sin_port = htons(port);
        ::inet_pton(AF_INET, address, &peer.sin_addr);
        m_Error =
            ::connect(m_Fd, reinterpret_cast<sockaddr*>(&peer), sizeof(peer)) == 0 ? 0 : errno;
    }
    ~Viewer() { close(); }
    Viewer(const Viewer&) = delete;
    Viewer& operator=(const Viewer&) = delete;

    bool connected() const { return m_Error == 0; }
    int error() const { return m_Error; }

    bool write(const std::string& bytes) {
        return ::send(m_Fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
               static_cast<ssize_t>(bytes.size());
    }
    // Reads until `count` bytes arrived, the peer closed or the stream stayed quiet for `quiet`.
    std::string read(size_t count, std::chrono::milliseconds quiet = 2s) {
        std::string out;
        char chunk[65536];
        while (out.size() < count && !m_Eof) {
            pollfd readable{m_Fd, POLLIN, 0};
            if (::poll(&readable, 1, static_cast<int>(quiet.count())) <= 0)
                break;
            const ssize_t n = ::recv(m_Fd, chunk, std::min(sizeof(chunk), count - out.size()), 0);
            if (n <= 0) {
                m_Eof = true;
                break;
            }
            out.append(chunk, static_cast<size_t>(n));
        }
        return out;
    }
    std::string readUntilQuiet(std::chrono::milliseconds quiet = 500ms) {
        return read(std::string::npos / 2, quiet);
    }
    // True once the server closed the connection (after any bytes still on the way).
    bool seesEndOfFile(std::chrono::milliseconds timeout = 5s) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!m_Eof && std::chrono::steady_clock::now() < deadline)
            read(std::string::npos / 2, 100ms);
        return m_Eof;
    }
    // Closes with a reset instead of an orderly shutdown.
    void reset() {
        linger hard{1, 0};
        ::setsockopt(m_Fd, SOL_SOCKET, SO_LINGER, &hard, sizeof(hard));
        close();
    }
    void close() {
        if (m_Fd >= 0)
            ::close(m_Fd);
        m_Fd = -1;
    }

private:
    int m_Fd = -1;
    int m_Error = 0;
    bool m_Eof = false;
};

// Reads everything a viewer gets on a thread of its own, slowly when asked to.
class ViewerReader {
public:
    ViewerReader(Viewer& viewer, std::chrono::microseconds pause = 0us)
        : m_Thread([this, &viewer, pause] {
              while (!m_Stop.load()) {
                  const std::string chunk = viewer.read(pause.count() > 0 ? 4096 : 1 << 20, 50ms);
                  if (!chunk.empty()) {
                      std::lock_guard<std::mutex> lock(m_Mutex);
                      m_Bytes += chunk;
                  }
                  if (viewer.seesEndOfFile(0ms))
                      break;
                  if (pause.count() > 0)
                      std::this_thread::sleep_for(pause);
              }
          }) {}
    ~ViewerReader() { finish(); }

    size_t size() {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_Bytes.size();
    }
    std::string finish() {
        m_Stop = true;
        if (m_Thread.joinable())
            m_Thread.join();
        return m_Bytes;
    }

private:
    std::atomic<bool> m_Stop{false};
    std::mutex m_Mutex;
    std::string m_Bytes;
    std::thread m_Thread;
};

// Message `index` of `size` bytes: its index and size, then bytes that depend on both.
std::string message(uint32_t index, size_t size = kMessageSize) {
    std::string m(size, '\0');
    const uint32_t length = static_cast<uint32_t>(size);
    std::memcpy(&m[0], &index, 4);
    std::memcpy(&m[4], &length, 4);
    for (size_t k = 8; k < size; ++k)
        m[k] = static_cast<char>((index * 31 + k) & 0xFF);
    return m;
}

// The indices of the whole messages at the start of a stream; `intact` is false when a message
// is cut short or its bytes are not its own.
std::vector<uint32_t> messagesIn(const std::string& stream, bool& intact) {
    std::vector<uint32_t> indices;
    intact = true;
    size_t at = 0;
    while (at + 8 <= stream.size()) {
        uint32_t index = 0;
        uint32_t length = 0;
        std::memcpy(&index, &stream[at], 4);
        std::memcpy(&length, &stream[at + 4], 4);
        if (length < 8 || at + length > stream.size() ||
            stream.compare(at, length, message(index, length)) != 0) {
            intact = false;
            return indices;
        }
        indices.push_back(index);
        at += length;
    }
    intact = at == stream.size();
    return indices;
}

std::vector<uint32_t> upTo(uint32_t count) {
    std::vector<uint32_t> out(count);
    for (uint32_t i = 0; i < count; ++i)
        out[i] = i;
    return out;
}

size_t entriesOf(const char* directory) {
    size_t count = 0;
    if (DIR* dir = ::opendir(directory)) {
        while (const dirent* entry = ::readdir(dir))
            if (entry->d_name[0] != '.')
                ++count;
        ::closedir(dir);
    }
    return count;
}

std::atomic<int> s_PipeSignals{0};

void countPipeSignal(int) {
    ++s_PipeSignals;
}

class SocketServerAdapterTest : public CoreFixture {
protected:
    void SetUp() override {
        CoreFixture::SetUp();
        qel::base::log::state::setOutputMask(0x400);  // no echo of the adapters' records
        configure({});
    }

    void TearDown() override {
        if (m_Config)
            Configuration::removePointer(m_Config);
        CoreFixture::TearDown();
    }

    // The keys of section "main" for the adapters made from now on. The port is kept on the
    // loopback interface unless a test says otherwise.
    void configure(std::map<std::string, std::optional<std::string>> keys) {
        if (m_Config)
            Configuration::removePointer(m_Config);
        if (keys.count("socket_bind_address") == 0)
            keys["socket_bind_address"] = "127.0.0.1";
        std::string text = "[main]\n";
        for (const auto& [key, value] : keys)
            if (value)
                text += key + "=" + *value + "\n";
        m_Config = boost::make_shared<ConfigurationImpl>();
        m_Config->loadString(text);
        Configuration::setPointer(m_Config);
    }

    std::vector<std::string> textsAt(int severity) const {
        std::vector<std::string> out;
        for (const auto& call : recorder->callsOf(RecordingMessageLogger::TEXT))
            if (call.name.find("BoostSocketServerAdapter|") != std::string::npos &&
                call.level == severity)
                out.push_back(call.text);
        return out;
    }
    bool logged(int severity, const std::string& text) const {
        const auto texts = textsAt(severity);
        return std::find(texts.begin(), texts.end(), text) != texts.end();
    }
    size_t countStartingWith(int severity, const std::string& prefix) const {
        size_t n = 0;
        for (const auto& t : textsAt(severity))
            n += t.compare(0, prefix.size(), prefix) == 0;
        return n;
    }

    // The port the last started adapter listens on, from its start record.
    unsigned short boundPort() const {
        const auto texts = textsAt(5);
        for (auto it = texts.rbegin(); it != texts.rend(); ++it)
            if (it->compare(0, std::strlen(kServerStart), kServerStart) == 0)
                return static_cast<unsigned short>(
                    std::stoi(it->substr(std::strlen(kServerStart))));
        return 0;
    }

    // A started adapter on a free port with its receiver.
    struct Server {
        boost::shared_ptr<ProbedAdapter> adapter;
        std::unique_ptr<Receiver> receiver;
        unsigned short port = 0;
    };
    Server startServer(int bound = kBound) {
        Server s;
        s.adapter = boost::make_shared<ProbedAdapter>(typeid(ViewerPort), 0, bound);
        s.receiver = std::make_unique<Receiver>(s.adapter);
        s.adapter->start(s.receiver.get(), true);
        s.port = boundPort();
        return s;
    }

    boost::shared_ptr<ConfigurationImpl> m_Config;
};

}  // namespace

TEST_F(SocketServerAdapterTest, ClientsGetIdsInOrderAndTheReceiverHearsConnectsBytesAndLeaves) {
    Server s = startServer();
    ASSERT_NE(s.port, 0);
    s.receiver->checkLocks = true;

    Viewer first("127.0.0.1", s.port);
    ASSERT_TRUE(eventually([&] { return s.receiver->connected(0); }));
    Viewer second("127.0.0.1", s.port);
    ASSERT_TRUE(eventually([&] { return s.receiver->connected(1); }));
    EXPECT_EQ(s.adapter->clientCount(), 2U);

    // Bytes from a client arrive in order, whatever the read sizes.
    std::string sent;
    for (uint32_t i = 0; i < 40; ++i)
        sent += message(i, 5000 + i);
    ASSERT_TRUE(second.write(sent));
    ASSERT_TRUE(eventually([&] { return s.receiver->received(1).size() == sent.size(); }));
    EXPECT_EQ(s.receiver->received(1), sent);

    first.close();
    ASSERT_TRUE(eventually([&] { return s.receiver->disconnected(0); }));
    EXPECT_EQ(s.adapter->clientCount(), 1U);
    Viewer third("127.0.0.1", s.port);
    ASSERT_TRUE(eventually([&] { return s.receiver->connected(2); }));
    EXPECT_EQ(s.receiver->connects(), (std::vector<int>{0, 1, 2}));

    // A send to an id that is gone does nothing; the others still get theirs.
    s.receiver->sendToAll({0, 1, 2, 7}, "ping");
    EXPECT_EQ(second.read(4), "ping");
    EXPECT_EQ(third.read(4), "ping");

    // A reset ends a client just as an orderly close does.
    third.reset();
    ASSERT_TRUE(eventually([&] { return s.receiver->disconnected(2); }));
    EXPECT_EQ(s.receiver->disconnects(), (std::vector<int>{0, 2}));
    EXPECT_EQ(s.adapter->clientCount(), 1U);
    EXPECT_TRUE(s.receiver->lockFreeInConnect());
    EXPECT_TRUE(s.receiver->lockHeldInDisconnect());

    EXPECT_TRUE(logged(5, "startAccept() on client 0"));
    EXPECT_TRUE(logged(5, "handleAccept() for client 2"));
    EXPECT_TRUE(logged(5, "runServiceThread"));

    // stop() closes the remaining client without onDisconnect.
    s.adapter->stop();
    EXPECT_TRUE(second.seesEndOfFile());
    EXPECT_EQ(s.adapter->clientCount(), 0U);
    EXPECT_EQ(s.receiver->disconnects(), (std::vector<int>{0, 2}));
}

TEST_F(SocketServerAdapterTest, TransferModeComesFromTheConfigurationOnce) {
    struct Case {
        std::optional<std::string> value;
        int mode;
        const char* note;  // the DEBUG record that explains the choice, if any
    };
    const Case cases[] = {
        {std::nullopt, 2, nullptr},
        {std::string("ASYNC"), 1, nullptr},
        {std::string("Async_Queue"), 2, nullptr},
        {std::string("sync"), 0, nullptr},
        {std::string("fast"), 2, "Unknown value for socket_transfer_mode: fast"},
        {std::string("async_thread"), 2,
         "socket_transfer_mode async_thread is not supported, using async_queue"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value.value_or("<none>"));
        recorder->clear();
        configure({{"socket_transfer_mode", c.value}});
        auto adapter = SocketServerAdapter::create(typeid(ViewerPort), 0, kBound);
        ASSERT_TRUE(adapter);
        EXPECT_TRUE(logged(
            5, "Start BoostSocketServerAdapter on port 0 transfer mode " + std::to_string(c.mode)));
        EXPECT_EQ(countStartingWith(5, "Unknown value") + countStartingWith(5, "socket_transfer"),
                  c.note ? 1U : 0U);
        if (c.note) {
            EXPECT_TRUE(logged(5, c.note));
        }
        // Read at construction only.
        configure({{"socket_transfer_mode", "sync"}});
        EXPECT_EQ(static_cast<BoostSocketServerAdapter&>(*adapter).transferMode(), c.mode);
    }
}

// A viewer that stops reading must cost the others nothing: the bound of the asynchronous modes
// holds and later sends to it are dropped, the synchronous mode drops the viewer after its
// timeout, the caller of send is never held up beyond that, and the other viewer gets
// everything.
class StalledViewer : public SocketServerAdapterTest,
                      public ::testing::WithParamInterface<const char*> {};

TEST_P(StalledViewer, CostsTheOtherViewerAndTheCallerNothing) {
    const std::string mode = GetParam();
    configure({{"socket_transfer_mode", mode}});
    Server s = startServer();
    Viewer stalled("127.0.0.1", s.port, 4096);
    ASSERT_TRUE(eventually([&] { return s.receiver->connected(0); }));
    Viewer live("127.0.0.1", s.port);
    ASSERT_TRUE(eventually([&] { return s.receiver->connected(1); }));
    ViewerReader liveReader(live);

    const bool sync = mode == "sync";
    auto longest = 0ns;
    auto timed = [&](uint32_t index) {
        const std::string m = message(index);
        const auto begin = std::chrono::steady_clock::now();
        s.receiver->sendToAll({0, 1}, m);
        const auto took = std::chrono::steady_clock::now() - begin;
        longest = std::max(longest, took);
        return took;
    };
    // Paced so that only the stalled viewer can fill its bound.
    auto paced = [&] {
        return sync || eventually([&] { return s.adapter->held(1) < kBound / 2; });
    };

    uint32_t sent = 0;
    std::optional<uint32_t> full;  // the last message the stalled viewer's bound took
    while (sent < 5000 && !full) {
        ASSERT_TRUE(paced());
        const auto took = timed(sent);
        if (sync ? took > 500ms : s.adapter->held(0) == static_cast<size_t>(kBound))
            full = sent;
        ++sent;
        ASSERT_LE(s.adapter->held(0), static_cast<size_t>(kBound));
    }
    ASSERT_TRUE(full) << "the stalled viewer never filled up";

    if (sync) {
        EXPECT_GE(longest, 900ms);
        EXPECT_LE(longest, 2s);
        ASSERT_TRUE(eventually([&] { return s.receiver->disconnected(0); }));
        EXPECT_EQ(s.receiver->disconnects(), std::vector<int>{0});
        EXPECT_TRUE(logged(2, "send() to client 0 timed out after 1000 ms, client dropped"));
    } else {
        std::this_thread::sleep_for(200ms);
        EXPECT_EQ(s.adapter->held(0), static_cast<size_t>(kBound));
        EXPECT_LE(longest, 500ms);
    }
    longest = 0ns;
    for (uint32_t more = 0; more < 200; ++more, ++sent) {
        ASSERT_TRUE(paced());
        timed(sent);
        ASSERT_LE(s.adapter->held(0), static_cast<size_t>(kBound));
    }
    EXPECT_LE(longest, 500ms);

    // The live viewer got every message, whole and in order.
    ASSERT_TRUE(eventually([&] { return liveReader.size() == sent * kMessageSize; }, 10s));
    bool intact = false;
    EXPECT_EQ(messagesIn(liveReader.finish(), intact), upTo(sent));
    EXPECT_TRUE(intact);

    const std::string late = stalled.readUntilQuiet();
    const auto got = messagesIn(late, intact);
    if (sync) {
        // Dropped: a prefix of the stream (the last message possibly cut), then the end.
        EXPECT_TRUE(stalled.seesEndOfFile());
        EXPECT_LE(got.size(), *full + 1);
        EXPECT_EQ(got, upTo(static_cast<uint32_t>(got.size())));
    } else {
        // Everything its bound took and nothing sent after it was full.
        EXPECT_TRUE(intact);
        EXPECT_EQ(got, upTo(*full + 1));
        EXPECT_EQ(s.adapter->clientCount(), 2U);
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, StalledViewer, ::testing::Values("sync", "async", "async_queue"));

// A viewer that reads slowly makes the socket take each buffer in pieces: the buffers still
// reach it whole and in order in every mode, never interleaved.
TEST_F(SocketServerAdapterTest, SlowViewerGetsWholeBuffersInOrderInEveryMode) {
    for (const char* mode : {"sync", "async", "async_queue"}) {
        SCOPED_TRACE(mode);
        configure({{"socket_transfer_mode", std::string(mode)}});
        Server s = startServer(1000);
        Viewer slow("127.0.0.1", s.port, 4096);
        ASSERT_TRUE(eventually([&] { return s.receiver->connected(0); }));
        ViewerReader reader(slow, 100us);
        constexpr uint32_t kCount = 100;
        constexpr size_t kSize = 64 * 1024;
        for (uint32_t i = 0; i < kCount; ++i)
            s.receiver->sendToAll({0}, message(i, kSize));
        ASSERT_TRUE(eventually([&] { return reader.size() >= kCount * kSize; }, 20s));
        bool intact = false;
        EXPECT_EQ(messagesIn(reader.finish(), intact), upTo(kCount));
        EXPECT_TRUE(intact);
    }
}

TEST_F(SocketServerAdapterTest, BindAddressKeepsThePortOnOneInterface) {
    // Another local address: all of 127/8 reaches the loopback interface, and the machine's
    // own address if it has one.
    std::vector<std::string> others = {"127.0.0.2"};
    ifaddrs* interfaces = nullptr;
    if (::getifaddrs(&interfaces) == 0) {
        for (ifaddrs* i = interfaces; i; i = i->ifa_next) {
            if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET)
                continue;
            char text[INET_ADDRSTRLEN] = {};
            ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, text,
                        sizeof(text));
            if (std::strncmp(text, "127.", 4) != 0)
                others.push_back(text);
        }
        ::freeifaddrs(interfaces);
    }

    {
        Server s = startServer();
        ASSERT_NE(s.port, 0);
        EXPECT_TRUE(Viewer("127.0.0.1", s.port).connected());
        for (const auto& address : others) {
            Viewer elsewhere(address.c_str(), s.port);
            EXPECT_EQ(elsewhere.error(), ECONNREFUSED) << address;
        }
    }
    // Without the key the port is open on every address (never started here: the kernel
    // completes the connection, nobody accepts it).
    configure({{"socket_bind_address", std::nullopt}});
    {
        auto adapter = boost::make_shared<ProbedAdapter>(typeid(ViewerPort), 0, kBound);
        adapter->start(nullptr, false);
        const unsigned short port = boundPort();
        EXPECT_TRUE(Viewer("127.0.0.2", port).connected());
    }

    for (const char* bad : {"localhost", "127.0.0.256", "1.2.3"}) {
        SCOPED_TRACE(bad);
        recorder->clear();
        configure({{"socket_bind_address", std::string(bad)}});
        EXPECT_FALSE(SocketServerAdapter::create(typeid(ViewerPort), 0, kBound));
        EXPECT_TRUE(logged(2, std::string("Unusable value for socket_bind_address: ") + bad));
        EXPECT_EQ(countStartingWith(2, "Error opening tcp socket! port=0, err=socket_bind_address"),
                  1U);
    }
}

TEST_F(SocketServerAdapterTest, PortInUseGivesAnEmptyAdapterAfterAnErrorRecord) {
    Server s = startServer();
    ASSERT_NE(s.port, 0);
    EXPECT_FALSE(SocketServerAdapter::create(typeid(ViewerPort), s.port, kBound));
    const std::string expected = "Error opening tcp socket! port=" + std::to_string(s.port) +
                                 ", err=bind: Address already in use";
    EXPECT_TRUE(logged(2, expected));
    // Logged through the failed adapter's own context (the first adapter's worker may log
    // meanwhile).
    const auto texts = recorder->callsOf(RecordingMessageLogger::TEXT);
    const auto error = std::find_if(texts.begin(), texts.end(),
                                    [&](const auto& call) { return call.text == expected; });
    ASSERT_NE(error, texts.end());
    EXPECT_NE(error->name.find("BoostSocketServerAdapter|" + std::to_string(s.port)),
              std::string::npos);
    // The first adapter is unharmed.
    Viewer viewer("127.0.0.1", s.port);
    EXPECT_TRUE(eventually([&] { return s.receiver->connected(0); }));
}

// Writes into connections the peer has reset never raise SIGPIPE, which would end a process
// that keeps the default action.
TEST_F(SocketServerAdapterTest, WritesToResetViewersRaiseNoSigPipe) {
    struct sigaction counting {};
    struct sigaction previous {};
    counting.sa_handler = countPipeSignal;
    sigemptyset(&counting.sa_mask);
    ASSERT_EQ(::sigaction(SIGPIPE, &counting, &previous), 0);
    s_PipeSignals = 0;
    for (const char* mode : {"sync", "async", "async_queue"}) {
        SCOPED_TRACE(mode);
        configure({{"socket_transfer_mode", std::string(mode)}});
        Server s = startServer();
        Viewer viewer("127.0.0.1", s.port, 4096);
        ASSERT_TRUE(eventually([&] { return s.receiver->connected(0); }));
        if (std::string(mode) == "sync") {
            // Held, the receiver's mutex keeps the worker from removing the client, so the
            // writes meet the reset socket.
            ScopedLock lock(s.receiver->mutex());
            viewer.reset();
            std::this_thread::sleep_for(100ms);
            for (uint32_t i = 0; i < 5; ++i)
                s.receiver->sendToAll({0}, message(i));
        } else {
            // A write in flight and a full queue when the reset arrives.
            for (uint32_t i = 0; i < 400 && s.adapter->held(0) < 10; ++i)
                s.receiver->sendToAll({0}, message(i));
            EXPECT_GE(s.adapter->held(0), 10U);
            viewer.reset();
        }
        ASSERT_TRUE(eventually([&] { return s.receiver->disconnected(0); }));
        EXPECT_EQ(s.adapter->clientCount(), 0U);
    }
    EXPECT_EQ(s_PipeSignals.load(), 0);
    ::sigaction(SIGPIPE, &previous, nullptr);
}

// A client whose read fails for a reason other than a close or a reset (a network that timed
// out) is removed like a closed one, instead of keeping its socket and queue for ever.
TEST_F(SocketServerAdapterTest, FailedReadRemovesTheClient) {
    Server s = startServer();
    Viewer viewer("127.0.0.1", s.port);
    ASSERT_TRUE(eventually([&] { return s.receiver->connected(0); }));
    s.adapter->failRead(0, boost::asio::error::timed_out);
    ASSERT_TRUE(eventually([&] { return s.receiver->disconnected(0); }));
    EXPECT_EQ(s.adapter->clientCount(), 0U);
    EXPECT_TRUE(viewer.seesEndOfFile());
    EXPECT_EQ(countStartingWith(2, "handleRead() for client 0 '"), 1U);
    // The real read that was still pending ends quietly.
    Viewer next("127.0.0.1", s.port);
    ASSERT_TRUE(eventually([&] { return s.receiver->connected(1); }));
    EXPECT_EQ(s.receiver->disconnects(), std::vector<int>{0});
}

// An exception from the receiver is logged by the event loop; accepting and reading go on.
TEST_F(SocketServerAdapterTest, ReceiverExceptionsStopNeitherAcceptingNorReading) {
    Server s = startServer();
    s.receiver->throwOnConnect = true;
    Viewer first("127.0.0.1", s.port);
    ASSERT_TRUE(eventually([&] { return s.receiver->connected(0); }));
    Viewer second("127.0.0.1", s.port);
    ASSERT_TRUE(eventually([&] { return s.receiver->connected(1); }));

    s.receiver->throwOnReceive = true;
    ASSERT_TRUE(first.write("one"));
    ASSERT_TRUE(eventually([&] { return s.receiver->received(0) == "one"; }));
    ASSERT_TRUE(eventually([&] { return logged(2, "IOService: receiver failed"); }));
    ASSERT_TRUE(first.write("two"));
    EXPECT_TRUE(eventually([&] { return s.receiver->received(0) == "onetwo"; }));
    EXPECT_TRUE(logged(2, "IOService: receiver refused"));
    first.close();
    EXPECT_TRUE(eventually([&] { return s.receiver->disconnected(0); }));
}

// Accepting without a descriptor left fails at once and again for as long as the connection
// waits; the retries are paced instead of spinning, and the client is accepted once
// descriptors are free.
TEST_F(SocketServerAdapterTest, AcceptWithoutDescriptorsIsRetriedAtAPace) {
    const auto result = qel::test::runInChild([this] {
        Server s = startServer();
        // The client's descriptor is opened before the limit.
        const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        rlimit limit{};
        ::getrlimit(RLIMIT_NOFILE, &limit);
        const rlim_t normal = limit.rlim_cur;
        const int lowestFree = ::dup(0);
        ::close(lowestFree);
        limit.rlim_cur = static_cast<rlim_t>(lowestFree);
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0)
            return 2;
        sockaddr_in peer{};
        peer.sin_family = AF_INET;
        peer.sin_port = htons(s.port);
        peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(client, reinterpret_cast<sockaddr*>(&peer), sizeof(peer)) != 0)
            return 3;
        std::this_thread::sleep_for(2500ms);
        const size_t failures = countStartingWith(2, "handleAccept() for client 0 '");
        const size_t retries = countStartingWith(2, "handleAccept() for client ");
        limit.rlim_cur = normal;
        ::setrlimit(RLIMIT_NOFILE, &limit);
        if (failures != 1 || retries < 2 || retries > 4)
            return 10 + static_cast<int>(std::min<size_t>(retries, 50));
        const bool accepted = eventually([&] { return !s.receiver->connects().empty(); }, 3s);
        ::close(client);
        return accepted ? 0 : 4;
    });
    EXPECT_EQ(result.status, 0) << result.err;
}

// Every cycle of create, start, serve and stop, or of destroying a running adapter, gives back
// its worker thread and all its descriptors, and a viewer still connected sees the end; so does
// a creation that fails on the port in use.
TEST_F(SocketServerAdapterTest, RepeatedCyclesLeaveNoThreadOrDescriptorBehind) {
    const char* modes[] = {"sync", "async", "async_queue"};
    auto cycle = [&](int n) {
        configure({{"socket_transfer_mode", std::string(modes[n % 3])}});
        auto adapter = boost::make_shared<ProbedAdapter>(typeid(ViewerPort), 0, kBound);
        // Every other cycle the receiver does not own the adapter, so that the adapter is
        // destroyed while it runs.
        auto receiver = std::make_unique<Receiver>(
            n % 2 == 0 ? adapter : boost::shared_ptr<SocketServerAdapter>());
        adapter->start(receiver.get(), true);
        const unsigned short port = boundPort();
        ASSERT_NE(port, 0);
        EXPECT_FALSE(SocketServerAdapter::create(typeid(ViewerPort), port, kBound));
        Viewer viewer("127.0.0.1", port);
        ASSERT_TRUE(eventually([&] { return receiver->connected(0); }));
        {
            ScopedLock lock(receiver->mutex());
            adapter->send(0, "hello", 5);
        }
        EXPECT_EQ(viewer.read(5), "hello");
        if (n % 2 == 0) {
            adapter->stop();
            receiver.reset();
            adapter.reset();
        } else {
            adapter.reset();
            receiver.reset();
        }
        EXPECT_TRUE(viewer.seesEndOfFile());
    };
    cycle(0);  // first use of the process-wide pieces
    const size_t descriptors = entriesOf("/proc/self/fd");
    const size_t threads = entriesOf("/proc/self/task");
    for (int n = 1; n <= 50; ++n)
        cycle(n);
    EXPECT_EQ(entriesOf("/proc/self/fd"), descriptors);
    EXPECT_EQ(entriesOf("/proc/self/task"), threads);
}

TEST(SocketServerAdapterDeathTest, StartingTwiceIsFatal) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            qel::base::log::LogBag::setIMessageLogger(
                boost::make_shared<qel::test::StderrMessageLogger>());
            auto config = boost::make_shared<ConfigurationImpl>();
            config->loadString("[main]\nsocket_bind_address=127.0.0.1\n");
            Configuration::setPointer(config);
            auto adapter = SocketServerAdapter::create(typeid(ViewerPort), 0, kBound);
            Receiver receiver(adapter);
            adapter->start(&receiver, false);
            adapter->start(&receiver, false);
        },
        "expression: m_Server == 0");
}
