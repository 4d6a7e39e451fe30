// The daemon output against a real dlt-daemon of the test's own, read back through dlt-receive.
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/make_shared.hpp>

#include <qel/base/log/Context.h>
#include <qel/base/log/DltDaemonLogger.h>
#include <qel/base/log/Logger.h>
#include <qel/base/log/PerfLog.pb.h>
#include <qel/base/log/ProcessState.h>
#include <qel/base/log/StartupLogger.h>

#include "support/PrivateDaemon.h"
#include "support/ScopedEnv.h"
#include "support/TempDir.h"

namespace {

using qel::base::log::Anchor;
using qel::base::log::DltDaemonLogger;
using qel::base::log::DltTender;
using qel::base::log::EMessageLogInfo;
using qel::test::PrivateDaemon;
namespace state = qel::base::log::state;
namespace dlt = qel::test::dlt;

const char* const APP = "PEER";

class DaemonPeerTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!PrivateDaemon::toolsAvailable())
            GTEST_SKIP() << "dlt-daemon/dlt-receive missing";
        state::setEcuId("PEC5");
        state::setApplicationId(APP);
        m_Anchor = boost::make_shared<Anchor>("qel::test::Peer", "PCX1");
        m_Tender.set_process_id(state::processId());
    }

    bool startDaemon(PrivateDaemon::Options options = PrivateDaemon::Options()) {
        if (!m_Daemon.start(options)) {
            ADD_FAILURE() << m_Daemon.error();
            return false;
        }
        m_PipeDir.emplace("DLT_PIPE_DIR", m_Daemon.dir());
        return true;
    }

    // Waits until a record of APP with this text has arrived.
    bool waitForText(const std::string& text) {
        return m_Daemon.waitFor([&](const std::vector<dlt::Message>& msgs) {
            for (const auto& m : msgs)
                if (m.apid == APP && m.text() == text)
                    return true;
            return false;
        });
    }

    std::vector<dlt::Message> records() {
        std::vector<dlt::Message> out;
        for (auto& m : m_Daemon.received(APP))
            if (m.ctid != "CTXT")
                out.push_back(std::move(m));
        return out;
    }

    PrivateDaemon m_Daemon;
    std::optional<qel::test::ScopedEnv> m_PipeDir;
    boost::shared_ptr<Anchor> m_Anchor;
    DltTender m_Tender;
};

// Through the facade, as an application does it: the configured path loses to DLT_PIPE_DIR.
TEST_F(DaemonPeerTest, RecordsOfAllLevelsArriveWithTextsLevelsAndContextIds) {
    using qel::base::log::Logger;
    ASSERT_TRUE(startDaemon());
    ASSERT_TRUE(
        Logger::create(APP, "daemon peer test", "PEC5", nullptr, 0xD00, 1024, 100, true, false));
    ASSERT_TRUE(Logger::startDaemon(" /nonexistent/dlt\n"));
    Logger::finishInit();
    qel::base::log::ContextStandard first("qel::test::PeerFirst", 0xC1F, nullptr);
    qel::base::log::ContextStandard second("qel::test::PeerSecond", 0xC1F, nullptr);
    first.fatal("fatal %d", 1);
    second.error("error %s", "two");
    first.warn("warn %u", 3u);
    second.debug("debug %d", 4);
    first.verbose("verbose %d", 5);
    ASSERT_TRUE(waitForText("verbose 5"));

    // The library's own records (replayed from the startup logger) are left out.
    std::vector<dlt::Message> msgs;
    for (auto& m : records())
        if (m.ctid == first.getAnchor()->m_Id || m.ctid == second.getAnchor()->m_Id)
            msgs.push_back(m);
    ASSERT_EQ(msgs.size(), 5u);
    const struct {
        const char* text;
        int level;
        const qel::base::log::Context& context;
    } expected[] = {{"fatal 1", 1, first},
                    {"error two", 2, second},
                    {"warn 3", 3, first},
                    {"debug 4", 5, second},
                    {"verbose 5", 6, first}};
    for (size_t i = 0; i < msgs.size(); ++i) {
        EXPECT_EQ(msgs[i].text(), expected[i].text);
        EXPECT_EQ(msgs[i].level(), expected[i].level) << expected[i].text;
        EXPECT_EQ(msgs[i].ctid, expected[i].context.getAnchor()->m_Id) << expected[i].text;
        EXPECT_EQ(msgs[i].ecu, "PEC5");
    }
    EXPECT_NE(first.getAnchor()->m_Id, second.getAnchor()->m_Id);
    // Each context was announced before its first record.
    int announcements = 0;
    for (const auto& m : m_Daemon.received(APP))
        announcements += m.ctid == "CTXT";
    EXPECT_GE(announcements, 2);
    Logger::reset(false);
}

// The logger never registers the application. The daemon forwards its messages anyway, untouched
// by its own level settings (even a forced context level of FATAL), keeps those written before
// any client connected, and puts its own ECU id only in place of libdlt's default ECU1.
TEST_F(DaemonPeerTest, UnregisteredApplicationIsForwardedWithoutLevelControl) {
    PrivateDaemon::Options options;
    options.connectReceiver = false;
    options.extraConfig = {"ContextLogLevel = 1", "ForceContextLogLevelAndTraceStatus = 1"};
    ASSERT_TRUE(startDaemon(options));
    DltDaemonLogger logger("", "", "");
    ASSERT_TRUE(logger.isOpen());
    logger.LogMessage(m_Anchor, "before any client", "", EMessageLogInfo::VERBOSE, 1, m_Tender);
    ASSERT_TRUE(m_Daemon.connectReceiver()) << m_Daemon.error();
    state::setEcuId("ECU1");
    logger.LogMessage(m_Anchor, "as ECU1", "", EMessageLogInfo::DEBUG, 2, m_Tender);
    state::setEcuId("PEC5");
    logger.LogMessage(m_Anchor, "info", "", EMessageLogInfo::INFO, 3, m_Tender);
    ASSERT_TRUE(waitForText("info"));

    auto msgs = records();
    ASSERT_EQ(msgs.size(), 3u);
    EXPECT_EQ(msgs[0].text(), "before any client");
    EXPECT_EQ(msgs[0].level(), 6);
    EXPECT_EQ(msgs[0].ecu, "PEC5");
    EXPECT_EQ(msgs[1].level(), 5);
    EXPECT_EQ(msgs[1].ecu, "PDC5") << "the daemon's own ECU id replaces ECU1";
    EXPECT_EQ(msgs[2].ecu, "PEC5");
    for (size_t i = 0; i < msgs.size(); ++i) {
        EXPECT_EQ(msgs[i].mcnt, i);
        EXPECT_EQ(msgs[i].ctid, "PCX1");
        EXPECT_EQ(msgs[i].timestamp, i + 1);
    }
}

// Writers share the FIFO: a partial write would corrupt the stream for all of them. Several
// threads log large protobuf records and oversized binary records (both fragmented below
// PIPE_BUF) and texts; whatever arrives must be intact and the stream must stay parseable.
TEST_F(DaemonPeerTest, LargeRecordsNeverCorruptTheStream) {
    ASSERT_TRUE(startDaemon());
    // A container size far above PIPE_BUF: fragments follow the FIFO's limit instead.
    qel::base::log::setLogContainerMaxSize(16000);
    DltDaemonLogger logger("", "", "");
    ASSERT_TRUE(logger.isOpen());

    NPerfLog::StringLookup lookup;
    std::mt19937 random(11);
    std::string name(30000, ' ');
    for (char& ch : name)
        ch = static_cast<char>(random());
    lookup.set_name(name);
    const std::string oversized(PIPE_BUF + 100, 'o');

    std::vector<std::thread> writers;
    for (int t = 0; t < 3; ++t) {
        writers.emplace_back([&, t] {
            for (int i = 0; i < 20; ++i) {
                logger.LogMessage(m_Anchor, EMessageLogInfo::DEBUG, lookup, m_Tender);
                logger.LogMessage(m_Anchor, 9u, oversized, EMessageLogInfo::DEBUG, 1, m_Tender);
                logger.LogMessage(m_Anchor, "text " + std::to_string(t) + "/" + std::to_string(i),
                                  "", EMessageLogInfo::WARN, 2, m_Tender);
            }
        });
    }
    for (auto& w : writers)
        w.join();
    // The FIFO may have been full, losing records; the marker is repeated until one arrives.
    bool arrived = false;
    for (int i = 0; i < 50 && !arrived; ++i) {
        logger.LogMessage(m_Anchor, "marker", "", EMessageLogInfo::ERROR, 3, m_Tender);
        arrived = m_Daemon.waitFor(
            [](const std::vector<dlt::Message>& msgs) {
                for (const auto& m : msgs)
                    if (m.text() == "marker")
                        return true;
                return false;
            },
            std::chrono::milliseconds(200));
    }
    ASSERT_TRUE(arrived);

    bool complete = false;
    auto all = m_Daemon.received(&complete);
    EXPECT_TRUE(complete) << "dlt-receive stored a broken stream";
    size_t fragments = 0, texts = 0;
    for (const auto& m : all) {
        if (m.apid != APP)
            continue;
        EXPECT_TRUE(m.argsDecoded);
        EXPECT_LE(8 + m.size, static_cast<size_t>(PIPE_BUF));
        if (m.noar == 5) {
            DltTender tender;
            EXPECT_TRUE(tender.ParseFromString(m.args[4].bytes));
            EXPECT_GT(tender.fragment_count(), 1u) << "an oversized record arrived whole";
            ++fragments;
        } else if (m.text().rfind("text ", 0) == 0) {
            ++texts;
        }
    }
    EXPECT_GT(fragments, 0u);
    EXPECT_GT(texts, 0u);
    qel::base::log::setLogContainerMaxSize(1024);
}

// Records too big for one write into the FIFO, as the independent readers see them after the
// daemon: a text cut at a character boundary with its marker, and a protobuf record replayed
// from the startup logger (container size above PIPE_BUF) in fragments that rejoin.
TEST_F(DaemonPeerTest, OversizedRecordsArriveCutOrInFragments) {
    ASSERT_TRUE(startDaemon());
    qel::base::log::setLogContainerMaxSize(8000);
    NPerfLog::StringLookup lookup;
    std::mt19937 random(17);
    std::string name(6000, ' ');
    for (char& ch : name)
        ch = static_cast<char>(random());
    lookup.set_name(name);
    const std::string serialized = lookup.SerializeAsString();
    qel::base::log::StartupLogger startup(10);
    startup.LogMessage(m_Anchor, EMessageLogInfo::DEBUG, lookup, m_Tender);
    auto logger = boost::make_shared<DltDaemonLogger>("", "", "");
    ASSERT_TRUE(logger->isOpen());
    {
        // As the library flushes a startup logger: under LogMutex, which comes first.
        qel::base::os::ScopedLock lock(qel::base::log::GetLogMutex());
        startup.flush(logger);
    }
    qel::base::log::setLogContainerMaxSize(1024);
    std::string text = "cut";
    while (text.size() < 4100)
        text += "\xc3\xa4";
    logger->LogMessage(m_Anchor, text, "", EMessageLogInfo::WARN, 4, m_Tender);
    logger->LogMessage(m_Anchor, "marker", "", EMessageLogInfo::ERROR, 5, m_Tender);
    ASSERT_TRUE(waitForText("marker"));
    EXPECT_EQ(logger->lostMessages(), 0u);

    const std::string cutMarker = "...size error:" + std::to_string(text.size());
    std::string joined;
    size_t fragments = 0;
    std::string shown;
    for (const auto& m : records()) {
        if (m.noar == 5) {
            joined += m.args[2].bytes;
            ++fragments;
        } else if (m.text().rfind("cut", 0) == 0) {
            shown = m.text();
        }
    }
    EXPECT_GE(fragments, 2u);
    EXPECT_TRUE(joined == serialized);
    ASSERT_GT(shown.size(), cutMarker.size());
    EXPECT_EQ(shown.substr(shown.size() - cutMarker.size()), cutMarker);
    EXPECT_EQ((shown.size() - cutMarker.size()) % 2, 1u) << "a character was split";

    // dlt-convert and python3-dlt decode the stored stream the same way: the cut text whole with
    // its marker, and every fragment with the tender pair after its payload.
    qel::test::TempDir out("qel-readers");
    if (::access(QEL_DLT_CONVERT, X_OK) == 0) {
        const std::string converted = out.file("converted.txt");
        const std::string convert = std::string("TZ=UTC '") + QEL_DLT_CONVERT + "' -a '" +
                                    m_Daemon.storedFile() + "' > '" + converted + "' 2>&1";
        ASSERT_EQ(std::system(convert.c_str()), 0);
        EXPECT_NE(qel::test::readFile(converted).find(cutMarker + " "), std::string::npos);
    }
    if (::access("/usr/bin/python3", X_OK) != 0 ||
        std::system("/usr/bin/python3 -c 'from dlt import dlt' 2>/dev/null") != 0)
        GTEST_SKIP() << "python3-dlt missing";
    const std::string script = out.write("read.py",
                                         "import sys\n"
                                         "from dlt import dlt\n"
                                         "for m in dlt.load(sys.argv[1]):\n"
                                         "    if m.apid == 'PEER' and m.ctid == 'PCX1':\n"
                                         "        p = m.payload_decoded\n"
                                         "        print(m.noar, len(p), p[-60:])\n");
    const std::string listing = out.file("listing.txt");
    const std::string command = "/usr/bin/python3 '" + script + "' '" + m_Daemon.storedFile() +
                                "' > '" + listing + "' 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0) << qel::test::readFile(listing);
    std::istringstream lines(qel::test::readFile(listing));
    std::string line;
    size_t binaryLines = 0;
    bool cutShown = false;
    while (std::getline(lines, line)) {
        binaryLines += line.rfind("5 ", 0) == 0;
        cutShown = cutShown || line.find(cutMarker) != std::string::npos;
    }
    EXPECT_EQ(binaryLines, fragments) << qel::test::readFile(listing);
    EXPECT_TRUE(cutShown) << qel::test::readFile(listing);
}

}  // namespace
