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
#include <list>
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
#include "support/LoopbackPeer.h"
#include "support/Ports.h"
#include "support/StderrMessageLogger.h"

using namespace std::chrono_literals;
using qel::base::config::Configuration;
using qel::base::config::ConfigurationImpl;
using qel::base::os::BoostSocketServerAdapter;
using qel::base::os::ScopedLock;
using qel::base::os::SocketServer;
using qel::base::os::SocketServerAdapter;
using qel::base::os::SocketServerLimits;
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

    // As the log stream of a server does: under the receiver's mutex, one message for all.
    void sendToAll(const std::vector<int>& ids, const std::string& bytes) {
        const std::list<int> clients(ids.begin(), ids.end());
        ScopedLock lock(m_Mutex);
        m_Adapter->sendToEach(clients, bytes.data(), bytes.size());
    }
    // A message of a client's own (a reply), as the IPC server sends them.
    void sendOwn(int id, const std::string& bytes) {
        ScopedLock lock(m_Mutex);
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

    // Messages accepted for a client and not yet on its socket.
    size_t held(int clientId) {
        ScopedLock lock(lockMutex());
        const auto it = m_Clients.find(clientId);
        if (it == m_Clients.end())
            return 0;
        qel::base::os::SpinLock::Guard guard(m_WriteState);
        return unwrittenMessages(*it->second);
    }
    // Bytes of the shared messages a client has not written yet.
    size_t behind(int clientId) {
        ScopedLock lock(lockMutex());
        const auto it = m_Clients.find(clientId);
        if (it == m_Clients.end())
            return 0;
        qel::base::os::SpinLock::Guard guard(m_WriteState);
        const TcpConnection& connection = *it->second;
        const uint64_t limit = sharedLimit(connection);
        return connection.m_Rest.size() - connection.m_RestWritten +
               static_cast<size_t>(
                   limit > connection.m_SharedPosition ? limit - connection.m_SharedPosition : 0);
    }
    // Bytes the adapter holds for all its clients.
    size_t heldBytes() {
        qel::base::os::SpinLock::Guard guard(m_WriteState);
        return m_Shared.heldBytes() + m_OwnBytes;
    }
    // The most bytes a client may fall behind.
    size_t share() const { return m_ClientShare; }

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

// A TCP client of the test, with the waits these tests read with. A small receive buffer makes
// a client that stops reading stall the server quickly.
class Viewer : public qel::test::LoopbackClient {
public:
    using LoopbackClient::LoopbackClient;
    std::string read(size_t count, std::chrono::milliseconds quiet = 2s) {
        return LoopbackClient::read(count, quiet);
    }
    std::string readUntilQuiet(std::chrono::milliseconds quiet = 500ms) {
        return LoopbackClient::readUntilQuiet(quiet);
    }
    // True once the server closed the connection (after any bytes still on the way).
    bool seesEndOfFile(std::chrono::milliseconds timeout = 5s) { return seesEnd(timeout); }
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
                  if (viewer.seesEndOfFile(0ms)) {
                      m_Ended = true;
                      break;
                  }
                  if (pause.count() > 0)
                      std::this_thread::sleep_for(pause);
              }
          }) {}
    ~ViewerReader() { finish(); }

    // Whether the server closed the connection, after everything it sent was read.
    bool ended() const { return m_Ended.load(); }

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
    std::atomic<bool> m_Ended{false};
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

// A viewer that stops reading must cost the others nothing. In the asynchronous modes it falls
// behind by at most its share of bytes and then loses its oldest messages, counted, keeping the
// newest for when it reads again; the synchronous mode drops it after its timeout. The caller of
// send is never held up beyond that, and the other viewer gets everything.
class StalledViewer : public SocketServerAdapterTest,
                      public ::testing::WithParamInterface<const char*> {};

TEST_P(StalledViewer, CostsTheOtherViewerAndTheCallerNothing) {
    const std::string mode = GetParam();
    configure({{"socket_transfer_mode", mode},
               {"socket_client_buffer", std::string("256K")},
               {"socket_buffer_total", std::string("1M")}});
    Server s = startServer();
    Viewer stalled("127.0.0.1", s.port, 4096);
    ASSERT_TRUE(eventually([&] { return s.receiver->connected(0); }));
    Viewer live("127.0.0.1", s.port);
    ASSERT_TRUE(eventually([&] { return s.receiver->connected(1); }));
    ViewerReader liveReader(live);
    const size_t share = s.adapter->share();
    ASSERT_EQ(share, 256U * 1024);

    const bool sync = mode == "sync";
    auto longest = 0ns;
    uint32_t sent = 0;
    auto timed = [&] {
        const std::string m = message(sent++);
        const auto begin = std::chrono::steady_clock::now();
        s.receiver->sendToAll({0, 1}, m);
        const auto took = std::chrono::steady_clock::now() - begin;
        longest = std::max(longest, std::chrono::duration_cast<std::chrono::nanoseconds>(took));
        return took;
    };
    // Paced so that the live viewer stays well within its share; the stalled one cannot.
    auto paced = [&] {
        return eventually(
            [&] { return liveReader.size() + 8 * kMessageSize >= sent * kMessageSize; });
    };

    // Far more than the stalled viewer's share and the kernel's buffers take together.
    constexpr uint32_t kCount = 600;
    bool stalledFor = false;  // in sync mode: a send waited for the stalled viewer
    while (sent < kCount) {
        ASSERT_TRUE(paced());
        stalledFor = timed() > 500ms || stalledFor;
        // The share holds after every message, give or take the message the viewer is in, once
        // a write under way has ended (a drop waits for it).
        ASSERT_TRUE(eventually([&] { return s.adapter->behind(0) <= share + kMessageSize; }));
    }
    // The live viewer got every message, whole and in order.
    ASSERT_TRUE(eventually([&] { return liveReader.size() == sent * kMessageSize; }));
    bool intact = false;
    EXPECT_EQ(messagesIn(liveReader.finish(), intact), upTo(sent));
    EXPECT_TRUE(intact);
    const unsigned long dropped = s.adapter->droppedWrites();

    if (sync) {
        EXPECT_TRUE(stalledFor);
        EXPECT_GE(longest, 900ms);
        EXPECT_LE(longest, 2s);
        ASSERT_TRUE(eventually([&] { return s.receiver->disconnected(0); }));
        EXPECT_EQ(s.receiver->disconnects(), std::vector<int>{0});
        EXPECT_TRUE(logged(2, "send() to client 0 timed out after 1000 ms, client dropped"));
        // Dropped: a prefix of the stream (the last message possibly cut), then the end.
        const std::string late = stalled.readUntilQuiet();
        EXPECT_TRUE(stalled.seesEndOfFile());
        const auto got = messagesIn(late, intact);
        EXPECT_EQ(got, upTo(static_cast<uint32_t>(got.size())));
        // The message it was cut off in, and those sent until the worker removed it.
        EXPECT_GE(dropped, 1U);
        EXPECT_LE(dropped, kCount - got.size());
        return;
    }
    EXPECT_LE(longest, 500ms);
    EXPECT_GT(dropped, 0U);
    // Once it reads, the stalled viewer gets whole messages in order: those the kernel had
    // taken, then, after the gap its drops left, the newest; what it missed is what was counted.
    ViewerReader lateReader(stalled);
    ASSERT_TRUE(eventually([&] { return lateReader.size() >= (kCount - dropped) * kMessageSize; }));
    EXPECT_EQ(s.adapter->held(0), 0U);
    const auto got = messagesIn(lateReader.finish(), intact);
    EXPECT_TRUE(intact);
    ASSERT_EQ(got.size(), kCount - dropped);
    size_t gaps = 0;
    size_t lastRun = 1;  // messages after the last gap
    for (size_t i = 1; i < got.size(); ++i) {
        ASSERT_LT(got[i - 1], got[i]);
        const bool gap = got[i] != got[i - 1] + 1;
        gaps += gap;
        lastRun = gap ? 1 : lastRun + 1;
    }
    EXPECT_EQ(got.front(), 0U);
    EXPECT_EQ(got.back(), kCount - 1);
    EXPECT_GE(gaps, 1U);
    // What it was still given after the gap fits its share.
    EXPECT_LE(lastRun, share / kMessageSize + 2);
    EXPECT_EQ(s.adapter->clientCount(), 2U);
}

INSTANTIATE_TEST_SUITE_P(Modes, StalledViewer, ::testing::Values("sync", "async", "async_queue"));

// A viewer that reads slowly makes the socket take each buffer in pieces: the buffers still
// reach it whole and in order in every mode, never interleaved.
TEST_F(SocketServerAdapterTest, SlowViewerGetsWholeBuffersInOrderInEveryMode) {
    for (const char* mode : {"sync", "async", "async_queue"}) {
        SCOPED_TRACE(mode);
        // Room for every message, so that none is dropped.
        configure({{"socket_transfer_mode", std::string(mode)},
                   {"socket_client_buffer", std::string("16M")},
                   {"socket_buffer_total", std::string("16M")}});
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

// In "sync" mode one message is written to all its viewers within one deadline: however many
// of them stall, the caller waits for them once, and then they are dropped.
TEST_F(SocketServerAdapterTest, SyncMessageWaitsOnceForAllStalledViewers) {
    configure({{"socket_transfer_mode", std::string("sync")}});
    Server s = startServer();
    constexpr int kStalled = 5;
    std::vector<std::unique_ptr<Viewer>> stalled;
    for (int i = 0; i < kStalled; ++i) {
        stalled.push_back(std::make_unique<Viewer>("127.0.0.1", s.port, 4096));
        ASSERT_TRUE(eventually([&] { return s.receiver->connected(i); }));
    }
    Viewer live("127.0.0.1", s.port);
    ASSERT_TRUE(eventually([&] { return s.receiver->connected(kStalled); }));
    ViewerReader liveReader(live);
    std::vector<int> ids;
    for (int i = 0; i <= kStalled; ++i)
        ids.push_back(i);

    // More than the kernel holds for any of them: each stalls inside this message.
    constexpr size_t kHuge = 16 * 1024 * 1024;
    const auto begin = std::chrono::steady_clock::now();
    s.receiver->sendToAll(ids, message(0, kHuge));
    const auto took = std::chrono::steady_clock::now() - begin;
    EXPECT_GE(took, 900ms);
    EXPECT_LT(took, 2500ms) << "the stalled viewers were waited for one after the other";
    ASSERT_TRUE(eventually([&] { return s.receiver->disconnects().size() == kStalled; }));
    EXPECT_EQ(s.adapter->droppedWrites(), static_cast<unsigned long>(kStalled));
    ASSERT_TRUE(eventually([&] { return liveReader.size() == kHuge; }));
    bool intact = false;
    EXPECT_EQ(messagesIn(liveReader.finish(), intact), upTo(1));
    EXPECT_TRUE(intact);
}

// Stopping the adapter while messages are being written lets every viewer finish the one it is
// in the middle of: a slow viewer's stream ends between two messages, and every message it did
// not get is counted. A viewer that takes nothing more holds the stop up for a bounded time.
TEST_F(SocketServerAdapterTest, StopFinishesTheMessageEachViewerIsIn) {
    configure({{"socket_client_buffer", std::string("64M")},
               {"socket_buffer_total", std::string("64M")}});
    for (const bool stalledToo : {false, true}) {
        SCOPED_TRACE(stalledToo ? "with a stalled viewer" : "slow viewers only");
        Server s = startServer();
        constexpr int kSlow = 3;
        std::vector<std::unique_ptr<Viewer>> viewers;
        for (int i = 0; i < kSlow + (stalledToo ? 1 : 0); ++i) {
            viewers.push_back(std::make_unique<Viewer>("127.0.0.1", s.port, 4096));
            ASSERT_TRUE(eventually([&] { return s.receiver->connected(i); }));
        }
        std::vector<std::unique_ptr<ViewerReader>> readers;
        for (int i = 0; i < kSlow; ++i)
            readers.push_back(std::make_unique<ViewerReader>(*viewers[i], 100us));
        std::vector<int> ids;
        for (int i = 0; i < static_cast<int>(viewers.size()); ++i)
            ids.push_back(i);
        // Large messages, so that each viewer is inside one most of the time.
        constexpr uint32_t kCount = 40;
        constexpr size_t kSize = 300 * 1000;
        for (uint32_t i = 0; i < kCount; ++i)
            s.receiver->sendToAll(ids, message(i, kSize));
        // The viewers are being written to, and a good part is still to come.
        ASSERT_TRUE(eventually([&] {
            for (auto& reader : readers)
                if (reader->size() < kSize)
                    return false;
            return true;
        }));
        const auto begin = std::chrono::steady_clock::now();
        s.adapter->stop();
        EXPECT_LT(std::chrono::steady_clock::now() - begin, 3s);
        unsigned long received = 0;
        for (int i = 0; i < kSlow; ++i) {
            SCOPED_TRACE(i);
            EXPECT_TRUE(eventually([&] { return readers[i]->ended(); }));
            bool intact = false;
            const auto got = messagesIn(readers[i]->finish(), intact);
            EXPECT_TRUE(intact) << "the stream ended inside a message";
            EXPECT_EQ(got, upTo(static_cast<uint32_t>(got.size())));
            EXPECT_LT(got.size(), kCount) << "the stop came too late to find a write under way";
            received += got.size();
        }
        if (stalledToo) {
            bool intact = false;
            received += messagesIn(viewers[kSlow]->readUntilQuiet(), intact).size();
        }
        EXPECT_EQ(s.adapter->droppedWrites() + received, kCount * viewers.size());
    }
}

// A message for several viewers is held once for all of them, and what the adapter holds stays
// within socket_buffer_total however many viewers stall; each stalled viewer's missed messages
// are counted.
TEST_F(SocketServerAdapterTest, StalledViewersShareOneCopyWithinTheTotal) {
    configure(
        {{"socket_buffer_total", std::string("1M")}, {"socket_client_buffer", std::string("1M")}});
    Server s = startServer();
    constexpr int kStalled = 20;
    std::vector<std::unique_ptr<Viewer>> stalled;
    std::vector<int> ids;
    for (int i = 0; i < kStalled; ++i) {
        stalled.push_back(std::make_unique<Viewer>("127.0.0.1", s.port, 4096));
        ASSERT_TRUE(eventually([&] { return s.receiver->connected(i); }));
        ids.push_back(i);
    }
    size_t most = 0;
    constexpr uint32_t kCount = 2000;
    for (uint32_t i = 0; i < kCount; ++i) {
        s.receiver->sendToAll(ids, message(i, 4000));
        most = std::max(most, s.adapter->heldBytes());
    }
    // The total, and for each viewer the rest of the message it was in when it fell behind.
    EXPECT_LE(most, 1024U * 1024 + kStalled * 4000);
    EXPECT_GT(s.adapter->droppedWrites(), 0U);
    // Once they read, each gets what is held for it, and the kernel's part before that.
    unsigned long received = 0;
    for (int i = 0; i < kStalled; ++i) {
        ViewerReader reader(*stalled[i]);
        ASSERT_TRUE(eventually([&] {
            return s.adapter->held(i) == 0 && reader.size() > 0 && reader.size() % 4000 == 0;
        }));
        bool intact = false;
        const auto got = messagesIn(reader.finish(), intact);
        EXPECT_TRUE(intact);
        EXPECT_EQ(got.back(), kCount - 1);
        received += got.size();
    }
    EXPECT_EQ(s.adapter->droppedWrites() + received, static_cast<unsigned long>(kCount) * kStalled);
}

// A viewer's own messages (replies) go out between two of the messages written for all, never
// inside one, and beyond its bound of own messages they are dropped and counted.
TEST_F(SocketServerAdapterTest, OwnMessagesGoOutBetweenSharedOnes) {
    configure({{"socket_client_buffer", std::string("64M")},
               {"socket_buffer_total", std::string("64M")}});
    Server s = startServer();
    Viewer viewer("127.0.0.1", s.port, 4096);
    ASSERT_TRUE(eventually([&] { return s.receiver->connected(0); }));
    ViewerReader reader(viewer, 100us);
    constexpr uint32_t kShared = 30;
    constexpr uint32_t kOwn = 300;
    constexpr uint32_t kOwnBase = 1000000;
    uint32_t own = 0;
    for (uint32_t i = 0; i < kShared; ++i) {
        s.receiver->sendToAll({0}, message(i, 100 * 1000));
        for (uint32_t k = 0; k < kOwn / kShared; ++k)
            s.receiver->sendOwn(0, message(kOwnBase + own++, 100));
    }
    const unsigned long dropped = s.adapter->droppedWrites();
    ASSERT_TRUE(eventually([&] {
        return s.adapter->held(0) == 0 &&
               reader.size() == kShared * 100 * 1000 + (kOwn - dropped) * 100;
    }));
    bool intact = false;
    const auto got = messagesIn(reader.finish(), intact);
    EXPECT_TRUE(intact);
    std::vector<uint32_t> shared;
    std::vector<uint32_t> owned;
    for (uint32_t index : got)
        (index >= kOwnBase ? owned : shared).push_back(index);
    EXPECT_EQ(shared, upTo(kShared));
    EXPECT_EQ(owned.size(), kOwn - dropped);
    EXPECT_TRUE(std::is_sorted(owned.begin(), owned.end()));
    // At most kBound own messages wait at a time.
    EXPECT_LE(owned.size(), kOwn);
}

TEST_F(SocketServerAdapterTest, LimitsComeFromTheConfiguration) {
    struct Case {
        const char* key;
        std::string value;
        size_t SocketServerLimits::*field;
        size_t expected;
        bool warned;
    };
    const SocketServerLimits defaults;
    const Case cases[] = {
        {"socket_max_clients", "3", &SocketServerLimits::maxClients, 3, false},
        {"socket_max_clients", " 500 ", &SocketServerLimits::maxClients, 500, false},
        {"socket_max_clients", "0", &SocketServerLimits::maxClients, defaults.maxClients, true},
        {"socket_max_clients", "-2", &SocketServerLimits::maxClients, defaults.maxClients, true},
        {"socket_max_clients", "7x", &SocketServerLimits::maxClients, defaults.maxClients, true},
        {"socket_max_clients", "2K", &SocketServerLimits::maxClients, defaults.maxClients, true},
        {"socket_buffer_total", "8M", &SocketServerLimits::bufferTotal, 8U << 20, false},
        {"socket_buffer_total", "600k", &SocketServerLimits::bufferTotal, 600U << 10, false},
        {"socket_buffer_total", "1048576", &SocketServerLimits::bufferTotal, 1U << 20, false},
        {"socket_buffer_total", "256K", &SocketServerLimits::bufferTotal, defaults.bufferTotal,
         true},
        {"socket_buffer_total", "2G", &SocketServerLimits::bufferTotal, defaults.bufferTotal, true},
        {"socket_client_buffer", "512K", &SocketServerLimits::clientBuffer, 512U << 10, false},
        {"socket_client_buffer", "1.5M", &SocketServerLimits::clientBuffer, defaults.clientBuffer,
         true},
        {"socket_client_buffer", "", &SocketServerLimits::clientBuffer, defaults.clientBuffer,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.key) + "=" + c.value);
        recorder->clear();
        configure({{c.key, c.value}});
        auto adapter = SocketServerAdapter::create(typeid(ViewerPort), 0, kBound);
        ASSERT_TRUE(adapter);
        EXPECT_EQ(static_cast<BoostSocketServerAdapter&>(*adapter).limits().*c.field, c.expected);
        std::string value = c.value;
        value.erase(0, value.find_first_not_of(' '));
        value.erase(value.find_last_not_of(' ') + 1);
        EXPECT_EQ(countStartingWith(
                      3, std::string("Unusable value for ") + c.key + ": " + value + ", using "),
                  c.warned ? 1U : 0U);
    }
    // An owner's own limits leave the configuration aside.
    configure({{"socket_max_clients", std::string("3")}});
    SocketServerLimits own;
    own.maxClients = 9;
    auto adapter = SocketServerAdapter::create(typeid(ViewerPort), 0, kBound, own);
    ASSERT_TRUE(adapter);
    EXPECT_EQ(static_cast<BoostSocketServerAdapter&>(*adapter).limits().maxClients, 9U);
}

// Viewers beyond socket_max_clients are closed as soon as they are accepted, before a byte
// reaches them, with one WARN for the lot; a place that comes free is taken again.
TEST_F(SocketServerAdapterTest, ViewersBeyondTheLimitAreClosedAtOnceWithOneWarning) {
    configure({{"socket_max_clients", std::string("2")}});
    Server s = startServer();
    Viewer first("127.0.0.1", s.port);
    Viewer second("127.0.0.1", s.port);
    ASSERT_TRUE(eventually([&] { return s.adapter->clientCount() == 2; }));
    std::vector<std::unique_ptr<Viewer>> refused;
    for (int i = 0; i < 5; ++i)
        refused.push_back(std::make_unique<Viewer>("127.0.0.1", s.port));
    for (auto& viewer : refused) {
        EXPECT_TRUE(viewer->seesEndOfFile(20s));
        EXPECT_EQ(viewer->readUntilQuiet(0ms), "");
    }
    EXPECT_EQ(s.receiver->connects(), (std::vector<int>{0, 1}));
    EXPECT_EQ(countStartingWith(3, "Refused client "), 1U);
    EXPECT_TRUE(logged(3,
                       "Refused client 2: 2 clients are served (socket_max_clients), 1 refused "
                       "so far"));
    first.close();
    ASSERT_TRUE(eventually([&] { return s.receiver->disconnected(0); }));
    Viewer next("127.0.0.1", s.port);
    ASSERT_TRUE(eventually([&] { return s.receiver->connected(7); }));
    s.receiver->sendToAll({1, 7}, "both");
    EXPECT_EQ(next.read(4), "both");
    EXPECT_EQ(second.read(4), "both");
}

// drain() returns once every viewer has every message on its socket, and gives up after its
// time with a viewer that takes nothing.
TEST_F(SocketServerAdapterTest, DrainWaitsForTheViewersUpToItsTime) {
    configure({{"socket_client_buffer", std::string("64M")},
               {"socket_buffer_total", std::string("64M")}});
    Server s = startServer();
    Viewer slow("127.0.0.1", s.port, 4096);
    ASSERT_TRUE(eventually([&] { return s.receiver->connected(0); }));
    ViewerReader reader(slow, 100us);
    for (uint32_t i = 0; i < 100; ++i)
        s.receiver->sendToAll({0}, message(i, 64 * 1024));
    EXPECT_GT(s.adapter->pendingWrites(), 0U);
    EXPECT_TRUE(s.adapter->drain(60s));
    EXPECT_EQ(s.adapter->pendingWrites(), 0U);

    Viewer stalled("127.0.0.1", s.port, 4096);
    ASSERT_TRUE(eventually([&] { return s.receiver->connected(1); }));
    for (uint32_t i = 0; i < 100; ++i)
        s.receiver->sendToAll({0, 1}, message(i, 64 * 1024));
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_FALSE(s.adapter->drain(300ms));
    EXPECT_GE(std::chrono::steady_clock::now() - begin, 300ms);
    EXPECT_GT(s.adapter->pendingWrites(), 0U);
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
            ASSERT_TRUE(eventually([&] { return qel::test::establishedAt(s.port) == 0; }));
            for (uint32_t i = 0; i < 5; ++i)
                s.receiver->sendToAll({0}, message(i));
        } else {
            // A write in flight and a full queue when the reset arrives. The viewer reads
            // nothing, so the queue fills once the kernel's buffers are full.
            size_t held = 0;
            for (uint32_t i = 0; i < 2000 && (held = s.adapter->held(0)) < 10; ++i)
                s.receiver->sendToAll({0}, message(i));
            EXPECT_GE(held, 10U);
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
        // Two retries after the first failure; at a pace of one a second they take two
        // seconds at least, however busy the machine, while a spinning retry would log
        // thousands meanwhile.
        const auto begin = std::chrono::steady_clock::now();
        const bool retried = eventually(
            [&] { return countStartingWith(2, "handleAccept() for client ") >= 3; }, 60s);
        const auto took = std::chrono::steady_clock::now() - begin;
        const size_t failures = countStartingWith(2, "handleAccept() for client 0 '");
        const size_t retries = countStartingWith(2, "handleAccept() for client ");
        limit.rlim_cur = normal;
        ::setrlimit(RLIMIT_NOFILE, &limit);
        const auto paced = std::chrono::duration_cast<std::chrono::seconds>(took).count() + 2;
        if (!retried || failures != 1 || static_cast<long long>(retries) > paced + 1)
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
