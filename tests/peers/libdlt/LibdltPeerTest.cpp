// The "genivi" output against the real libdlt, a private dlt-daemon, dlt-receive and
// dlt-control. Every scenario runs in a process of its own (libdlt_peer_app): libdlt keeps
// process-wide state and threads, and some scenarios are about how such a process exits.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <qel/base/log/DltTender.pb.h>

#include "PeerMessages.h"
#include "log/dlt/Encoding.h"
#include "strings/Lookup2.h"
#include "support/ChildProcess.h"
#include "support/PrivateDaemon.h"
#include "support/TempDir.h"

namespace {

using qel::base::log::DltTender;
using qel::test::BackgroundProcess;
using qel::test::ChildOptions;
using qel::test::PrivateDaemon;
namespace dlt = qel::test::dlt;

const char* const APP = "LPER";

// libdlt sends strings with their terminating zero.
std::string withoutZero(std::string text) {
    if (!text.empty() && text.back() == '\0')
        text.pop_back();
    return text;
}
std::string textOf(const dlt::Message& m) {
    return withoutZero(m.text());
}

DltTender tenderOf(const dlt::Message& m) {
    DltTender tender;
    const size_t n = m.args.size();
    EXPECT_GE(n, 2u);
    if (n >= 2) {
        EXPECT_EQ(static_cast<uint32_t>(m.args[n - 2].asInt()),
                  qel::base::log::dlt::tenderTypeId());
        EXPECT_TRUE(tender.ParseFromString(m.args[n - 1].bytes));
    }
    return tender;
}

// The contexts "dlt-control -j" lists ("CTID:ID  LEVEL  TRACE DESCRIPTION"): id to level, trace
// status and description, separated by single blanks.
std::map<std::string, std::string> registeredContexts(const std::string& info) {
    std::map<std::string, std::string> out;
    std::istringstream lines(info);
    for (std::string line; std::getline(lines, line);) {
        if (line.compare(0, 5, "CTID:") != 0 || line.size() < 9)
            continue;
        std::istringstream fields(line.substr(9));
        std::string level, trace, description;
        fields >> level >> trace;
        std::getline(fields >> std::ws, description);
        out[line.substr(5, 4)] = level + " " + trace + " " + description;
    }
    return out;
}

bool isBinary(const dlt::Message& m) {
    return m.args.size() == 5 && m.args[0].asInt() == qel::base::log::dlt::BINARY_MESSAGE_TAG;
}

class LibdltPeer : public ::testing::Test {
protected:
    void SetUp() override {
        if (!PrivateDaemon::toolsAvailable())
            GTEST_SKIP() << "dlt-daemon/dlt-receive missing";
    }

    void TearDown() override {
        m_Daemon.signalDaemon(SIGCONT);
        if (m_App.running()) {
            ::close(::creat(stopFile().c_str(), 0600));
            m_App.wait(std::chrono::seconds(15));
        }
    }

    bool startDaemon(const std::vector<std::string>& extraConfig = {}) {
        PrivateDaemon::Options options;
        options.extraConfig = extraConfig;
        if (!m_Daemon.start(options)) {
            ADD_FAILURE() << m_Daemon.error();
            return false;
        }
        return true;
    }

    std::map<std::string, std::optional<std::string>> environment() const {
        return {{"DLT_PIPE_DIR", m_Daemon.dir()}};
    }
    std::string stopFile() const { return m_Daemon.dir() + "/stop"; }
    std::string appOutput() const { return qel::test::readFile(m_Daemon.dir() + "/app.out"); }

    // Starts the application in the background with a stop file.
    bool startApp(const std::string& scenario) {
        return m_App.start({QEL_LIBDLT_PEER_APP, scenario, stopFile()}, m_Daemon.dir() + "/app.out",
                           environment());
    }
    // Lets a background application end and returns its exit status.
    int stopApp() {
        ::close(::creat(stopFile().c_str(), 0600));
        return m_App.wait(std::chrono::seconds(30));
    }

    // Waits until the application's output has a line starting with `prefix`; the line.
    std::string waitForLine(const std::string& prefix,
                            std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            std::istringstream lines(appOutput());
            for (std::string line; std::getline(lines, line);)
                if (line.compare(0, prefix.size(), prefix) == 0)
                    return line;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return std::string();
    }
    // The context id the application reported for a context name.
    std::string idOf(const std::string& name) {
        const std::string line = waitForLine("id " + name + " ");
        return line.empty() ? std::string() : line.substr(4 + name.size());
    }

    // The application's messages other than announcements.
    std::vector<dlt::Message> records() {
        std::vector<dlt::Message> out;
        for (auto& m : m_Daemon.received(APP))
            if (m.ctid != "CTXT")
                out.push_back(std::move(m));
        return out;
    }
    std::vector<dlt::Message> recordsOf(const std::string& id) {
        std::vector<dlt::Message> out;
        for (auto& m : records())
            if (m.ctid == id)
                out.push_back(std::move(m));
        return out;
    }
    bool waitForText(const std::string& text,
                     std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        return m_Daemon.waitFor(
            [&](const std::vector<dlt::Message>& msgs) {
                for (const auto& m : msgs)
                    if (m.apid == APP && textOf(m) == text)
                        return true;
                return false;
            },
            timeout);
    }

    // dlt-control against the private daemon; its standard output and error.
    std::string control(std::vector<std::string> args) {
        args.insert(args.begin(), QEL_DLT_CONTROL);
        args.insert(args.end(), {"-p", std::to_string(m_Daemon.port()), "127.0.0.1"});
        const auto result = qel::test::runProgram(args);
        EXPECT_EQ(result.status, 0) << result.err;
        return result.out + result.err;
    }

    PrivateDaemon m_Daemon;
    BackgroundProcess m_App;
};

// Texts at every level and protobuf records, whole and in fragments, through two contexts that
// libdlt registered under their context ids with their levels; the announcements went to the
// context "CTXT", which the daemon lists beside them.
TEST_F(LibdltPeer, RecordsOfRegisteredContextsAtEveryLevel) {
    ASSERT_TRUE(startDaemon());
    ASSERT_TRUE(startApp("levels"));
    const std::string first = idOf("peer::First"), second = idOf("peer::Second");
    ASSERT_EQ(first.size(), 4u);
    ASSERT_EQ(second.size(), 4u);
    EXPECT_EQ(waitForLine("lost "), "lost 0 flushed 1 pending 0");

    const std::string info = control({"-j"});
    EXPECT_NE(info.find("APID:LPER libdlt peer"), std::string::npos) << info;
    const auto registered = registeredContexts(info);
    EXPECT_EQ(registered.count(first) ? registered.at(first) : "", "6 1 peer::First") << info;
    EXPECT_EQ(registered.count(second) ? registered.at(second) : "", "6 1 peer::Second") << info;
    EXPECT_EQ(registered.count("CTXT") ? registered.at("CTXT") : "", "6 1 Context hash translation")
        << info;
    EXPECT_EQ(stopApp(), 0) << appOutput();

    std::vector<dlt::Message> texts, binaries;
    for (auto& m : records()) {
        if (m.ctid == first || m.ctid == second)
            (isBinary(m) ? binaries : texts).push_back(m);
    }
    const struct {
        const char* text;
        int level;
        const std::string& id;
    } expected[] = {{"fatal 1", 1, first},
                    {"error two", 2, second},
                    {"warn 3", 3, first},
                    {"debug 4", 5, second},
                    {"verbose 5", 6, first}};
    ASSERT_EQ(texts.size(), 5u);
    for (size_t i = 0; i < texts.size(); ++i) {
        EXPECT_EQ(textOf(texts[i]), expected[i].text);
        EXPECT_EQ(texts[i].level(), expected[i].level);
        EXPECT_EQ(texts[i].ctid, expected[i].id);
        EXPECT_EQ(tenderOf(texts[i]).process_id(), tenderOf(texts[0]).process_id());
    }

    // One whole record, then one in fragments of 924 bytes (container size 1024).
    const uint32_t lookupId = qel::base::strings::hash("NPerfLog.StringLookup", 0);
    ASSERT_EQ(binaries.size(), 4u);
    EXPECT_EQ(binaries[0].ctid, second);
    EXPECT_EQ(binaries[0].level(), 3);
    EXPECT_EQ(static_cast<uint32_t>(binaries[0].args[1].asInt()), lookupId);
    EXPECT_EQ(binaries[0].args[2].bytes, qel::test::peerLookup(20, 2).SerializeAsString());
    EXPECT_FALSE(tenderOf(binaries[0]).has_fragment_count());
    std::string joined;
    for (size_t i = 1; i < 4; ++i) {
        EXPECT_EQ(binaries[i].ctid, first);
        EXPECT_EQ(binaries[i].level(), 5);
        const DltTender tender = tenderOf(binaries[i]);
        EXPECT_EQ(tender.fragment_count(), 3u);
        EXPECT_EQ(tender.fragment_index(), i - 1);
        EXPECT_EQ(tender.fragment_id(), tenderOf(binaries[1]).fragment_id());
        EXPECT_FALSE(tender.has_compression());
        joined += binaries[i].args[2].bytes;
    }
    EXPECT_EQ(binaries[1].args[2].bytes.size(), 924u);
    EXPECT_EQ(joined, qel::test::peerLookup(2500, 3).SerializeAsString());

    // Each context was announced: name, id, mask, definition, tender.
    int announced = 0;
    for (const auto& m : m_Daemon.received(APP)) {
        if (m.ctid != "CTXT" || m.args.size() != 6)
            continue;
        const std::string id = withoutZero(m.args[1].bytes);
        if (id == first || id == second) {
            ++announced;
            EXPECT_EQ(m.level(), 4);
            EXPECT_EQ(m.args[2].asInt() & 0xFFFF, 0xC1F);
        }
    }
    EXPECT_EQ(announced, 2);
}

// Records written before any output existed (the first record of the program among them, and a
// context whose first record is a protobuf record) reach the daemon after the startup logger's
// report, in the order and with the timestamps of their calls, followed by the records after
// the start.
TEST_F(LibdltPeer, StartupRecordsFollowTheReportInOrder) {
    ASSERT_TRUE(startDaemon());
    ChildOptions options;
    options.env = environment();
    options.env["LIBDLT_PEER_EARLY"] = "1";
    const auto run = qel::test::runProgram({QEL_LIBDLT_PEER_APP, "startup"}, options);
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("lost 0 flushed 1 pending 0"), std::string::npos) << run.out;
    std::smatch match;
    ASSERT_TRUE(std::regex_search(run.out, match, std::regex("id peer::EarlyText (\\S{4})")));
    const std::string text = match[1];
    ASSERT_TRUE(std::regex_search(run.out, match, std::regex("id peer::EarlyProto (\\S{4})")));
    const std::string proto = match[1];
    ASSERT_TRUE(waitForText("after start"));

    const auto all = records();
    ASSERT_FALSE(all.empty());
    EXPECT_TRUE(
        std::regex_match(textOf(all[0]), std::regex("Queue saved:\\d+ lost:0 \\(startup\\)")))
        << textOf(all[0]);
    std::vector<dlt::Message> ours;
    for (const auto& m : all)
        if (m.ctid == text || m.ctid == proto)
            ours.push_back(m);
    const struct {
        const char* text;  // null: the protobuf record
        int level;
        const std::string& id;
    } expected[] = {{"early fatal 1", 1, text},       {nullptr, 3, proto},
                    {"early error 2", 2, text},       {"early warn 3", 3, text},
                    {"early debug 4", 5, text},       {"early verbose 5", 6, text},
                    {"early proto text 6", 5, proto}, {"after start", 2, text}};
    ASSERT_EQ(ours.size(), 8u);
    for (size_t i = 0; i < ours.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(ours[i].level(), expected[i].level);
        EXPECT_EQ(ours[i].ctid, expected[i].id);
        if (expected[i].text) {
            EXPECT_EQ(textOf(ours[i]), expected[i].text);
        } else {
            ASSERT_TRUE(isBinary(ours[i]));
            EXPECT_EQ(ours[i].args[2].bytes, qel::test::peerLookup(40, 1).SerializeAsString());
        }
        if (i > 0) {
            EXPECT_GE(ours[i].timestamp, ours[i - 1].timestamp);
        }
        if (i < 7) {
            EXPECT_LE(ours[i].timestamp, all[0].timestamp) << "replayed with the replay's time";
        }
    }
}

// With EnableExternalDltConfiguration the daemon's configuration decides the levels, and its
// log-level control reaches the contexts; without it the contexts' own levels hold.
TEST_F(LibdltPeer, DaemonDecidesLevelsWithExternalConfiguration) {
    if (::access(QEL_DLT_CONTROL, X_OK) != 0)
        GTEST_SKIP() << "dlt-control missing";
    const struct {
        const char* scenario;
        int daemonLevel;
        bool debugArrives;
    } cases[] = {{"external", 6, true}, {"external", 2, false}, {"internal", 2, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.scenario) + " daemon level " + std::to_string(c.daemonLevel));
        m_Daemon.stop();
        ASSERT_TRUE(startDaemon({"ContextLogLevel = " + std::to_string(c.daemonLevel)}));
        ASSERT_TRUE(startApp(c.scenario));
        const std::string id = idOf("peer::Controlled");
        ASSERT_EQ(id.size(), 4u);
        auto counts = [&](size_t from, int& errors, int& debugs) {
            errors = debugs = 0;
            const auto msgs = recordsOf(id);
            for (size_t i = from; i < msgs.size(); ++i)
                (textOf(msgs[i])[0] == 'e' ? errors : debugs)++;
        };
        int errors = 0, debugs = 0;
        ASSERT_TRUE(m_Daemon.waitFor([&](const std::vector<dlt::Message>&) {
            counts(0, errors, debugs);
            return errors >= 20 && (debugs > 0 || !c.debugArrives);
        }));
        EXPECT_EQ(debugs > 0, c.debugArrives);

        if (c.debugArrives && std::string(c.scenario) == "external") {
            control({"-l", "2", "-a", APP, "-c", id});
            // From some record on, only errors arrive.
            ASSERT_TRUE(m_Daemon.waitFor([&](const std::vector<dlt::Message>&) {
                const auto msgs = recordsOf(id);
                if (msgs.size() < 20)
                    return false;
                for (size_t i = msgs.size() - 20; i < msgs.size(); ++i)
                    if (textOf(msgs[i])[0] != 'e')
                        return false;
                return true;
            })) << "dlt-control's level did not reach the context";
        }
        EXPECT_EQ(stopApp(), 0) << appOutput();
        EXPECT_NE(appOutput().find("lost 0 flushed 1"), std::string::npos) << appOutput();
    }
}

// Records libdlt still buffers when the program ends are not lost: libdlt's exit handler hands
// them over once the stalled daemon reads again, and flush() waits for that itself (the flush
// scenario then quits without libdlt's exit handler).
TEST_F(LibdltPeer, NothingIsLostAtExit) {
    for (const char* scenario : {"exit", "flush"}) {
        SCOPED_TRACE(scenario);
        m_Daemon.stop();
        ASSERT_TRUE(startDaemon());
        ::unlink((m_Daemon.dir() + "/app.out").c_str());
        m_Daemon.signalDaemon(SIGSTOP);
        ASSERT_TRUE(startApp(scenario));
        if (std::string(scenario) == "exit") {
            // Done logging, with records still in libdlt's buffer.
            const std::string line = waitForLine("lost ");
            std::smatch match;
            ASSERT_TRUE(
                std::regex_match(line, match, std::regex("lost 0 flushed 0 pending (\\d+)")))
                << line;
            EXPECT_GT(std::stoul(match[1]), 0u);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        EXPECT_TRUE(m_App.running()) << "ended before the daemon read its records";
        m_Daemon.signalDaemon(SIGCONT);
        EXPECT_EQ(m_App.wait(std::chrono::seconds(30)), 0) << appOutput();
        if (std::string(scenario) == "flush") {
            EXPECT_NE(appOutput().find("lost 0 flushed 1 pending 0"), std::string::npos)
                << appOutput();
        }

        std::vector<int> seen;
        ASSERT_TRUE(m_Daemon.waitFor([&](const std::vector<dlt::Message>&) {
            seen.clear();
            for (const auto& m : records()) {
                std::smatch match;
                const std::string t = textOf(m);
                if (std::regex_match(t, match, std::regex("burst record (\\d+) .*")))
                    seen.push_back(std::stoi(match[1]));
            }
            return seen.size() >= 3000;
        })) << seen.size()
            << " of 3000 arrived";
        ASSERT_EQ(seen.size(), 3000u);
        for (int i = 0; i < 3000; ++i)
            ASSERT_EQ(seen[i], i);
    }
}

// A record written after libdlt shut down at exit (from a static destructor) is not passed to
// the freed library, which would read freed memory and set itself up again in the exiting
// process (leaving its FIFO behind): it is counted, and the count is reported on standard error.
TEST_F(LibdltPeer, RecordAfterLibdltShutDownIsCountedNotSent) {
    ASSERT_TRUE(startDaemon());
    ChildOptions options;
    options.env = environment();
    options.timeout = std::chrono::seconds(30);
    const auto run = qel::test::runProgram({QEL_LIBDLT_PEER_APP, "late"}, options);
    EXPECT_FALSE(run.timedOut);
    EXPECT_EQ(run.signal, 0);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(
        run.err.find("DltLibraryLogger: 1 records did not reach libdlt or were refused by it"),
        std::string::npos)
        << run.err;
    ASSERT_TRUE(waitForText("main"));
    EXPECT_TRUE(waitForText("constructed"));
    for (const auto& m : records())
        EXPECT_NE(textOf(m), "late record");
    // libdlt removes the FIFO of a process at its shut-down; one set up again stays.
    std::vector<std::string> leftovers;
    for (const auto& entry : std::filesystem::directory_iterator(m_Daemon.dir() + "/dltpipes"))
        leftovers.push_back(entry.path().filename());
    EXPECT_TRUE(leftovers.empty()) << leftovers.front();
}

}  // namespace
