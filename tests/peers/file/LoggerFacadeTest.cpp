// The Logger facade as an application uses it, through the shared library. ctest runs every
// test in a process of its own, so each starts with no logger and an empty startup logger.
#include <gtest/gtest.h>

#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <mutex>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>

#include <qel/base/log/Context.h>
#include <qel/base/log/IContextLogging.h>
#include <qel/base/log/IMessageLogger.h>
#include <qel/base/log/Logger.h>
#include <qel/base/log/ProcessState.h>

#include "support/ChildProcess.h"
#include "support/NullMessageLogger.h"
#include "support/TempDir.h"

namespace {

using namespace qel::base::log;

// Guards g_Messages, which collect() fills and texts() reads. The mutex is not recursive, so no
// code may call back into collect() while holding it.
std::mutex g_Mutex;
std::vector<std::string> g_Messages;

// Stores a copy of the bytes, so a test can examine a message after the callback has returned. The
// lock ends with this function, before control goes back to the logger.
void collect(const char* data, size_t length) {
    std::lock_guard<std::mutex> lock(g_Mutex);
    g_Messages.emplace_back(data, length);
}

// Text of the first argument of a text message, or "" for announcements.
std::string firstText(const std::string& message) {
    // Messages reach the callback without the 16-byte storage header that the file output has. The
    // context id therefore sits at 18: 4 bytes of standard header, 4 of ECU id, 4 of timestamp,
    // then MSIN, NOAR and the 4-byte application id.
    if (message.compare(18, 4, "CTXT") == 0)
        return "";
    // The extended header ends at 22 and the first argument's 4-byte type info at 26. Next comes a
    // 16-bit length, low byte first: the bytes 07 00 give 7, and "early 1" is then read from
    // offset 28.
    const size_t length =
        static_cast<unsigned char>(message[26]) | static_cast<unsigned char>(message[27]) << 8;
    return message.substr(28, length);
}

// Returns the texts in order of arrival. Announcements drop out because firstText() gives "" for
// them, and so does a record whose text is itself empty.
std::vector<std::string> texts() {
    std::lock_guard<std::mutex> lock(g_Mutex);
    std::vector<std::string> out;
    for (const std::string& m : g_Messages) {
        const std::string text = firstText(m);
        if (!text.empty())
            out.push_back(text);
    }
    return out;
}

// Only the two ids differ between tests; the null pointer means that no context definitions are
// passed.
bool create(const char* application, const char* ecu) {
    return Logger::create(application, "facade test", ecu, nullptr, 0, 1024, 10, true, false);
}

TEST(LoggerFacade, OperationsWithoutLoggerReturnNothing) {
    // Read before any logger exists, then compared after create() and again after reset(), since
    // the version must not depend on the logger's state.
    const std::string version = Logger::getVersionName();
    EXPECT_FALSE(Logger::startFile("/tmp/qel_never_written.dlt", true));
    EXPECT_FALSE(Logger::startCallback(&collect));
    EXPECT_FALSE(Logger::startAnyLogger(boost::make_shared<qel::test::NullMessageLogger>()));
    EXPECT_FALSE(Logger::finishInit());
    EXPECT_FALSE(Logger::isConnected());
    EXPECT_EQ(0u, Logger::getLogQueueSize());
    EXPECT_FALSE(Logger::getMessageLogger());

    ASSERT_TRUE(create("FACA", "ECF1"));
    EXPECT_EQ(version, Logger::getVersionName());
    // create() alone installs no output, so nothing is connected yet.
    EXPECT_FALSE(Logger::isConnected());
    Logger::reset(false);
    EXPECT_EQ(version, Logger::getVersionName());
}

TEST(LoggerFacade, SecondCreateKeepsTheFirstIdentity) {
    ASSERT_TRUE(create("FIRST", "ECF1"));
    // The second call reports success although its ids are ignored.
    EXPECT_TRUE(create("SECOND", "ECF2"));
    EXPECT_EQ("FIRST", state::applicationId());
    EXPECT_EQ("ECF1", state::ecuId());
    EXPECT_TRUE(Logger::getLoggingImplementation());
    Logger::reset(false);
    EXPECT_FALSE(Logger::getLoggingImplementation());
}

TEST(LoggerFacade, RecordsBeforeCreateFollowTheStartupReportThenNewRecords) {
    ContextStandard log("facade::Early", 0xD1F, nullptr);
    log.warn("early %d", 1);
    log.warn("early %d", 2);
    ASSERT_TRUE(create("EARL", "ECF1"));
    ASSERT_TRUE(Logger::startCallback(&collect));
    EXPECT_TRUE(Logger::isConnected());
    ASSERT_TRUE(Logger::finishInit());
    log.warn("late");

    // Read without waiting, so the test relies on each record having reached the callback by the
    // time warn() returns.
    const std::vector<std::string> got = texts();
    ASSERT_GE(got.size(), 4u);
    EXPECT_EQ(0u, got[0].rfind("Queue saved:", 0)) << got[0];
    EXPECT_NE(std::string::npos, got[0].find("(startup)"));
    // The library may send texts of its own in between, so only this test's records are compared
    // for order.
    std::vector<std::string> ours;
    for (const std::string& t : got) {
        if (t.rfind("early", 0) == 0 || t == "late")
            ours.push_back(t);
    }
    EXPECT_EQ(std::vector<std::string>({"early 1", "early 2", "late"}), ours);
    EXPECT_EQ(0u, Logger::getLogQueueSize());
    Logger::reset(false);
}

TEST(LoggerFacade, ResetSilencesResolvedContexts) {
    ASSERT_TRUE(create("RSET", "ECF1"));
    ASSERT_TRUE(Logger::startCallback(&collect));
    ContextStandard log("facade::Reset", 0xD1F, nullptr);
    log.warn("before reset");
    Logger::reset(false);
    // Counted after reset(), so that messages sent during the reset itself cannot be mistaken for
    // the record logged next.
    const size_t count = g_Messages.size();
    log.warn("after reset");
    EXPECT_EQ(count, g_Messages.size());
    EXPECT_EQ("before reset", texts().back());
}

// A callback that ends logging on its first message: the start operation that installed it is
// still replaying the startup records into it then.
void resetOnFirstMessage(const char* data, size_t length) {
    static bool done = false;
    collect(data, length);
    if (!done) {
        // Set before reset(), so that a message delivered during the reset does not start a second
        // one. collect() has already released the mutex by then.
        done = true;
        Logger::reset(false);
    }
}

TEST(LoggerFacade, CallbackThatResetsTheLoggerWhileItIsStartedLeavesNoLogger) {
    ContextStandard log("facade::EarlyReset", 0xD1F, nullptr);
    // Gives startCallback() something to replay; the callback, and with it the reset, then runs
    // inside that call.
    log.warn("buffered before the output");
    ASSERT_TRUE(create("ERST", "ECF1"));
    // The result is left unchecked; what counts is the state afterwards, with no logger installed
    // and finishInit() refused.
    Logger::startCallback(&resetOnFirstMessage);
    EXPECT_FALSE(g_Messages.empty());
    EXPECT_FALSE(Logger::getMessageLogger());
    EXPECT_FALSE(Logger::finishInit());
    // Logging can be set up again afterwards.
    ASSERT_TRUE(create("ERS2", "ECF1"));
    EXPECT_TRUE(Logger::startCallback(&collect));
    Logger::reset(false);
}

TEST(LoggerFacade, StartAnyLoggerInstallsIt) {
    ASSERT_TRUE(create("ANYL", "ECF1"));
    auto logger = boost::make_shared<qel::test::NullMessageLogger>();
    EXPECT_TRUE(Logger::startAnyLogger(logger));
    EXPECT_EQ(logger, Logger::getMessageLogger());
    // An empty pointer is refused even though a logger has been created.
    EXPECT_FALSE(Logger::startAnyLogger(boost::shared_ptr<IMessageLogger>()));
    Logger::reset(false);
}

// A daemon output that could write nothing is not started: the output before stays.
TEST(LoggerFacade, StartDaemonWithoutADaemonKeepsTheOutputBefore) {
    setenv("DLT_PIPE_DIR", "/nonexistent-dir", 1);
    ASSERT_TRUE(create("DAEM", "ECF1"));
    auto logger = boost::make_shared<qel::test::NullMessageLogger>();
    ASSERT_TRUE(Logger::startAnyLogger(logger));
    EXPECT_FALSE(Logger::startDaemon(""));
    EXPECT_EQ(logger, Logger::getMessageLogger());
    Logger::reset(false);
    unsetenv("DLT_PIPE_DIR");
}

TEST(LoggerFacade, NullCallbackIsRefusedAndChangesNothing) {
    ASSERT_TRUE(create("CBNL", "ECF1"));
    auto logger = boost::make_shared<qel::test::NullMessageLogger>();
    // Installed first so that the refused callback has an output it could wrongly replace.
    ASSERT_TRUE(Logger::startAnyLogger(logger));
    EXPECT_FALSE(Logger::startCallback(nullptr));
    EXPECT_EQ(logger, Logger::getMessageLogger());
    Logger::reset(false);
}

TEST(LoggerFacade, UnopenableFileIsRefused) {
    ASSERT_TRUE(create("FILE", "ECF1"));
    EXPECT_FALSE(Logger::startFile("/nonexistent-dir/out.dlt", true));
    EXPECT_FALSE(Logger::isConnected());
    Logger::reset(false);
}

// The count includes ".", ".." and the descriptor opendir() itself uses: three open descriptors
// give 6. The surplus is the same on each call, so results are only good for comparing with each
// other.
size_t openDescriptors() {
    size_t count = 0;
    if (DIR* dir = ::opendir("/proc/self/fd")) {
        while (::readdir(dir) != nullptr)
            ++count;
        ::closedir(dir);
    }
    return count;
}

// Every start operation replaces the output before it; a replaced file output must give back
// its descriptor, so that 200 of them under a limit of 64 descriptors leave the application
// its own files.
TEST(LoggerFacade, RepeatedStartsUnderADescriptorLimitLeaveNothingOpen) {
    // The descriptor limit applies to a whole process, so it is lowered in a child and the test
    // process keeps its own.
    const auto result = qel::test::runInChild([]() -> int {
        qel::test::TempDir dir("qel-starts");
        if (!create("STRT", "ECF1"))
            return 2;
        // Taken after create(), so whatever that opened belongs to the baseline.
        const size_t before = openDescriptors();
        struct rlimit limit;
        ::getrlimit(RLIMIT_NOFILE, &limit);
        // Only the soft limit changes. With one descriptor leaked per round, the 200 rounds would
        // run out well before the end.
        limit.rlim_cur = 64;
        ::setrlimit(RLIMIT_NOFILE, &limit);
        ContextStandard log("facade::Starts", 0xD1F, nullptr);
        for (int i = 0; i < 200; ++i) {
            EXPECT_TRUE(Logger::startFile(dir.file("out" + std::to_string(i % 3) + ".dlt"), true));
            log.warn("into file %d", i);
            // Replaces the file output, so each round ends with no file in use and the count after
            // the loop can be held against the baseline.
            EXPECT_TRUE(Logger::startCallback(&collect));
            log.warn("into callback %d", i);
        }
        EXPECT_GE(before, openDescriptors()) << "descriptors of replaced outputs stay open";
        FILE* own = ::fopen(dir.file("own.txt").c_str(), "w");
        EXPECT_NE(nullptr, own) << "the application cannot open a file any more";
        if (own != nullptr)
            ::fclose(own);
        Logger::reset(false);
        EXPECT_GE(before, openDescriptors());
        return 0;
    });
    EXPECT_EQ(0, result.status) << result.out << result.err;
}

}  // namespace
