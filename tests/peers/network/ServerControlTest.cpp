// DLT control through the server output, with viewer sockets of the test's own: each answer
// goes to the viewer that asked, framed as the records are; a level set by control holds until
// the logger is reset; junk, oversized requests and a flood of requests leave the logging threads
// and the other viewers alone.
#include <gtest/gtest.h>

#include <stdio.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <qel/base/log/Context.h>
#include <qel/base/log/Logger.h>

#include "ControlViewer.h"
#include "NetworkPeers.h"

namespace {

using namespace qel::test::net;
using qel::base::log::ContextStandard;
using qel::base::log::Logger;
namespace control = qel::test::control;
namespace dlt = qel::test::dlt;

// Both ids are four characters, the full width of an id in a DLT header, so they compare equal to
// what a viewer receives without any padding.
constexpr const char* kApplication = "SCAP";
constexpr const char* kEcu = "SCE1";
// The flood test depends on this number: a viewer may have this many plus 1000 messages waiting,
// and that test logs fewer so that none may be dropped.
constexpr unsigned int kQueueCapacity = 1000;

// Starting the logger is left to each test instead of SetUp(), because the tests choose the
// framing and the context list and two of them start it twice. TearDown() resets it even when an
// ASSERT ended the test early.
class ServerControl : public ::testing::Test {
protected:
    void start(bool withStorageHeader = false, const std::vector<std::string>& contexts = {}) {
        ASSERT_TRUE(Logger::create(kApplication, "server control", kEcu, &contexts, 0xC00, 1024,
                                   kQueueCapacity, true, false));
        m_Port = startServerOnFreePort(withStorageHeader);
        ASSERT_NE(m_Port, 0);
        ASSERT_TRUE(Logger::finishInit());
    }
    void TearDown() override { Logger::reset(false); }

    // The tests give contexts a name but no id, so the id used in requests and comparisons has to
    // be read back from the library.
    static std::string idOf(ContextStandard& c) { return c.getAnchor()->m_Id; }

    // Built with the fixture, so the setting is in place before start() creates the logger.
    MainSection m_Main{{{"socket_control", "on"}}};
    unsigned short m_Port = 0;
};

TEST_F(ServerControl, AnswersGoToTheAskingViewerOnlyFramedAsItsRecords) {
    for (bool storageHeaders : {false, true}) {
        SCOPED_TRACE(storageHeaders ? "with storage headers" : "without storage headers");
        start(storageHeaders);
        ContextStandard context("control::Framed", 0xC1F, nullptr);
        ControlViewer asking(m_Port, storageHeaders);
        ControlViewer other(m_Port, storageHeaders);
        ASSERT_TRUE(asking.connected());
        ASSERT_TRUE(other.connected());
        ASSERT_TRUE(eventually([] { return Logger::isConnected(); }));

        const control::Answer version = asking.ask(control::request(control::kGetSoftwareVersion),
                                                   control::kGetSoftwareVersion);
        ASSERT_TRUE(version.valid);
        EXPECT_EQ(version.status, control::kOk);
        EXPECT_NE(version.rest.find("LIBRARY: qel_logging | "), std::string::npos);
        EXPECT_NE(version.rest.find(Logger::getVersionName()), std::string::npos);
        const control::Answer level = asking.ask(control::request(control::kGetDefaultLogLevel),
                                                 control::kGetDefaultLogLevel);
        EXPECT_EQ(level.status, control::kOk);
        // One byte holding 5, DLT's debug level.
        EXPECT_EQ(level.rest, "\x05");

        // Logged after both answers: an answer sent to every viewer would come before it.
        context.warn("after the answers");
        for (ControlViewer* viewer : {&asking, &other}) {
            ASSERT_TRUE(viewer->waitFor(
                [](ControlViewer& v) { return hasText(v.messages(), "after the answers"); }));
            bool complete = false;
            const auto all = viewer->messages(&complete);
            EXPECT_TRUE(complete);
            size_t answers = 0;
            for (const auto& m : all) {
                EXPECT_EQ(m.ecu, kEcu);
                // Checked for records and answers alike, which is what shows that an answer has
                // the same header layout as a record.
                EXPECT_EQ(m.htyp, 0x15);
                if (control::isAnswer(m)) {
                    ++answers;
                    EXPECT_EQ(m.noar, 1);
                }
            }
            // The asking viewer made two requests, version and default level; the other made none
            // and must see no answer at all.
            EXPECT_EQ(answers, viewer == &asking ? 2U : 0U);
        }
        EXPECT_EQ(Logger::getLostMessages(), 0U);
        // The second pass calls start() again, and TearDown() would come only after both passes.
        Logger::reset(false);
    }
}

TEST_F(ServerControl, ALevelSetByAViewerHoldsUntilTheLoggerIsReset) {
    // The entry names control::Reset alone. Both contexts are constructed with the same 0xC0F, yet
    // the listed one starts with debug off and the other with debug on, so the two halves of the
    // test can tell configured levels from constructed ones.
    start(false, {"control::Reset d0e"});
    {
        // The inner block destroys these contexts and the viewer before the reset, so the second
        // half looks at newly registered objects.
        ContextStandard configured("control::Reset", 0xC0F, nullptr);
        ContextStandard plain("control::Plain", 0xC0F, nullptr);
        ControlViewer viewer(m_Port);
        ASSERT_TRUE(viewer.connected());
        EXPECT_FALSE(configured.isDebug());
        for (ContextStandard* c : {&configured, &plain}) {
            // ask() waits for the answer, so isVerbose() is read after the server has handled the
            // request.
            const control::Answer set =
                viewer.ask(control::setLogLevel(kApplication, idOf(*c), 6), control::kSetLogLevel);
            EXPECT_EQ(set.status, control::kOk);
            EXPECT_TRUE(c->isVerbose());
        }
        // A record after the change passes at once; the listed level follows.
        plain.verbose("verbose now");
        ASSERT_TRUE(
            viewer.waitFor([](ControlViewer& v) { return hasText(v.messages(), "verbose now"); }));
        const control::Answer info =
            viewer.ask(control::getLogInfo(6, kApplication, idOf(plain)), control::kGetLogInfo);
        const control::LogInfo listed = control::logInfoOf(info);
        ASSERT_EQ(listed.contexts.size(), 1U);
        EXPECT_EQ(listed.contexts[0].level, 6);
    }
    Logger::reset(false);
    // The same configuration as before, so that any difference in levels can only come from the
    // reset.
    start(false, {"control::Reset d0e"});
    ContextStandard configured("control::Reset", 0xC0F, nullptr);
    ContextStandard plain("control::Plain", 0xC0F, nullptr);
    EXPECT_FALSE(configured.isVerbose());
    EXPECT_FALSE(configured.isDebug());
    EXPECT_TRUE(configured.isWarn());
    EXPECT_FALSE(plain.isVerbose());
    EXPECT_TRUE(plain.isDebug());
    ControlViewer viewer(m_Port);
    const control::LogInfo listed =
        control::logInfoOf(viewer.ask(control::getLogInfo(7), control::kGetLogInfo));
    ASSERT_TRUE(listed.complete);
    // The list may hold other contexts too, so only the two known ids are counted; if one were
    // missing, this would stay at 1.
    int seen = 0;
    for (const auto& c : listed.contexts) {
        if (c.id == idOf(configured)) {
            // The level listed is the highest one enabled: warn without debug gives 3 here, debug
            // without verbose gives 5 for the other context.
            EXPECT_EQ(c.level, 3);
            EXPECT_EQ(c.description, "control::Reset");
            ++seen;
        }
        if (c.id == idOf(plain)) {
            EXPECT_EQ(c.level, 5);
            ++seen;
        }
    }
    EXPECT_EQ(seen, 2);
    EXPECT_EQ(listed.applicationDescription, "server control");
}

TEST_F(ServerControl, JunkAndBadRequestsAreSteppedOverAndTheNextRequestIsAnswered) {
    start();
    ContextStandard context("control::Junk", 0xC1F, nullptr);
    // Two bytes of payload where a complete request carries an application id, a context id and a
    // level.
    std::string truncatedSetLevel = control::request(control::kSetLogLevel, "SC");
    std::string serial = "DLS\x01";
    struct Case {
        const char* what;
        std::string before;
        unsigned int errorAnswers;  // answers with status error to `before`
    } cases[] = {
        {"zero bytes", std::string(5000, '\0'), 0},
        {"an oversized message", control::request(0xFFF, std::string(60000, 'x')), 0},
        {"a set log level cut short", truncatedSetLevel, 1},
        {"a log message", control::request(0, "some text", false, 0x41), 0},
        {"serial headers", serial + serial + serial, 0},
        {"bytes of no protocol version", std::string(3000, '\xff'), 0},
    };
    // Each case gets its own connection, so leftovers of one cannot affect the next, while the
    // server stays the same throughout.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ControlViewer viewer(m_Port);
        ASSERT_TRUE(viewer.connected());
        ASSERT_TRUE(viewer.send(c.before));
        // Sent on the same connection right behind the bad bytes, so an answer proves that the
        // server found the start of a message again.
        const control::Answer level = viewer.ask(control::request(control::kGetDefaultLogLevel),
                                                 control::kGetDefaultLogLevel);
        ASSERT_TRUE(level.valid);
        EXPECT_EQ(level.rest, "\x05");
        const auto all = viewer.answers();
        // Two answers for the shortened request, its error and the level, and one for every other
        // case. Counting here relies on the error arriving before the later answer.
        EXPECT_EQ(all.size(), 1U + c.errorAnswers);
        for (const auto& a : all) {
            if (a.serviceId != control::kGetDefaultLogLevel) {
                EXPECT_EQ(a.status, control::kError);
            }
        }
    }
}

// A viewer that floods requests, junk among them, and never reads, while four threads log: the
// threads finish, a second viewer gets every record, the flooder gets no more answers than its
// budget allows, and a new viewer is answered at once.
TEST_F(ServerControl, AFloodOfRequestsStallsNeitherTheLoggingThreadsNorOtherViewers) {
    start();
    ContextStandard context("control::Flood", 0xC1F, nullptr);
    ControlViewer reader(m_Port);
    ControlViewer flooder(m_Port);
    ASSERT_TRUE(reader.connected());
    ASSERT_TRUE(flooder.connected());
    ASSERT_TRUE(eventually([] { return Logger::isConnected(); }));

    const auto floodStart = std::chrono::steady_clock::now();
    std::thread flood([&] {
        // A fixed seed, so each run sends the same junk.
        std::mt19937 random(7);
        std::string burst;
        for (int i = 0; i < 200; ++i)
            burst += control::getLogInfo(7);
        // Up to 20000 requests in total. The junk behind each burst makes the server search for
        // the start of the next one.
        for (int round = 0; round < 100; ++round) {
            std::string junk(4096, '\0');
            for (char& b : junk)
                b = static_cast<char>(random());
            if (!flooder.send(burst + junk))
                break;
        }
    });
    // Fewer records than a viewer may have waiting (the queue's capacity + 1000), so that the
    // reader, which reads only now and then, gets every one of them however slow it is.
    constexpr unsigned int kWriters = 4;
    // 4 x 250 records and the closing one make 1001, well below the 2000 that may wait.
    constexpr unsigned int kRecords = 250;
    std::vector<std::thread> writers;
    for (unsigned int w = 0; w < kWriters; ++w) {
        // w is copied because the loop goes on changing it; the context outlives the threads,
        // which are joined below.
        writers.emplace_back([&context, w] {
            for (unsigned int n = 0; n < kRecords; ++n)
                context.warn("w%u %u", w, n);
        });
    }
    // Joined while the flood may still be running: a logging thread held up by the flooder would
    // show here.
    for (auto& t : writers)
        t.join();
    context.warn("writers done");
    // Logged after the joins, this text follows every writer's record, so once it has arrived the
    // stream can be checked for completeness.
    ASSERT_TRUE(reader.waitFor(
        [](ControlViewer& v) { return hasText(v.messages(), "writers done"); }, 60s));
    // Starts at -1 so that record 0 is the first one expected.
    std::vector<long> last(kWriters, -1);
    unsigned long seen = 0;
    for (const auto& m : reader.messages()) {
        unsigned int w = 0;
        long n = 0;
        // The closing text also begins with "w", but no number follows, so sscanf() converts
        // nothing and it is not counted.
        if (m.ctid == idOf(context) && sscanf(m.text().c_str(), "w%u %ld", &w, &n) == 2) {
            ASSERT_LT(w, kWriters);
            // Catches gaps, repeats and swapped records. After 0, 1, 3 it fails once, at 3, and
            // then expects 4.
            EXPECT_EQ(n, last[w] + 1) << "w" << w;
            last[w] = n;
            ++seen;
        }
    }
    // Needed besides the order check, which cannot notice records missing at a writer's end.
    EXPECT_EQ(seen, kWriters * kRecords);
    // The server reads whatever comes, so the flood ends by itself.
    flood.join();
    ASSERT_TRUE(flooder.waitFor(
        [](ControlViewer& v) { return !v.answersTo(control::kGetLogInfo).empty(); }, 60s));
    // Taken after the flood has ended, so the limit covers the whole time in which the budget
    // could refill.
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - floodStart).count();
    // What the flooder got is bounded by its budget: 32 requests at once, then 16 a second.
    const size_t answered = flooder.answersTo(control::kGetLogInfo).size();
    EXPECT_GE(answered, 1U);
    // After 2 seconds, for example, at most 32 + 32 + 1 = 65 answers. The extra one leaves room
    // for an answer that arrives between reading the clock and counting.
    EXPECT_LE(static_cast<double>(answered), 32 + 16 * seconds + 1) << seconds << " s";
    // The drops are on record.
    ASSERT_TRUE(reader.waitFor([](ControlViewer& v) {
        return !textsStartingWith(v.messages(), "Control requests of viewer ").empty();
    }));
    // The flooder is still connected here, with its budget used up; a new viewer must not be
    // affected by that.
    ControlViewer fresh(m_Port);
    EXPECT_TRUE(
        fresh.ask(control::request(control::kGetDefaultLogLevel), control::kGetDefaultLogLevel)
            .valid);
}

}  // namespace
