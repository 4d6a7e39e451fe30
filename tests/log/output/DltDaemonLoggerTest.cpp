// The bytes the daemon logger writes into its FIFO, read back from a FIFO the test makes itself.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <string.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/make_shared.hpp>

#include <qel/base/log/DltDaemonLogger.h>
#include <qel/base/log/LogBag.h>
#include <qel/base/log/PerfLog.pb.h>
#include <qel/base/log/ProcessState.h>

#include "support/ChildProcess.h"
#include "support/DltMessages.h"
#include "support/Eventually.h"
#include "support/ForkWhileLogging.h"
#include "support/RecordingMessageLogger.h"
#include "support/ScopedEnv.h"
#include "support/ScopedLoggingState.h"
#include "support/TempDir.h"

namespace {

using qel::base::log::Anchor;
using qel::base::log::DltDaemonLogger;
using qel::base::log::DltTender;
using qel::base::log::EMessageLogInfo;
using qel::test::ScopedEnv;
using qel::test::TempDir;
namespace state = qel::base::log::state;
namespace dlt = qel::test::dlt;

class DltDaemonLoggerTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_Fifo = m_Dir.file("dlt");
        ASSERT_EQ(::mkfifo(m_Fifo.c_str(), 0600), 0);
        m_Reader = ::open(m_Fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_NE(m_Reader, -1);
        state::setOutputMask(0xC0F);  // no console echo
        state::setIdentity("TEC5", "TAPP");
        m_Anchor = boost::make_shared<Anchor>("qel::test::Daemon", "TCX1");
        m_Tender.set_process_id(1);
        m_Tender.set_thread_id(2);
    }

    void TearDown() override {
        if (m_Reader != -1)
            ::close(m_Reader);
    }

    void closeReader() {
        ::close(m_Reader);
        m_Reader = -1;
    }

    // Everything written into the FIFO since the last call.
    std::string drain() {
        std::string bytes;
        char buf[65536];
        ssize_t n;
        while ((n = ::read(m_Reader, buf, sizeof(buf))) > 0)
            bytes.append(buf, n);
        return bytes;
    }

    // Splits the drained bytes into user-header framed messages and checks that nothing is left.
    std::vector<dlt::Message> messages(std::vector<size_t>* writeSizes = nullptr) {
        bool complete = false;
        auto out = dlt::splitUserWrites(drain(), &complete, writeSizes);
        EXPECT_TRUE(complete) << "bytes left that are not a framed message";
        return out;
    }

    void text(DltDaemonLogger& logger, const std::string& t, const std::string& note = "") {
        logger.LogMessage(m_Anchor, t, note, EMessageLogInfo::DEBUG, 77, m_Tender);
    }

    qel::test::ScopedLoggingState m_SavedState;
    ScopedEnv m_PipeDir{"DLT_PIPE_DIR", std::nullopt};
    TempDir m_Dir{"qel-fifo"};
    std::string m_Fifo;
    int m_Reader = -1;
    boost::shared_ptr<Anchor> m_Anchor;
    DltTender m_Tender;
};

TEST_F(DltDaemonLoggerTest, EveryWriteIsUserHeaderThenOneCompleteMessage) {
    DltDaemonLogger logger(m_Fifo, "app", "description");
    ASSERT_TRUE(logger.isOpen());
    text(logger, "hi");
    std::string bytes = drain();
    const unsigned char prefix[] = {0x44, 0x55, 0x48, 0x01, 0x01, 0x00, 0x00, 0x00, 0x15, 0x00};
    ASSERT_GE(bytes.size(), sizeof(prefix));
    EXPECT_EQ(bytes.substr(0, sizeof(prefix)),
              std::string(reinterpret_cast<const char*>(prefix), sizeof(prefix)));

    bool complete = false;
    auto msgs = dlt::splitUserWrites(bytes, &complete);
    ASSERT_TRUE(complete);
    ASSERT_EQ(msgs.size(), 1u);
    const auto& m = msgs[0];
    // 12 standard-header bytes, 10 extended, string "hi" (8), tender pair (8 + 6 + 4).
    EXPECT_EQ(m.size, 48u);
    EXPECT_EQ(bytes.size(), 8u + 48u);
    EXPECT_EQ(m.ecu, "TEC5");
    EXPECT_EQ(m.apid, "TAPP");
    EXPECT_EQ(m.ctid, "TCX1");
    EXPECT_EQ(m.timestamp, 77u);
    EXPECT_EQ(m.msin, 0x51);
    ASSERT_EQ(m.noar, 3);
    ASSERT_TRUE(m.argsDecoded);
    EXPECT_EQ(m.text(), "hi");
    EXPECT_EQ(m.args[2].bytes, std::string("\x08\x01\x10\x02", 4));
}

TEST_F(DltDaemonLoggerTest, RecordKindsCarryTheirArguments) {
    DltDaemonLogger logger(m_Fifo, "", "");
    text(logger, "limited", "max 3 per second");
    EXPECT_TRUE(logger.LogContext(m_Anchor, 0xD0F, "qel::*=0x1f", 5, m_Tender));
    logger.LogMessage(m_Anchor, 0x1234u, std::string("\x01\x02\x03", 3), EMessageLogInfo::WARN, 6,
                      m_Tender);
    logger.RegisterContext(m_Anchor, 5, 1);  // writes nothing

    auto msgs = messages();
    ASSERT_EQ(msgs.size(), 3u);
    ASSERT_EQ(msgs[0].noar, 4);
    EXPECT_EQ(msgs[0].args[1].bytes, "max 3 per second");

    EXPECT_EQ(msgs[1].ctid, "CTXT");
    EXPECT_EQ(msgs[1].msin, 0x41);
    ASSERT_EQ(msgs[1].noar, 6);
    EXPECT_EQ(msgs[1].args[0].bytes, "qel::test::Daemon");
    EXPECT_EQ(msgs[1].args[1].bytes, "TCX1");
    EXPECT_EQ(msgs[1].args[2].asInt(), 0xD0F);
    EXPECT_EQ(msgs[1].args[3].bytes, "qel::*=0x1f");

    EXPECT_EQ(msgs[2].msin, 0x31);
    ASSERT_EQ(msgs[2].noar, 5);
    EXPECT_EQ(msgs[2].args[0].asInt(), 0x50524F54);
    EXPECT_EQ(msgs[2].args[1].asInt(), 0x1234);
    EXPECT_EQ(msgs[2].args[2].bytes, std::string("\x01\x02\x03", 3));
}

TEST_F(DltDaemonLoggerTest, MessageCounterWrapsAfter255) {
    DltDaemonLogger logger(m_Fifo, "", "");
    std::vector<dlt::Message> all;
    for (int i = 0; i < 257; ++i) {
        text(logger, "n" + std::to_string(i));
        if (i % 64 == 63) {
            auto part = messages();
            all.insert(all.end(), part.begin(), part.end());
        }
    }
    auto rest = messages();
    all.insert(all.end(), rest.begin(), rest.end());
    ASSERT_EQ(all.size(), 257u);
    EXPECT_EQ(all[0].mcnt, 0);
    EXPECT_EQ(all[255].mcnt, 255);
    EXPECT_EQ(all[256].mcnt, 0);
    EXPECT_EQ(all[256].text(), "n256");
}

TEST_F(DltDaemonLoggerTest, PipePathResolution) {
    const std::string other = m_Dir.file("elsewhere");
    // A setup may reach the FIFO's directory through a link: only the last component must not
    // be one.
    qel::test::TempDir links("qel-fifo-link");
    const std::string linkedDir = links.file("dir");
    ASSERT_EQ(::symlink(m_Dir.path().c_str(), linkedDir.c_str()), 0);
    struct Case {
        const char* what;
        std::string given;
        const char* env;  // nullptr: unset
        std::string expected;
        bool opens;
    } cases[] = {
        {"DLT_PIPE_DIR wins over the given path", other, m_Dir.path().c_str(), m_Fifo, true},
        {"DLT_PIPE_DIR without FIFO", m_Fifo, other.c_str(), other + "/dlt", false},
        {"empty DLT_PIPE_DIR is ignored", m_Fifo, "", m_Fifo, true},
        {"a link in the directory part is followed", other, linkedDir.c_str(), linkedDir + "/dlt",
         true},
        {"blanks around the path are trimmed", " \t" + m_Fifo + "\r\n", nullptr, m_Fifo, true},
        {"empty path means /var/tmp/dlt", " \n", nullptr, "/var/tmp/dlt", false},
    };
    for (const auto& c : cases) {
        ScopedEnv env("DLT_PIPE_DIR", c.env ? std::optional<std::string>(c.env) : std::nullopt);
        DltDaemonLogger logger(c.given, "", "");
        if (c.expected == "/var/tmp/dlt") {
            EXPECT_TRUE(logger.pipePath() == c.expected || logger.pipePath() == "/tmp/dlt")
                << logger.pipePath();
        } else {
            EXPECT_EQ(logger.pipePath(), c.expected) << c.what;
        }
        if (c.opens) {
            EXPECT_TRUE(logger.isOpen()) << c.what;
            text(logger, c.what);
            auto msgs = messages();
            ASSERT_EQ(msgs.size(), 1u) << c.what;
            EXPECT_EQ(msgs[0].text(), c.what);
        } else if (c.expected != "/var/tmp/dlt") {
            // The default FIFO may belong to a real daemon on this machine; only a private
            // path is known to be absent.
            EXPECT_FALSE(logger.isOpen()) << c.what;
        }
    }
}

// Whatever is planted under the FIFO's name (the default directory is writable by everybody)
// is refused before a byte is written, and a link as the last component is not even followed:
// its target is never opened. The record and openFailure() say which path and why.
TEST_F(DltDaemonLoggerTest, RefusesWhatIsNotAFifoAndSaysSo) {
    auto recorder = boost::make_shared<qel::test::RecordingMessageLogger>();
    qel::base::log::LogBag::setIMessageLogger(recorder);
    const std::string file = m_Dir.file("planted");
    std::ofstream(file).put('x');
    const std::string toFile = m_Dir.file("link-to-file");
    const std::string toFifo = m_Dir.file("link-to-fifo");
    ASSERT_EQ(::symlink(file.c_str(), toFile.c_str()), 0);
    ASSERT_EQ(::symlink(m_Fifo.c_str(), toFifo.c_str()), 0);
    const std::string noReader = m_Dir.file("silent");
    ASSERT_EQ(::mkfifo(noReader.c_str(), 0600), 0);
    const std::string directory = m_Dir.file("directory");
    ASSERT_EQ(::mkdir(directory.c_str(), 0700), 0);
    // Every open of the link targets shows as an event.
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, file.c_str(), IN_OPEN), 0);
    ASSERT_GE(::inotify_add_watch(watch, m_Fifo.c_str(), IN_OPEN), 0);

    const struct {
        std::string path;
        const char* reason;
        bool linked;
    } cases[] = {
        {file, "is not a FIFO", false},
        {toFile, "is a symbolic link", true},
        {toFifo, "is a symbolic link", true},
        {noReader, "has no reader", false},
        {m_Dir.file("missing"), "does not exist", false},
        {directory, strerror(EISDIR), false},
    };
    char events[4096];
    for (const auto& c : cases) {
        while (::read(watch, events, sizeof events) > 0) {
        }
        DltDaemonLogger logger(c.path, "", "");
        EXPECT_FALSE(logger.isOpen()) << c.path;
        text(logger, "secret");
        const std::string tried = c.path + " (" + c.reason + ")";
        EXPECT_EQ(logger.openFailure(), "FIFO " + tried + " cannot be opened");
        bool reported = false;
        for (const auto& call : recorder->calls())
            reported = reported || call.text == "Logging disabled, FIFO " + tried +
                                                    " cannot be opened with open()!";
        EXPECT_TRUE(reported) << tried;
        if (c.linked) {
            EXPECT_LE(::read(watch, events, sizeof events), 0)
                << "the target of " << c.path << " was opened";
        }
    }
    ::close(watch);
    EXPECT_EQ(std::filesystem::file_size(file), 1u) << "the planted file received a record";
    EXPECT_EQ(drain(), "") << "the FIFO behind a link received a record";
    qel::base::log::LogBag::setIMessageLogger(boost::shared_ptr<qel::base::log::IMessageLogger>());
}

// Without a FIFO every record is dropped and counted; an announcement says it was not written.
TEST_F(DltDaemonLoggerTest, NoFifoWithoutTheRegisterBit) {
    state::setOutputMask(0x800);
    DltDaemonLogger logger(m_Fifo, "", "");
    EXPECT_FALSE(logger.isOpen());
    text(logger, "dropped");
    EXPECT_FALSE(logger.LogContext(m_Anchor, 0xD0F, "", 1, m_Tender));
    EXPECT_EQ(drain(), "");
    EXPECT_EQ(logger.lostMessages(), 2u);
    EXPECT_EQ(logger.lastWriteError(), EBADF);
}

// A stopped daemon must not take the application down with SIGPIPE, and the logger tells a
// vanished reader from a full FIFO.
TEST_F(DltDaemonLoggerTest, VanishedReaderLosesRecordsWithoutSignal) {
    DltDaemonLogger logger(m_Fifo, "", "");
    ASSERT_TRUE(logger.isOpen());
    text(logger, "delivered");
    EXPECT_EQ(logger.lastWriteError(), 0);
    closeReader();
    text(logger, "into the void");
    EXPECT_FALSE(logger.LogContext(m_Anchor, 0xD0F, "", 1, m_Tender));
    EXPECT_EQ(logger.lostMessages(), 2u);
    EXPECT_EQ(logger.lastWriteError(), EPIPE);
    sigset_t pending;
    sigemptyset(&pending);
    ASSERT_EQ(sigpending(&pending), 0);
    EXPECT_FALSE(sigismember(&pending, SIGPIPE));
    // The caller's signal mask is as it was.
    sigset_t mask;
    ASSERT_EQ(pthread_sigmask(SIG_SETMASK, nullptr, &mask), 0);
    EXPECT_FALSE(sigismember(&mask, SIGPIPE));
}

// An application that blocks SIGPIPE itself: a failed write must leave no SIGPIPE pending
// behind, which would kill it once it unblocks the signal; one that the application had pending
// before stays pending.
TEST_F(DltDaemonLoggerTest, ApplicationThatBlocksSigpipeKeepsItsOwnSignalsOnly) {
    for (const bool ownSignalPending : {false, true}) {
        const auto child = qel::test::runInChild([&] {
            sigset_t pipe;
            sigemptyset(&pipe);
            sigaddset(&pipe, SIGPIPE);
            pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
            if (ownSignalPending)
                ::raise(SIGPIPE);
            // A FIFO of the child's own: the test process keeps reading the other one.
            const std::string fifo = m_Dir.file("child");
            ::mkfifo(fifo.c_str(), 0600);
            const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            DltDaemonLogger logger(fifo, "", "");
            if (reader < 0 || !logger.isOpen())
                return 3;
            ::close(reader);
            text(logger, "reader gone");
            if (logger.lastWriteError() != EPIPE)
                return 4;
            sigset_t pending;
            sigemptyset(&pending);
            sigpending(&pending);
            if (sigismember(&pending, SIGPIPE) != (ownSignalPending ? 1 : 0))
                return 5;
            pthread_sigmask(SIG_UNBLOCK, &pipe, nullptr);
            return 0;
        });
        if (ownSignalPending) {
            EXPECT_EQ(child.signal, SIGPIPE) << "the application's own SIGPIPE was taken away";
        } else {
            EXPECT_EQ(child.signal, 0) << "killed by a SIGPIPE the logger left pending";
            EXPECT_EQ(child.status, 0);
        }
    }
}

// A full FIFO takes no part of a message: what arrives is whole, the rest is counted as lost.
TEST_F(DltDaemonLoggerTest, FullFifoLosesWholeMessagesAndCountsThem) {
    ASSERT_GE(::fcntl(m_Reader, F_SETPIPE_SZ, 4096), 4096);
    DltDaemonLogger logger(m_Fifo, "", "");
    const int logged = 20;
    for (int i = 0; i < logged; ++i)
        text(logger, std::string(1000, static_cast<char>('a' + i)));
    EXPECT_EQ(logger.lastWriteError(), EAGAIN);
    auto msgs = messages();
    EXPECT_GT(logger.lostMessages(), 0u);
    EXPECT_EQ(msgs.size() + logger.lostMessages(), static_cast<size_t>(logged));
    for (size_t i = 0; i < msgs.size(); ++i)
        EXPECT_EQ(msgs[i].text(), std::string(1000, static_cast<char>('a' + i)));
    // Drained, the FIFO takes messages again.
    text(logger, "after");
    EXPECT_EQ(logger.lastWriteError(), 0);
    msgs = messages();
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(msgs[0].text(), "after");
}

// No write may exceed PIPE_BUF: writers share the FIFO and only such writes are atomic. Binary
// records beyond it (a protobuf record replayed from the startup logger is one) are split into
// fragments the way protobuf records are.
TEST_F(DltDaemonLoggerTest, NoWriteExceedsPipeBuf) {
    DltDaemonLogger logger(m_Fifo, "", "");
    const std::string big(PIPE_BUF + 10, 'b');
    logger.LogMessage(m_Anchor, 7u, big, EMessageLogInfo::DEBUG, 1, m_Tender);
    text(logger, std::string(1023, 't'), "note");
    logger.LogMessage(m_Anchor, 8u, big.substr(0, 3000), EMessageLogInfo::DEBUG, 1, m_Tender);
    std::vector<size_t> sizes;
    auto msgs = messages(&sizes);
    ASSERT_GE(msgs.size(), 4u);
    std::string joined;
    size_t fragments = 0;
    DltTender tender;
    for (; fragments < msgs.size() && msgs[fragments].noar == 5 &&
           msgs[fragments].args[1].asInt() == 7;
         ++fragments) {
        ASSERT_TRUE(tender.ParseFromString(msgs[fragments].args[4].bytes));
        EXPECT_EQ(tender.fragment_index(), fragments);
        EXPECT_EQ(tender.process_id(), 1u);
        joined += msgs[fragments].args[2].bytes;
    }
    // Fragments of the size protobuf records get with the container size in force.
    EXPECT_EQ(fragments, (big.size() + 923) / 924);
    EXPECT_EQ(tender.fragment_count(), fragments);
    EXPECT_TRUE(joined == big);
    ASSERT_EQ(msgs.size(), fragments + 2);
    EXPECT_EQ(msgs[fragments].text(), std::string(1023, 't'));
    EXPECT_EQ(msgs[fragments + 1].args[1].asInt(), 8);
    for (size_t size : sizes)
        EXPECT_LE(size, static_cast<size_t>(PIPE_BUF));

    // A protobuf record far above PIPE_BUF arrives in fragments that each fit.
    NPerfLog::StringLookup lookup;
    std::mt19937 random(5);
    std::string name(20000, ' ');
    for (char& ch : name)
        ch = static_cast<char>(random());  // incompressible
    lookup.set_name(name);
    const std::string serialized = lookup.SerializeAsString();
    logger.LogMessage(m_Anchor, EMessageLogInfo::DEBUG, lookup, m_Tender);
    sizes.clear();
    msgs = messages(&sizes);
    ASSERT_GT(msgs.size(), 1u);
    joined.clear();
    for (size_t i = 0; i < msgs.size(); ++i) {
        EXPECT_LE(sizes[i], static_cast<size_t>(PIPE_BUF)) << "fragment " << i;
        ASSERT_EQ(msgs[i].noar, 5);
        DltTender tender;
        ASSERT_TRUE(tender.ParseFromString(msgs[i].args[4].bytes));
        EXPECT_EQ(tender.fragment_count(), msgs.size());
        EXPECT_EQ(tender.fragment_index(), i);
        EXPECT_FALSE(tender.has_compression());
        joined += msgs[i].args[2].bytes;
    }
    EXPECT_EQ(joined, serialized);
    EXPECT_EQ(logger.lostMessages(), 0u);
}

// Records too big for one write: a text is cut to what fits, at a character boundary and marked
// as the printf forms mark their cut; what cannot be cut or split is counted, and an
// announcement that was not written says so, so that the context tries again.
TEST_F(DltDaemonLoggerTest, RecordsTooBigForOneWriteAreCutOrCounted) {
    DltDaemonLogger logger(m_Fifo, "", "");
    std::string text4100 = "x";
    while (text4100.size() < 4100)
        text4100 += "\xe2\x82\xac";  // three bytes each
    text(logger, text4100);
    std::vector<size_t> sizes;
    auto msgs = messages(&sizes);
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_LE(sizes[0], static_cast<size_t>(PIPE_BUF));
    const std::string shown = msgs[0].text();
    const std::string marker = "...size error:" + std::to_string(text4100.size());
    ASSERT_GT(shown.size(), marker.size());
    EXPECT_EQ(shown.substr(shown.size() - marker.size()), marker);
    const std::string kept = shown.substr(0, shown.size() - marker.size());
    EXPECT_EQ(kept, text4100.substr(0, kept.size()));
    EXPECT_EQ(kept.size() % 3, 1u) << "a character was split";
    EXPECT_GT(sizes[0], static_cast<size_t>(PIPE_BUF) - 4) << "the cut keeps what fits";
    EXPECT_EQ(logger.lostMessages(), 0u);

    auto longName = boost::make_shared<Anchor>(std::string(5000, 'n'), "LONG");
    EXPECT_FALSE(logger.LogContext(longName, 0xD0F, "", 1, m_Tender));
    DltTender fragment = m_Tender;
    fragment.set_fragment_count(2);
    fragment.set_fragment_index(1);
    logger.LogMessage(m_Anchor, 9u, std::string(5000, 'f'), EMessageLogInfo::DEBUG, 1, fragment);
    EXPECT_EQ(drain(), "");
    EXPECT_EQ(logger.lostMessages(), 2u);
    EXPECT_EQ(logger.lastWriteError(), EMSGSIZE);
    // The counter skips what was lost, so that readers see the gap.
    text(logger, "next");
    msgs = messages();
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(msgs[0].mcnt, 3);
}

// A /tmp and a /var/tmp of the calling process's own (a child's, see runInChild): fresh and
// empty, seen by nobody else. False when the process may not have a mount namespace.
bool privateTmpDirectories() {
    if (::unshare(CLONE_NEWNS) != 0) {
        // Without CAP_SYS_ADMIN: a user namespace in which the user is the same.
        const uid_t uid = ::getuid();
        const gid_t gid = ::getgid();
        if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
            return false;
        std::ofstream("/proc/self/setgroups") << "deny";
        std::ofstream("/proc/self/uid_map") << uid << " " << uid << " 1";
        std::ofstream("/proc/self/gid_map") << gid << " " << gid << " 1";
    }
    return ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
           ::mount("tmpfs", "/tmp", "tmpfs", 0, "size=1m") == 0 &&
           ::mount("tmpfs", "/var/tmp", "tmpfs", 0, "size=1m") == 0;
}

constexpr int kSkipped = 77;

// Without DLT_PIPE_DIR and a path, the FIFO is /var/tmp/dlt, or else /tmp/dlt where Debian's
// dlt-daemon and libdlt have it; a logger that finds neither names both and why.
TEST_F(DltDaemonLoggerTest, DefaultFifoIsVarTmpThenTmp) {
    const auto result = qel::test::runInChild([&] {
        if (!privateTmpDirectories())
            return kSkipped;
        const std::string varTmp = "/var/tmp/dlt", tmp = "/tmp/dlt";
        const struct {
            const char* what;
            bool varTmpFifo, varTmpReader, tmpFifo, tmpReader;
            std::string opens;  // empty: none
            std::string failure;
        } cases[] = {
            {"neither exists", false, false, false, false, "",
             "FIFO /var/tmp/dlt (does not exist) or /tmp/dlt (does not exist) cannot be opened"},
            {"only /tmp/dlt", false, false, true, true, tmp, ""},
            {"both, /var/tmp/dlt first", true, true, true, true, varTmp, ""},
            {"/var/tmp/dlt without reader", true, false, true, true, tmp, ""},
            {"no reader at either", true, false, true, false, "",
             "FIFO /var/tmp/dlt (has no reader) or /tmp/dlt (has no reader) cannot be opened"},
        };
        for (const auto& c : cases) {
            ::unlink(varTmp.c_str());
            ::unlink(tmp.c_str());
            int readers[2] = {-1, -1};
            const bool fifo[2] = {c.varTmpFifo, c.tmpFifo};
            const bool reader[2] = {c.varTmpReader, c.tmpReader};
            const std::string* paths[2] = {&varTmp, &tmp};
            for (int i = 0; i < 2; ++i) {
                if (fifo[i] && ::mkfifo(paths[i]->c_str(), 0600) != 0)
                    return 2;
                if (reader[i])
                    readers[i] = ::open(paths[i]->c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            }
            {
                DltDaemonLogger logger(" ", "", "");
                EXPECT_EQ(logger.isOpen(), !c.opens.empty()) << c.what;
                EXPECT_EQ(logger.openFailure(), c.failure) << c.what;
                if (!c.opens.empty()) {
                    EXPECT_EQ(logger.pipePath(), c.opens) << c.what;
                }
                text(logger, c.what);
            }
            for (int i = 0; i < 2; ++i) {
                if (readers[i] == -1)
                    continue;
                char buf[4096];
                const ssize_t n = ::read(readers[i], buf, sizeof buf);
                const bool expected = *paths[i] == c.opens;
                EXPECT_EQ(n > 0, expected) << c.what << ": " << *paths[i];
                ::close(readers[i]);
            }
        }
        return 0;
    });
    if (result.status == kSkipped)
        GTEST_SKIP() << "no mount namespace of its own for the child";
    EXPECT_EQ(result.status, 0) << result.out << result.err;
}

// A daemon that stops closes and removes its FIFO; started again it makes a new one under the
// same name. The records in between are lost and counted, the ones after arrive.
TEST_F(DltDaemonLoggerTest, RestartedReaderGetsTheRecordsAgain) {
    DltDaemonLogger logger(m_Fifo, "", "");
    ASSERT_TRUE(logger.isOpen());
    text(logger, "before");
    ASSERT_EQ(messages().size(), 1u);

    closeReader();
    ASSERT_EQ(::unlink(m_Fifo.c_str()), 0);
    text(logger, "while away");
    EXPECT_EQ(logger.lastWriteError(), EPIPE);
    EXPECT_FALSE(logger.isOpen());

    ASSERT_EQ(::mkfifo(m_Fifo.c_str(), 0600), 0);
    m_Reader = ::open(m_Fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_NE(m_Reader, -1);
    int logged = 0;
    std::vector<dlt::Message> arrived;
    EXPECT_TRUE(qel::test::eventually([&] {
        text(logger, "again " + std::to_string(logged++));
        const auto part = messages();
        arrived.insert(arrived.end(), part.begin(), part.end());
        return !arrived.empty();
    })) << "nothing arrived after the reader came back";
    ASSERT_FALSE(arrived.empty());
    EXPECT_TRUE(logger.isOpen());
    // Everything from the first record that found the new FIFO on arrived, in order; everything
    // before it is counted.
    const int first = std::stoi(arrived[0].text().substr(std::string("again ").size()));
    for (size_t i = 0; i < arrived.size(); ++i)
        EXPECT_EQ(arrived[i].text(), "again " + std::to_string(first + static_cast<int>(i)));
    EXPECT_EQ(static_cast<int>(arrived.size()), logged - first);
    EXPECT_EQ(logger.lostMessages(), static_cast<unsigned int>(1 + first));
    EXPECT_EQ(arrived[0].mcnt, (2 + first) % 256) << "the lost records' counters are skipped";
}

// While the FIFO cannot be opened, records look for it at most once a second: a path that is
// not a FIFO is opened (and refused) each time, which shows as an open event on it.
TEST_F(DltDaemonLoggerTest, MissingFifoIsLookedForAtMostOnceASecond) {
    DltDaemonLogger logger(m_Fifo, "", "");
    ASSERT_TRUE(logger.isOpen());
    closeReader();
    ASSERT_EQ(::unlink(m_Fifo.c_str()), 0);
    std::ofstream(m_Fifo).put('x');
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, m_Fifo.c_str(), IN_OPEN), 0);

    using Clock = std::chrono::steady_clock;
    // For each open: the clock before and after the record during which it happened.
    std::vector<std::pair<Clock::time_point, Clock::time_point>> opens;
    unsigned int logged = 0;
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while (opens.size() < 3 && Clock::now() < deadline) {
        const auto before = Clock::now();
        text(logger, "nobody reads this");
        ++logged;
        const auto after = Clock::now();
        char events[4096];
        ssize_t n;
        while ((n = ::read(watch, events, sizeof events)) > 0) {
            for (ssize_t at = 0; at < n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(events + at);
                if (event->mask & IN_OPEN)
                    opens.emplace_back(before, after);
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ::close(watch);
    ASSERT_EQ(opens.size(), 3u) << "the path was not looked at again";
    // The longest the time between two looks can have been is still a second.
    for (size_t i = 1; i < opens.size(); ++i)
        EXPECT_GE(opens[i].second - opens[i - 1].first, std::chrono::milliseconds(990));
    EXPECT_EQ(logger.lostMessages(), logged);
    EXPECT_EQ(std::filesystem::file_size(m_Fifo), 1u) << "the file received a record";
}

// Threads write into the FIFO while the process forks: each child writes its own record at once
// (the logger's mutex is free in the child), and it arrives.
TEST_F(DltDaemonLoggerTest, ForkedChildrenOfWritingThreadsWriteTheirRecords) {
    const auto result = qel::test::runInChild([&] {
        DltDaemonLogger logger(m_Fifo, "", "");
        if (!logger.isOpen())
            return 2;
        std::mutex bytesMutex;
        std::string bytes;
        std::atomic<bool> stop{false};
        std::thread reader([&] {
            char buf[65536];
            while (!stop.load()) {
                pollfd p{m_Reader, POLLIN, 0};
                ::poll(&p, 1, 10);
                ssize_t n;
                while ((n = ::read(m_Reader, buf, sizeof buf)) > 0) {
                    std::lock_guard<std::mutex> lock(bytesMutex);
                    bytes.append(buf, static_cast<size_t>(n));
                }
            }
        });
        constexpr int kChildren = 20;
        const qel::test::ForkOutcome outcome = qel::test::forkWhileThreadsLog(
            4, [&](int) { text(logger, "tick"); }, kChildren,
            [&](int i) {
                // A full FIFO loses the record; the child waits for room as qel-log does.
                for (int attempt = 0; attempt < 5000; ++attempt) {
                    const unsigned int lost = logger.lostMessages();
                    text(logger, "child " + std::to_string(i));
                    if (logger.lostMessages() == lost)
                        return 0;
                    if (logger.lastWriteError() != EAGAIN)
                        return 4;
                    ::usleep(1000);
                }
                return 5;
            });
        stop.store(true);
        reader.join();
        bytes += drain();
        EXPECT_EQ(outcome.finished, kChildren)
            << outcome.first << " (hung " << outcome.hung << ", failed " << outcome.failed << ")";
        bool complete = false;
        const auto msgs = dlt::splitUserWrites(bytes, &complete);
        EXPECT_TRUE(complete);
        for (int i = 0; i < outcome.finished; ++i) {
            const std::string wanted = "child " + std::to_string(i);
            EXPECT_TRUE(std::any_of(msgs.begin(), msgs.end(),
                                    [&](const dlt::Message& m) { return m.text() == wanted; }))
                << wanted << " did not arrive";
        }
        return 0;
    });
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_EQ(result.signal, 0);
}

}  // namespace
