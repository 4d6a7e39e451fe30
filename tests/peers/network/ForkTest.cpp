// A process whose threads log into a network output forks. The child has none of the parent's
// threads: it must neither wait for a worker of the parent (at exit, when the output is
// stopped) nor for a lock that one of the parent's threads held at the fork (at its first
// record). The connection is the parent's, so the child's records are kept or counted as lost,
// and the parent's output goes on as before.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <ostream>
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
using qel::test::ChildResult;
using qel::test::LoopbackPeer;
using qel::test::runInChild;

enum class Output { Server, Client, IpcClient };

struct Case {
    Output output;
    unsigned int threads;
    // _exit() instead of exit(): no destructor runs, only the child's records matter.
    bool quickExit;
};

const char* nameOf(Output output) {
    switch (output) {
        case Output::Server:
            return "Server";
        case Output::Client:
            return "Client";
        default:
            return "IpcClient";
    }
}

void PrintTo(const Case& c, std::ostream* out) {
    *out << nameOf(c.output) << ", " << c.threads << " threads logging, "
         << (c.quickExit ? "_exit" : "exit");
}

// Threads that log without pause until stopped.
class Writers {
public:
    Writers(ContextStandard& context, unsigned int count) {
        for (unsigned int w = 0; w < count; ++w)
            m_Threads.emplace_back([this, &context, w] {
                for (unsigned int n = 0; !m_Stop.load(); ++n)
                    context.warn("parent %u %u", w, n);
            });
    }
    ~Writers() {
        m_Stop.store(true);
        for (auto& t : m_Threads)
            t.join();
    }
    Writers(const Writers&) = delete;
    Writers& operator=(const Writers&) = delete;

private:
    std::atomic<bool> m_Stop{false};
    std::vector<std::thread> m_Threads;
};

class ForkWithNetworkOutput : public ::testing::TestWithParam<Case> {
protected:
    void TearDown() override { Logger::reset(false); }
    MainSection m_Main;
};

TEST_P(ForkWithNetworkOutput, ChildLogsAndExitsWithoutWaitingForTheParent) {
    const Case c = GetParam();
    ASSERT_TRUE(Logger::create("FKAP", "fork", "FKE1", nullptr, 0xC00, 1024, 1000, true, false));
    LoopbackPeer::Options quiet;
    quiet.keepBytes = false;
    LoopbackPeer peer(quiet);
    if (c.output == Output::Server) {
        const unsigned short port = startServerOnFreePort();
        ASSERT_NE(port, 0);
        ASSERT_EQ(peer.connect(port), 0);
    } else {
        ASSERT_TRUE(peer.listen());
        ASSERT_TRUE(c.output == Output::Client
                        ? Logger::startClient("127.0.0.1", peer.port(), false)
                        : Logger::startIPCClient("127.0.0.1", peer.port()));
    }
    ASSERT_TRUE(Logger::finishInit());
    ASSERT_TRUE(eventually([] { return Logger::isConnected(); }));
    ContextStandard context("net::Fork", 0xC1F, nullptr);
    Writers writers(context, c.threads);

    // Several children, so that some are forked while a thread of the parent is inside the
    // output.
    constexpr int kChildren = 6;
    for (int child = 0; child < kChildren; ++child) {
        SCOPED_TRACE("child " + std::to_string(child));
        const ChildResult result = runInChild(
            [&]() -> int {
                // The parent's threads did not come along; what they own is not a leak.
                qel::test::skipLeakCheckAtExit();
                const unsigned int before = Logger::getLogQueueSize() + Logger::getLostMessages();
                for (int i = 0; i < 3; ++i)
                    context.warn("child %d", i);
                const unsigned int after = Logger::getLogQueueSize() + Logger::getLostMessages();
                // Every record of the child is kept or counted as lost.
                const int status = after - before == 3 ? 0 : 3;
                if (c.quickExit)
                    ::_exit(status);
                ::exit(status);
            },
            std::chrono::seconds(20));
        EXPECT_FALSE(result.timedOut) << "the child hung";
        EXPECT_EQ(result.signal, 0);
        EXPECT_EQ(result.status, 0) << result.err;
    }
    // The parent's output still carries its records.
    const unsigned long long before = peer.byteCount(0);
    ASSERT_TRUE(peer.waitFor([before](const LoopbackPeer& p) { return p.byteCount(0) > before; }));
    EXPECT_TRUE(Logger::isConnected());
}

std::vector<Case> cases() {
    std::vector<Case> out;
    for (const Output output : {Output::Server, Output::Client, Output::IpcClient})
        for (const unsigned int threads : {1U, 4U})
            for (const bool quickExit : {false, true})
                out.push_back(Case{output, threads, quickExit});
    return out;
}

INSTANTIATE_TEST_SUITE_P(Outputs, ForkWithNetworkOutput, ::testing::ValuesIn(cases()),
                         [](const auto& info) {
                             return std::string(nameOf(info.param.output)) +
                                    std::to_string(info.param.threads) + "Threads" +
                                    (info.param.quickExit ? "QuickExit" : "Exit");
                         });

}  // namespace
