// The bytes the daemon logger writes into its FIFO, read back from a FIFO the test makes itself.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>

#include <gtest/gtest.h>
#include <boost/make_shared.hpp>

#include <qel/base/log/DltDaemonLogger.h>
#include <qel/base/log/LogBag.h>
#include <qel/base/log/PerfLog.pb.h>
#include <qel/base/log/ProcessState.h>

#include "support/ChildProcess.h"
#include "support/DltMessages.h"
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
        {"blanks around the path are trimmed", " \t" + m_Fifo + "\r\n", nullptr, m_Fifo, true},
        {"empty path means /var/tmp/dlt", " \n", nullptr, "/var/tmp/dlt", false},
    };
    for (const auto& c : cases) {
        ScopedEnv env("DLT_PIPE_DIR", c.env ? std::optional<std::string>(c.env) : std::nullopt);
        DltDaemonLogger logger(c.given, "", "");
        EXPECT_EQ(logger.pipePath(), c.expected) << c.what;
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

TEST_F(DltDaemonLoggerTest, RefusesWhatIsNotAFifoAndSaysSo) {
    auto recorder = boost::make_shared<qel::test::RecordingMessageLogger>();
    qel::base::log::LogBag::setIMessageLogger(recorder);
    const std::string file = m_Dir.file("planted");
    const std::string link = m_Dir.file("link");
    std::ofstream(file).put('x');
    ASSERT_EQ(::symlink(file.c_str(), link.c_str()), 0);
    const std::string noReader = m_Dir.file("silent");
    ASSERT_EQ(::mkfifo(noReader.c_str(), 0600), 0);

    for (const std::string& path : {file, link, noReader, m_Dir.file("missing")}) {
        DltDaemonLogger logger(path, "", "");
        EXPECT_FALSE(logger.isOpen()) << path;
        text(logger, "secret");
        bool reported = false;
        for (const auto& call : recorder->calls())
            reported = reported || call.text == "Logging disabled, FIFO " + path +
                                                    " cannot be opened with open()!";
        EXPECT_TRUE(reported) << path;
    }
    EXPECT_EQ(std::filesystem::file_size(file), 1u) << "the planted file received a record";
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

}  // namespace
