// qel-log's network outputs, run as a program: server:PORT against dlt-receive and a viewer of
// the test's own, client:HOST:PORT against the tests' collector, and --linger with the exit
// status that says whether every record was delivered, or one line that says why not.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "NetworkPeers.h"
#include "support/LoopbackPeer.h"

namespace {

using namespace qel::test::net;
using qel::test::BackgroundProcess;
using qel::test::ChildOptions;
using qel::test::ChildResult;
using qel::test::LoopbackPeer;
using qel::test::readFile;
using qel::test::TempDir;
namespace dlt = qel::test::dlt;

// Blocks until the tool has ended and hands back its exit status and both output streams. The 30 s
// timeout leaves room above the longest linger passed here, 10 s. The ids of kIds are not added,
// so a caller that checks records wraps its arguments in with().
ChildResult run(const std::vector<std::string>& args) {
    std::vector<std::string> argv{QEL_LOG_TOOL};
    argv.insert(argv.end(), args.begin(), args.end());
    ChildOptions options;
    options.timeout = 30s;
    return qel::test::runProgram(argv, options);
}

// Counts newline characters, so a last line without one is not counted: "a\nb" gives 1 and an
// empty text 0. Expecting 1 therefore also demands that the message ends its line.
size_t lines(const std::string& text) {
    return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

// The records of qel-log's own context (the library's messages left out).
std::vector<dlt::Message> toolRecords(const std::vector<dlt::Message>& all) {
    // The context id is looked up in the stream itself. If it is not found, nothing matches and
    // the result is empty, so expectRecords fails on the count instead of comparing foreign
    // records.
    const std::string id = idOf(all, "qel-log");
    std::vector<dlt::Message> out;
    for (const auto& m : all)
        if (!id.empty() && m.ctid == id)
            out.push_back(m);
    return out;
}

// Checks number, order and content together. The size assertion guards texts[i] below; when it
// fails it leaves only this helper, and the calling test runs on. The ids are those of kIds, so
// the run must have been started through with().
void expectRecords(const std::vector<dlt::Message>& all, const std::vector<std::string>& texts) {
    const auto records = toolRecords(all);
    ASSERT_EQ(records.size(), texts.size());
    for (size_t i = 0; i < records.size(); ++i) {
        EXPECT_EQ(records[i].text(), texts[i]);
        EXPECT_EQ(records[i].ecu, "QNE1");
        EXPECT_EQ(records[i].apid, "QNAP");
        // Severity 5 is debug on the wire; no run here passes a level, so this is what the tool
        // uses unasked.
        EXPECT_EQ(records[i].level(), 5);
    }
}

// qel-log running in the background, as a viewer meets a server that comes up.
class Tool {
public:
    // Only the path is kept, so the directory must still be there when output() reads the file.
    explicit Tool(const TempDir& dir) : m_Out(dir.file("tool.out")) {}
    // Returns once the process is started, not once it listens; a test has to poll the port before
    // it connects a viewer.
    bool start(const std::vector<std::string>& args) {
        std::vector<std::string> argv{QEL_LOG_TOOL};
        argv.insert(argv.end(), args.begin(), args.end());
        return m_Process.start(argv, m_Out);
    }
    // Call this before output(): until the process has ended, the file may still grow.
    int wait() { return m_Process.wait(30s); }
    std::string output() const { return readFile(m_Out); }

private:
    std::string m_Out;
    BackgroundProcess m_Process;
};

const std::vector<std::string> kIds = {"--ecu", "QNE1", "--app", "QNAP"};

// Puts the ids in front, so the message texts stay last: {"--linger", "1", "x"} becomes --ecu QNE1
// --app QNAP --linger 1 x.
std::vector<std::string> with(std::vector<std::string> args) {
    args.insert(args.begin(), kIds.begin(), kIds.end());
    return args;
}

TEST(QelLogNetworkOutputs, HelpNamesTheNetworkOutputsAndTheirSettings) {
    const ChildResult r = run({"--help"});
    EXPECT_EQ(r.status, 0);
    for (const char* part :
         {"--output server:PORT[:storage]", "--output client:HOST:PORT[:storage]",
          "--linger SECONDS", "--bind ADDRESS", "reached the output"})
        EXPECT_NE(r.out.find(part), std::string::npos) << part << "\n" << r.out;
}

// Rejected arguments end with status 2, which keeps them apart from status 1, used when a
// well-formed run could not serve or deliver.
TEST(QelLogNetworkOutputs, BadNetworkArgumentsFailWithOneLine) {
    // The ports 0 and 65536 lie just outside the valid range 1 to 65535. Each case also passes the
    // text "x", so that a missing message cannot be the reason for the failure.
    const struct {
        std::vector<std::string> args;
        const char* says;
    } cases[] = {
        {{"--output", "server:0", "x"}, "bad output 'server:0'"},
        {{"--output", "server:65536", "x"}, "bad output 'server:65536'"},
        {{"--output", "server:", "x"}, "bad output 'server:'"},
        {{"--output", "server:80:store", "x"}, "bad output 'server:80:store'"},
        {{"--output", "client:127.0.0.1", "x"}, "bad output 'client:127.0.0.1'"},
        {{"--output", "client::80", "x"}, "bad output 'client::80'"},
        {{"--output", "client:host:0", "x"}, "bad output 'client:host:0'"},
        {{"--linger", "-1", "x"}, "bad linger '-1'"},
        {{"--linger", "soon", "x"}, "bad linger 'soon'"},
        {{"--bind", "", "x"}, "--bind needs a non-empty value"},
    };
    for (const auto& c : cases) {
        const ChildResult r = run(c.args);
        EXPECT_EQ(r.status, 2) << c.says;
        // Searching backwards from position 0 can match only at the very start, so this is a
        // prefix test: the error has to begin with the tool's name and the complaint.
        EXPECT_EQ(r.err.rfind(std::string("qel-log: ") + c.says, 0), 0U) << r.err;
        EXPECT_EQ(lines(r.err), 1U) << r.err;
    }
}

class QelLogNetwork : public ::testing::Test {
protected:
    TempDir m_Dir{"qel-log-net"};
    // GoogleTest builds a new fixture for each test, so the port is picked afresh every time.
    const unsigned short m_Port = qel::test::freeLoopbackPort();
};

TEST_F(QelLogNetwork, ServerServesItsRecordsToDltReceiveAndExitsZero) {
    if (!dltReceiveAvailable())
        GTEST_SKIP() << "dlt-receive not installed";
    Tool tool(m_Dir);
    // The records may be written before the viewer is there; the linger of 2 s gives it time to
    // come and fetch them. A count of 3 repeats each text before the next one starts, hence three
    // "one" and then three "two".
    ASSERT_TRUE(tool.start(with({"--output", "server:" + std::to_string(m_Port), "--bind",
                                 "127.0.0.1", "--linger", "2", "--count", "3", "one", "two"})));
    // Without this wait the viewer could try to connect before the tool has bound the port, and be
    // refused.
    ASSERT_TRUE(eventually([&] { return listeningOn(m_Port); }));
    DltReceive viewer(m_Dir, "viewer");
    ASSERT_TRUE(viewer.start(m_Port));
    // The tool has to finish before the viewer is stopped, or the viewer could be cut off with
    // records still on their way.
    EXPECT_EQ(tool.wait(), 0) << tool.output();
    EXPECT_EQ(tool.output(), "");
    viewer.stop();
    bool complete = false;
    const auto all = viewer.messages(&complete);
    EXPECT_TRUE(complete);
    expectRecords(all, {"one", "one", "one", "two", "two", "two"});
}

TEST_F(QelLogNetwork, ServerWithStorageHeadersServesThemToItsViewer) {
    Tool tool(m_Dir);
    ASSERT_TRUE(tool.start(with({"--output", "server:" + std::to_string(m_Port) + ":storage",
                                 "--bind", "127.0.0.1", "--linger", "1", "stored"})));
    ASSERT_TRUE(eventually([&] { return listeningOn(m_Port); }));
    // A plain socket keeps the bytes as sent, so the storage headers can be checked by
    // splitStored; it also spares this test the need for dlt-receive.
    RawViewer viewer(m_Port);
    ASSERT_TRUE(viewer.connected());
    EXPECT_EQ(tool.wait(), 0) << tool.output();
    // Reading after the tool has exited works because bytes already sent stay readable on the
    // socket, followed by the end of the stream.
    const std::string bytes = viewer.readUntilQuiet();
    EXPECT_TRUE(viewer.sawEnd());
    bool complete = false;
    const auto all = dlt::splitStored(bytes, &complete);
    EXPECT_TRUE(complete);
    expectRecords(all, {"stored"});
}

TEST_F(QelLogNetwork, ServerThatNoViewerReachedFailsWithOneLine) {
    const auto begin = std::chrono::steady_clock::now();
    const ChildResult r = run(with({"--output", "server:" + std::to_string(m_Port), "--bind",
                                    "127.0.0.1", "--linger", "0.5", "nobody"}));
    // The lower bound shows that the tool waited out its 0.5 s for a viewer instead of giving up
    // at once.
    EXPECT_GE(std::chrono::steady_clock::now() - begin, 500ms);
    EXPECT_EQ(r.status, 1);
    // The search starts at the space after the number, so the count itself is left open; the
    // library's own messages can add to it.
    EXPECT_NE(r.err.find(" messages were not delivered: no viewer connected to port " +
                         std::to_string(m_Port)),
              std::string::npos)
        << r.err;
    EXPECT_EQ(lines(r.err), 1U) << r.err;
}

// The address belongs to a block reserved for documentation, so no local interface should hold it
// and binding fails. The argument itself is well formed, hence status 1 and not 2.
TEST_F(QelLogNetwork, ServerOnAnAddressThatIsNotLocalFailsWithOneLine) {
    const ChildResult r =
        run({"--output", "server:" + std::to_string(m_Port), "--bind", "192.0.2.1", "x"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("cannot serve on port " + std::to_string(m_Port) + " of 192.0.2.1"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(lines(r.err), 1U) << r.err;
}

// With and without storage headers; the client stops lingering as soon as all is delivered.
TEST_F(QelLogNetwork, ClientDeliversEverythingToTheCollectorAndExitsZero) {
    for (const bool storage : {false, true}) {
        SCOPED_TRACE(storage ? "storage" : "plain");
        // Each round has its own directory, collector and port, so nothing from the plain round
        // can be mistaken for the storage round's data.
        TempDir dir("qel-log-client");
        Collector collector(dir);
        const unsigned short port = qel::test::freeLoopbackPort();
        ASSERT_TRUE(collector.start(port));
        const auto begin = std::chrono::steady_clock::now();
        const ChildResult r = run(with(
            {"--output", "client:127.0.0.1:" + std::to_string(port) + (storage ? ":storage" : ""),
             "--linger", "10", "--count", "500", "many"}));
        // With a linger of 10 s, ending within 5 s proves that the tool did not sit out the whole
        // time.
        EXPECT_LT(std::chrono::steady_clock::now() - begin, 5s);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(collector.stop(), 0);
        const auto connections = collector.connections();
        // One connection means the client never had to reconnect, which would have spread the
        // records over several streams; it also guards connections[0] below.
        ASSERT_EQ(connections.size(), 1U);
        bool complete = false;
        const auto all = storage ? dlt::splitStored(connections[0], &complete)
                                 : splitStream(connections[0], &complete);
        EXPECT_TRUE(complete);
        expectRecords(all, std::vector<std::string>(500, "many"));
    }
}

TEST_F(QelLogNetwork, ClientWhoseCollectorNeverComesUpFailsWithOneLine) {
    const auto begin = std::chrono::steady_clock::now();
    const ChildResult r = run(with({"--output", "client:127.0.0.1:" + std::to_string(m_Port),
                                    "--linger", "1.5", "--count", "5", "lost"}));
    // Nothing listens on the port, and the tool must still use up its full 1.5 s before it reports
    // failure.
    EXPECT_GE(std::chrono::steady_clock::now() - begin, 1500ms);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(" messages were not delivered: 127.0.0.1:" + std::to_string(m_Port) +
                         " was not reachable"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(lines(r.err), 1U) << r.err;
}

// A collector that closes the connection right after accepting it, or after the first bytes,
// and then goes away: the run fails, whatever had reached its socket before. qel-log sends more
// than the collector's receive window, so that the close always finds messages its kernel has
// not acknowledged (a few records that its kernel took before the close count as delivered,
// which TCP cannot tell apart, and whether they do depends on who runs first).
TEST_F(QelLogNetwork, ClientWhoseCollectorClosesEarlyFailsWithOneLine) {
    for (const long long closeAfter : {0LL, 300LL}) {
        for (const char* count : {"100000"}) {
            SCOPED_TRACE(std::to_string(closeAfter) + " bytes, " + count + " records");
            TempDir dir("qel-log-close");
            Collector collector(dir);
            const unsigned short port = qel::test::freeLoopbackPort();
            ASSERT_TRUE(collector.start(port, closeAfter));
            const ChildResult r = run(with({"--output", "client:127.0.0.1:" + std::to_string(port),
                                            "--linger", "1.5", "--count", count, "early"}));
            EXPECT_EQ(r.status, 1) << r.err;
            EXPECT_TRUE(r.err.find(" messages were not delivered") != std::string::npos ||
                        r.err.find(" closed the connection before the linger ended") !=
                            std::string::npos)
                << r.err;
            EXPECT_EQ(lines(r.err), 1U) << r.err;
            EXPECT_EQ(collector.wait(5s), 0);
        }
    }
}

// A collector that takes the connection and never reads, or reads nothing and then resets it:
// what qel-log sent did not arrive (more than the collector's window, all of it in the sockets,
// much of it never acknowledged), so the run fails and says how many, for the client and the
// IPC client output alike.
TEST_F(QelLogNetwork, ClientOutputsWhoseCollectorStallsFailWithOneLine) {
    for (const std::string output : {"client", "ipc-client"}) {
        for (const bool reset : {false, true}) {
            SCOPED_TRACE(output + (reset ? ", reset" : ", stalled"));
            TempDir dir("qel-log-stall");
            LoopbackPeer::Options options;
            options.receiveBuffer = 4096;
            options.stalled = true;
            LoopbackPeer collector(options);
            ASSERT_TRUE(collector.listen());
            Tool tool(dir);
            ASSERT_TRUE(tool.start(
                with({"--output", output + ":127.0.0.1:" + std::to_string(collector.port()),
                      "--linger", "3", "--count", "120", "stalled"})));
            ASSERT_TRUE(collector.waitFor(
                [](const LoopbackPeer& p) { return p.connections() > 0 && p.unread(0) > 0; }));
            if (reset)
                collector.close(0, true);
            EXPECT_EQ(tool.wait(), 1) << tool.output();
            EXPECT_NE(tool.output().find(" messages were not delivered"), std::string::npos)
                << tool.output();
            EXPECT_EQ(lines(tool.output()), 1U) << tool.output();
        }
    }
}

}  // namespace
