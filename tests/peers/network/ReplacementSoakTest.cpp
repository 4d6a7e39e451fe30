// Outputs replaced over and over while four threads log and the peers come and go: every kind
// of output replaces every other (file, callback, TCP server, TCP client, IPC client), viewers
// connect to the server outputs at random moments and collectors accept the client outputs at
// once, so that connection reports of an output that is being replaced race the output that
// takes its place. The process must survive all of it.
//
// QEL_SOAK_REPLACEMENTS sets the number of replacements (default 10000 in the plain build and a
// tenth of it under the sanitizers).
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <qel/base/log/Context.h>
#include <qel/base/log/Logger.h>

#include "NetworkPeers.h"
#include "support/LoopbackPeer.h"

namespace {

using namespace qel::test::net;
using qel::base::log::ContextStandard;
using qel::base::log::Logger;
using qel::test::LoopbackPeer;
using qel::test::TempDir;

std::atomic<unsigned long> g_CallbackBytes{0};
void countBytes(const char*, size_t length) {
    g_CallbackBytes.fetch_add(length, std::memory_order_relaxed);
}

unsigned int replacements() {
    if (const char* text = ::getenv("QEL_SOAK_REPLACEMENTS"))
        return static_cast<unsigned int>(strtoul(text, nullptr, 10));
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return 1000;
#else
    return 10000;
#endif
}

enum class Kind { File, Callback, Server, Client, IpcClient };

// A thread that connects viewers to the server output of the moment (port 0: none) at random
// moments and closes them again, until the test ends.
class RandomViewers {
public:
    RandomViewers() {
        LoopbackPeer::Options quiet;
        quiet.keepBytes = false;
        m_Peer = std::make_unique<LoopbackPeer>(quiet);
        m_Thread = std::thread([this] {
            std::mt19937 random(7);
            while (!m_Stop.load()) {
                const unsigned short port = serverPort.load();
                if (port != 0 && random() % 2 == 0 && m_Peer->connect(port) >= 0)
                    connected.fetch_add(1);
                if (random() % 8 == 0)
                    m_Peer->closeAll(random() % 2 == 0);
                std::this_thread::sleep_for(std::chrono::microseconds(random() % 2000));
            }
        });
    }
    ~RandomViewers() {
        m_Stop.store(true);
        m_Thread.join();
    }
    RandomViewers(const RandomViewers&) = delete;
    RandomViewers& operator=(const RandomViewers&) = delete;

    std::atomic<unsigned short> serverPort{0};
    std::atomic<unsigned long> connected{0};

private:
    std::unique_ptr<LoopbackPeer> m_Peer;
    std::atomic<bool> m_Stop{false};
    std::thread m_Thread;
};

class OutputReplacementSoak : public ::testing::Test {
protected:
    void TearDown() override { Logger::reset(false); }
};

TEST_F(OutputReplacementSoak, EveryOutputReplacedWhilePeersConnectAndThreadsLogKeepsTheProcessUp) {
    MainSection main;
    TempDir dir("qel-net-soak");
    LoopbackPeer::Options quiet;
    quiet.keepBytes = false;
    LoopbackPeer collector(quiet);
    ASSERT_TRUE(collector.listen());

    ASSERT_TRUE(Logger::create("SKAP", "soak", "SKE1", nullptr, 0xC00, 1024, 200, true, false));
    ASSERT_TRUE(Logger::startCallback(&countBytes));
    ASSERT_TRUE(Logger::finishInit());
    ContextStandard context("net::Soak", 0xC1F, nullptr);

    RandomViewers viewers;
    const unsigned int count = replacements();
    std::mt19937 random(11);
    unsigned int started[5] = {};
    std::string lastFile;
    {
        RacingWriters writers(context);
        for (unsigned int i = 0; i < count && !::testing::Test::HasFailure(); ++i) {
            const Kind kind = static_cast<Kind>(random() % 5);
            viewers.serverPort.store(0);
            switch (kind) {
                case Kind::File: {
                    // A new file each time: taking over a file that a stream had filled makes
                    // ext4 write all of it back first, while the writers go on filling it.
                    const std::string path = dir.file("soak-" + std::to_string(i) + ".dlt");
                    ASSERT_TRUE(Logger::startFile(path, random() % 2 == 0));
                    if (!lastFile.empty())
                        ::unlink(lastFile.c_str());
                    lastFile = path;
                    break;
                }
                case Kind::Callback:
                    ASSERT_TRUE(Logger::startCallback(&countBytes));
                    break;
                case Kind::Server: {
                    const unsigned short port = startServerOnFreePort(random() % 2 == 0);
                    ASSERT_NE(port, 0);
                    viewers.serverPort.store(port);
                    break;
                }
                case Kind::Client:
                    ASSERT_TRUE(Logger::startClient("127.0.0.1", collector.port(), false));
                    break;
                case Kind::IpcClient:
                    ASSERT_TRUE(Logger::startIPCClient("127.0.0.1", collector.port()));
                    break;
            }
            ++started[static_cast<int>(kind)];
            // Most replacements follow at once, the others after the output had a moment to
            // connect and carry some records.
            if (random() % 4 == 0)
                std::this_thread::sleep_for(std::chrono::microseconds(random() % 3000));
        }
        writers.stop();
    }
    Logger::reset(false);

    RecordProperty("replacements", static_cast<int>(count));
    RecordProperty("viewers", static_cast<int>(viewers.connected.load()));
    RecordProperty("collector_connections", static_cast<int>(collector.connections()));
    printf(
        "%u replacements (file %u, callback %u, server %u, client %u, IPC client %u), %lu "
        "viewers, %zu collector connections\n",
        count, started[0], started[1], started[2], started[3], started[4], viewers.connected.load(),
        collector.connections());
    // The peers met the outputs: the soak exercised what it is about.
    if (count >= 100) {
        EXPECT_GT(viewers.connected.load(), 0U);
        EXPECT_GT(collector.connections(), 0U);
        EXPECT_GT(g_CallbackBytes.load(), 0U);
    }
}

}  // namespace
