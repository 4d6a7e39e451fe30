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
#include "support/Eventually.h"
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

// The contexts of the daemon's stored configuration ("APID:CTID:LEVEL:TRACE:DESCRIPTION:" per
// line, the ids four characters that may hold a ':'), of one application: id to level and
// description.
std::map<std::string, std::pair<int, std::string>> storedContexts(const std::string& file,
                                                                  const std::string& apid) {
    std::map<std::string, std::pair<int, std::string>> out;
    std::istringstream lines(qel::test::readFile(file));
    for (std::string line; std::getline(lines, line);) {
        if (line.size() < 14 || line.compare(0, 4, apid) != 0 || line[4] != ':' || line[9] != ':')
            continue;
        std::istringstream fields(line.substr(10));
        std::string level, trace, description;
        std::getline(fields, level, ':');
        std::getline(fields, trace, ':');
        std::getline(fields, description);
        if (!description.empty() && description.back() == ':')
            description.pop_back();
        out[line.substr(5, 4)] = {std::atoi(level.c_str()), description};
    }
    return out;
}

// The ids the application reported ("id NAME ID" lines), by name.
std::map<std::string, std::string> reportedIds(const std::string& output) {
    std::map<std::string, std::string> out;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        if (line.compare(0, 3, "id ") != 0)
            continue;
        const size_t blank = line.find(' ', 3);
        if (blank != std::string::npos && line.size() == blank + 5)
            out[line.substr(3, blank - 3)] = line.substr(blank + 1);
    }
    return out;
}

// The ids of the contexts the announcements of `messages` name.
std::map<std::string, std::string> announcedIds(const std::vector<dlt::Message>& messages) {
    std::map<std::string, std::string> out;
    for (const auto& m : messages)
        if (m.ctid == "CTXT" && m.args.size() >= 2)
            out[withoutZero(m.args[0].bytes)] = withoutZero(m.args[1].bytes);
    return out;
}

// One line per message, context id and text (or the name an announcement carries), for the
// messages of a failed expectation.
std::string summary(const std::vector<dlt::Message>& messages) {
    std::string out;
    for (const auto& m : messages)
        out += m.ctid + " " + textOf(m) + "\n";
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

    // The application's contexts in the daemon's table, once it has at least `expected` of
    // them: dlt-control has the daemon store its configuration, which lists every context.
    std::map<std::string, std::pair<int, std::string>> daemonContexts(size_t expected) {
        const std::string file = m_Daemon.dir() + "/dlt-runtime-context.cfg";
        ::unlink(file.c_str());
        control({"-o"});
        std::map<std::string, std::pair<int, std::string>> contexts;
        qel::test::eventually([&] {
            contexts = storedContexts(file, APP);
            return contexts.size() >= expected;
        });
        return contexts;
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
    // The version the logger was built against is the one of the installed headers.
    EXPECT_EQ(appOutput().find("version check failed"), std::string::npos) << appOutput();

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
    auto env = environment();
    env["LIBDLT_PEER_EARLY"] = "1";
    ASSERT_TRUE(m_App.start({QEL_LIBDLT_PEER_APP, "startup", stopFile()},
                            m_Daemon.dir() + "/app.out", env));
    EXPECT_EQ(waitForLine("lost "), "lost 0 flushed 1 pending 0") << appOutput();
    const std::string text = idOf("peer::EarlyText"), proto = idOf("peer::EarlyProto");
    ASSERT_EQ(text.size(), 4u);
    ASSERT_EQ(proto.size(), 4u);
    ASSERT_TRUE(waitForText("after start"));
    EXPECT_EQ(stopApp(), 0) << appOutput();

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

// Levels a context enables after its registration (its mask set anew, a definition loaded, a
// second context of the same name with more levels) reach libdlt: the records arrive, and the
// daemon lists the contexts at the verbose level.
TEST_F(LibdltPeer, LevelsEnabledAfterRegistrationReachLibdlt) {
    ASSERT_TRUE(startDaemon());
    ASSERT_TRUE(startApp("masks"));
    EXPECT_EQ(waitForLine("lost "), "lost 0 flushed 1 pending 0") << appOutput();
    const struct {
        const char* name;
        const char* prefix;
    } cases[] = {{"peer::Raised", "raised"}, {"peer::Defined", "defined"}, {"peer::Twin", "twin"}};
    const auto info = registeredContexts(control({"-j"}));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = idOf(c.name);
        ASSERT_EQ(id.size(), 4u);
        std::vector<std::string> texts;
        for (const auto& m : recordsOf(id))
            texts.push_back(textOf(m));
        const std::string prefix = c.prefix;
        EXPECT_EQ(texts, (std::vector<std::string>{prefix + " before", prefix + " debug",
                                                   prefix + " verbose"}));
        EXPECT_EQ(info.count(id) ? info.at(id) : "", std::string("6 1 ") + c.name);
    }
    EXPECT_EQ(stopApp(), 0) << appOutput();
}

// With EnableExternalDltConfiguration the level libdlt reports for a context rules its records,
// up as well as down: the daemon's configured level and dlt-control's changes reach a context
// made with the default mask (no VERBOSE). Without it the context's own mask holds.
TEST_F(LibdltPeer, DaemonDecidesLevelsWithExternalConfiguration) {
    if (::access(QEL_DLT_CONTROL, X_OK) != 0)
        GTEST_SKIP() << "dlt-control missing";
    struct Step {
        int controlLevel;      // dlt-control -l for the context; -1 none
        const char* arriving;  // the kinds of record ('e'rror, 'd'ebug, 'v'erbose) that arrive
    };
    const struct {
        const char* scenario;
        int daemonLevel;
        std::vector<Step> steps;
    } cases[] = {
        {"external", 6, {{-1, "edv"}, {2, "e"}}},
        {"external", 2, {{-1, "e"}, {6, "edv"}, {3, "e"}}},
        {"internal", 2, {{-1, "ed"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.scenario) + " daemon level " + std::to_string(c.daemonLevel));
        m_Daemon.stop();
        ASSERT_TRUE(startDaemon({"ContextLogLevel = " + std::to_string(c.daemonLevel)}));
        ASSERT_TRUE(startApp(c.scenario));
        const std::string id = idOf("peer::Controlled");
        ASSERT_EQ(id.size(), 4u);
        size_t from = 0;
        for (const Step& step : c.steps) {
            SCOPED_TRACE(std::string("arriving ") + step.arriving);
            if (step.controlLevel >= 0) {
                from = recordsOf(id).size();
                control({"-l", std::to_string(step.controlLevel), "-a", APP, "-c", id});
            }
            // From some record on, the last 30 records hold exactly the expected kinds.
            const std::string expected = step.arriving;
            std::string last;
            const bool settled = m_Daemon.waitFor(
                [&](const std::vector<dlt::Message>&) {
                    const auto msgs = recordsOf(id);
                    if (msgs.size() < from + 30)
                        return false;
                    std::string kinds;
                    for (size_t i = msgs.size() - 30; i < msgs.size(); ++i) {
                        const char kind = textOf(msgs[i])[0];
                        if (kinds.find(kind) == std::string::npos)
                            kinds += kind;
                    }
                    std::sort(kinds.begin(), kinds.end());
                    std::string sorted = expected;
                    std::sort(sorted.begin(), sorted.end());
                    last = kinds;
                    return kinds == sorted;
                },
                std::chrono::seconds(20));
            EXPECT_TRUE(settled) << "last kinds: " << last;
        }
        EXPECT_EQ(stopApp(), 0) << appOutput();
        EXPECT_NE(appOutput().find("lost 0 flushed 1"), std::string::npos) << appOutput();
    }
}

// A daemon whose level for "CTXT" is below INFO (here its configured level WARN, which with
// external configuration reaches every context) does not silence the announcements: contexts
// created after the level arrived are announced all the same.
TEST_F(LibdltPeer, AnnouncementsDoNotDependOnTheDaemonsLevel) {
    ASSERT_TRUE(startDaemon({"ContextLogLevel = 3"}));
    ASSERT_TRUE(startApp("announce"));
    EXPECT_EQ(waitForLine("levels "), "levels arrived") << appOutput();
    EXPECT_EQ(waitForLine("lost "), "lost 0 flushed 1 pending 0") << appOutput();
    const auto ids = reportedIds(appOutput());
    std::map<std::string, std::string> announced;
    ASSERT_TRUE(m_Daemon.waitFor([&](const std::vector<dlt::Message>&) {
        announced = announcedIds(m_Daemon.received(APP));
        return announced.count("peer::Late19") != 0;
    })) << announced.size()
        << " announcements\n"
        << summary(m_Daemon.received(APP)) << appOutput();
    for (int i = 0; i < 20; ++i) {
        const std::string name = "peer::Late" + std::to_string(i);
        SCOPED_TRACE(name);
        ASSERT_TRUE(ids.count(name));
        EXPECT_EQ(announced.count(name) ? announced.at(name) : "", ids.at(name));
        const auto msgs = recordsOf(ids.at(name));
        ASSERT_EQ(msgs.size(), 1u);
        EXPECT_EQ(textOf(msgs[0]), "late " + std::to_string(i));
    }
    EXPECT_EQ(stopApp(), 0) << appOutput();
}

// 5000 contexts, each registered, announced and with one record at once, as plain libdlt
// registers them without losing any: every record and every announcement arrives, nothing is
// counted as lost, and the daemon knows every context (so that dlt-control reaches it).
TEST_F(LibdltPeer, EveryOneOfManyContextsIsKnownToTheDaemon) {
    if (::access(QEL_DLT_CONTROL, X_OK) != 0)
        GTEST_SKIP() << "dlt-control missing";
    constexpr int kContexts = 5000;
    ASSERT_TRUE(startDaemon());
    ASSERT_TRUE(m_App.start({QEL_LIBDLT_PEER_APP, "many", std::to_string(kContexts), stopFile()},
                            m_Daemon.dir() + "/app.out", environment()));
    EXPECT_EQ(waitForLine("lost ", std::chrono::seconds(60)), "lost 0 flushed 1 pending 0");
    const auto ids = reportedIds(appOutput());
    ASSERT_EQ(ids.size(), static_cast<size_t>(kContexts));

    const auto known = daemonContexts(kContexts);
    std::map<std::string, std::string> announced;
    std::map<std::string, int> records;
    m_Daemon.waitFor(
        [&](const std::vector<dlt::Message>&) {
            const auto msgs = m_Daemon.received(APP);
            announced = announcedIds(msgs);
            records.clear();
            for (const auto& m : msgs)
                if (m.ctid != "CTXT")
                    ++records[m.ctid];
            return announced.size() >= static_cast<size_t>(kContexts) &&
                   records.size() >= static_cast<size_t>(kContexts);
        },
        std::chrono::seconds(30));
    int unknown = 0, unannounced = 0, missing = 0;
    for (const auto& [name, id] : ids) {
        auto it = known.find(id);
        unknown += it == known.end() || it->second.second != name;
        unannounced += !announced.count(name) || announced.at(name) != id;
        missing += records.count(id) ? records.at(id) != 1 : 1;
    }
    EXPECT_EQ(unknown, 0) << "contexts the daemon does not know";
    EXPECT_EQ(unannounced, 0) << "contexts not announced";
    EXPECT_EQ(missing, 0) << "contexts whose record did not arrive";
    EXPECT_EQ(stopApp(), 0) << appOutput();
}

// Records libdlt keeps while the daemon is down are delivered once it is back, and only those
// it dropped (its buffer full) are counted as lost, also those it reports as an error while its
// buffer is as large as it may grow: what arrives and what is counted add up to what was logged.
TEST_F(LibdltPeer, LostCountsOnlyWhatLibdltDropped) {
    ASSERT_TRUE(startDaemon());
    m_Daemon.stop();
    auto env = environment();
    // A small buffer of libdlt's, so that it overflows soon.
    env["DLT_USER_BUFFER_MIN"] = "10000";
    env["DLT_USER_BUFFER_STEP"] = "10000";
    env["DLT_USER_BUFFER_MAX"] = "30000";
    ASSERT_TRUE(m_App.start({QEL_LIBDLT_PEER_APP, "overflow", stopFile()},
                            m_Daemon.dir() + "/app.out", env));
    ASSERT_EQ(waitForLine("logged"), "logged") << appOutput();
    ASSERT_TRUE(m_Daemon.restart()) << m_Daemon.error();
    ::close(::creat((stopFile() + ".go").c_str(), 0600));
    ASSERT_TRUE(waitForText("overflow done", std::chrono::seconds(40))) << appOutput();
    EXPECT_EQ(stopApp(), 0) << appOutput();
    std::smatch match;
    const std::string line = waitForLine("lost ");
    ASSERT_TRUE(std::regex_match(line, match, std::regex("lost (\\d+) flushed 1 pending 0")))
        << line;
    const int lost = std::stoi(match[1]);
    std::vector<int> seen;
    for (const auto& m : records()) {
        const std::string t = textOf(m);
        if (std::regex_match(t, match, std::regex("overflow record (\\d+) .*")))
            seen.push_back(std::stoi(match[1]));
    }
    EXPECT_GT(lost, 0) << "libdlt's buffer did not overflow";
    EXPECT_GT(seen.size(), 0u);
    EXPECT_EQ(static_cast<int>(seen.size()) + lost, 2000)
        << seen.size() << " arrived, " << lost << " counted as lost";
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
}

// Children forked while two threads log (libdlt does nothing in a child until exec): no child
// hangs on a lock a parent thread held at the fork, its record is counted as lost, and flush()
// says that it delivered nothing, whether the child ends with _exit or exit.
TEST_F(LibdltPeer, ForkedChildrenCountTheirRecordsAsLost) {
    ASSERT_TRUE(startDaemon());
    ChildOptions options;
    options.env = environment();
    // LeakSanitizer's check at the exit of a child waits for allocator locks that the parent's
    // threads held at the fork (and takes the memory only they referenced for leaks).
    const char* asan = ::getenv("ASAN_OPTIONS");
    options.env["ASAN_OPTIONS"] = std::string(asan ? asan : "") + ":detect_leaks=0";
    options.timeout = std::chrono::seconds(200);
    const auto run = qel::test::runProgram({QEL_LIBDLT_PEER_APP, "fork"}, options);
    ASSERT_FALSE(run.timedOut);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("children hung 0"), std::string::npos) << run.out;
    for (int child = 0; child < 8; ++child) {
        EXPECT_NE(run.out.find("child " + std::to_string(child) + " lost 1 flushed 0\n"),
                  std::string::npos)
            << run.out;
    }
    ASSERT_TRUE(waitForText("parent done"));
    for (const auto& m : records())
        EXPECT_NE(textOf(m).compare(0, 6, "child "), 0) << textOf(m);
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
