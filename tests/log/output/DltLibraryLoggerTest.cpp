// The "genivi" output's records as libdlt builds them. libdlt runs in its file mode here (each
// message is written at once, with a storage header, into a file of the test's own), so every
// argument libdlt sends can be checked without a daemon. libdlt keeps process-wide state: this
// program initialises it once and every test reads what its own calls appended to the file.
// Tests that need a libdlt set up otherwise (its environment, its file) run this program again
// with QEL_LIBDLT_CASE naming the case and QEL_LIBDLT_FILE libdlt's file.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <dlt/dlt.h>
#include <boost/make_shared.hpp>

#include <qel/base/log/DltLibraryLogger.h>
#include <qel/base/log/PerfLog.pb.h>
#include <qel/base/log/ProcessState.h>

#include "log/dlt/Encoding.h"
#include "strings/Lookup2.h"
#include "support/ChildProcess.h"
#include "support/DltMessages.h"
#include "support/ProtobufPayloads.h"
#include "support/TempDir.h"

namespace {

using qel::base::log::Anchor;
using qel::base::log::DltLibraryLogger;
using qel::base::log::DltTender;
using qel::base::log::EMessageLogInfo;
using qel::test::IncompleteMessage;
using qel::test::randomBytes;
namespace state = qel::base::log::state;
namespace dlt = qel::test::dlt;

const char* const APP = "LIBT";

int runOwnCase();

class LibdltFile : public ::testing::Environment {
public:
    void SetUp() override {
        m_Dir = std::make_unique<qel::test::TempDir>("qel-libdlt");
        const char* given = ::getenv("QEL_LIBDLT_FILE");
        s_Path = given ? given : m_Dir->file("libdlt.dlt");
        ASSERT_EQ(DLT_RETURN_OK, dlt_init_file(s_Path.c_str()));
        // File mode refuses every message until a maximum size is set.
        ASSERT_EQ(DLT_RETURN_OK, dlt_set_filesize_max(1U << 30));
        if (::getenv("QEL_LIBDLT_CASE")) {
            fflush(stdout);
            ::exit(runOwnCase());
        }
    }
    static std::string s_Path;

private:
    std::unique_ptr<qel::test::TempDir> m_Dir;
};
std::string LibdltFile::s_Path;

const auto* const g_Environment = ::testing::AddGlobalTestEnvironment(new LibdltFile);

class DltLibraryLoggerRecords : public ::testing::Test {
protected:
    void SetUp() override {
        state::setOutputMask(0xD0F);
        state::setExternalDltConfiguration(false);
        m_Start = qel::test::readFile(LibdltFile::s_Path).size();
        m_Logger = std::make_unique<DltLibraryLogger>(APP, "library logger test");
        ASSERT_TRUE(m_Logger->isRegistered());
        m_Tender.set_process_id(4711);
        m_Tender.set_thread_id(42);
    }
    void TearDown() override { state::storeLogContainerMaxSize(1024); }

    // A registered anchor with a fresh id.
    boost::shared_ptr<Anchor> anchor(int logLevel = DLT_LOG_VERBOSE) {
        static int counter = 0;
        const std::string id = "U" + std::to_string(++counter);
        auto a = boost::make_shared<Anchor>("test::Library::" + id, id);
        m_Logger->RegisterContext(a, logLevel, 1);
        return a;
    }

    // What this test's calls appended, split into messages; every byte must belong to one.
    std::vector<dlt::Message> appended() {
        bool complete = false;
        auto messages =
            dlt::splitStored(qel::test::readFile(LibdltFile::s_Path).substr(m_Start), &complete);
        EXPECT_TRUE(complete);
        for (const auto& m : messages) {
            EXPECT_EQ(m.apid, APP);
            EXPECT_TRUE(m.argsDecoded);
        }
        return messages;
    }

    static DltTender tenderOf(const dlt::Message& m) {
        DltTender t;
        const size_t n = m.args.size();
        EXPECT_GE(n, 2u);
        if (n >= 2) {
            EXPECT_EQ(static_cast<uint32_t>(m.args[n - 2].asInt()),
                      qel::base::log::dlt::tenderTypeId());
            EXPECT_TRUE(m.args[n - 1].isRaw());
            EXPECT_TRUE(t.ParseFromString(m.args[n - 1].bytes));
        }
        return t;
    }

    // The payload bytes of a binary record (tag, message id, raw, tender pair).
    static std::string binaryPayload(const dlt::Message& m, uint32_t messageId) {
        EXPECT_EQ(5u, m.args.size());
        if (m.args.size() != 5)
            return std::string();
        EXPECT_EQ(qel::base::log::dlt::BINARY_MESSAGE_TAG, m.args[0].asInt());
        EXPECT_EQ(messageId, static_cast<uint32_t>(m.args[1].asInt()));
        EXPECT_TRUE(m.args[2].isRaw());
        return m.args[2].bytes;
    }

    size_t m_Start = 0;
    std::unique_ptr<DltLibraryLogger> m_Logger;
    DltTender m_Tender;
};

// Texts at every level, with and without a note: the strings carry the terminating zero libdlt
// adds, the tender pair comes last, and the message keeps the timestamp of the call.
TEST_F(DltLibraryLoggerRecords, TextsCarryNoteTenderAndTheTimestampOfTheirCall) {
    auto a = anchor();
    const struct {
        EMessageLogInfo level;
        const char* note;
    } cases[] = {{EMessageLogInfo::FATAL, ""},     {EMessageLogInfo::ERROR, "limited"},
                 {EMessageLogInfo::WARN, ""},      {EMessageLogInfo::INFO, ""},
                 {EMessageLogInfo::DEBUG, "note"}, {EMessageLogInfo::VERBOSE, ""}};
    unsigned int timestamp = 123400;
    for (const auto& c : cases)
        m_Logger->LogMessage(a, "text " + std::to_string(static_cast<int>(c.level)), c.note,
                             c.level, timestamp++, m_Tender);
    const auto msgs = appended();
    ASSERT_EQ(msgs.size(), 6u);
    for (size_t i = 0; i < msgs.size(); ++i) {
        const auto& m = msgs[i];
        const bool withNote = *cases[i].note != 0;
        EXPECT_EQ(m.ctid, a->m_Id);
        EXPECT_EQ(m.level(), static_cast<int>(cases[i].level));
        EXPECT_EQ(m.timestamp, 123400 + i);
        ASSERT_EQ(m.args.size(), withNote ? 4u : 3u);
        EXPECT_EQ(m.args[0].bytes, "text " + std::to_string(static_cast<int>(cases[i].level)) +
                                       std::string(1, '\0'));
        if (withNote) {
            EXPECT_EQ(m.args[1].bytes, cases[i].note + std::string(1, '\0'));
        }
        const DltTender t = tenderOf(m);
        EXPECT_EQ(t.process_id(), 4711u);
        EXPECT_EQ(t.thread_id(), 42u);
    }
    EXPECT_EQ(m_Logger->lostMessages(), 0u);
}

// A text longer than one libdlt message is cut at a character boundary and marked with its
// length, and the tender still follows (libdlt itself would cut the text and drop the tender).
TEST_F(DltLibraryLoggerRecords, LongTextIsCutWithItsLengthAndKeepsTheTender) {
    auto a = anchor();
    std::string text;
    while (text.size() < 3000)
        text += "\xC3\xA4";  // a two-byte character
    m_Logger->LogMessage(a, text, "", EMessageLogInfo::WARN, 1, m_Tender);
    const auto msgs = appended();
    ASSERT_EQ(msgs.size(), 1u);
    ASSERT_EQ(msgs[0].args.size(), 3u);
    const std::string& sent = msgs[0].args[0].bytes;
    const std::string marker = "...size error:3000";
    ASSERT_GT(sent.size(), marker.size() + 1);
    EXPECT_EQ(sent.substr(sent.size() - marker.size() - 1), marker + std::string(1, '\0'));
    const std::string kept = sent.substr(0, sent.size() - marker.size() - 1);
    EXPECT_EQ(kept.size() % 2, 0u) << "cut inside a character";
    EXPECT_EQ(kept, text.substr(0, kept.size()));
    EXPECT_EQ(tenderOf(msgs[0]).process_id(), 4711u);
}

// Anchors with one id share one library context; the second one receives the first one's.
// An anchor that never registered (a copy the startup logger replays) registers its id on its
// first record instead of losing it, and finds a context registered under that id.
TEST_F(DltLibraryLoggerRecords, AnchorsOfOneIdShareOneLibraryContext) {
    auto first = anchor();
    auto second = boost::make_shared<Anchor>("test::Library::Other", first->m_Id);
    m_Logger->RegisterContext(second, DLT_LOG_VERBOSE, 1);
    ASSERT_TRUE(first->m_DltContext);
    EXPECT_EQ(first->m_DltContext, second->m_DltContext);
    auto other = anchor();
    EXPECT_NE(first->m_DltContext, other->m_DltContext);

    auto copyOfFirst = boost::make_shared<Anchor>(first->m_Name, first->m_Id);
    auto neverRegistered = boost::make_shared<Anchor>("test::Library::Late", "LATE");
    m_Logger->LogMessage(copyOfFirst, "copy", "", EMessageLogInfo::INFO, 1, m_Tender);
    m_Logger->LogMessage(neverRegistered, "late", "", EMessageLogInfo::VERBOSE, 2, m_Tender);
    EXPECT_EQ(copyOfFirst->m_DltContext, first->m_DltContext);
    EXPECT_TRUE(neverRegistered->m_DltContext);
    const auto msgs = appended();
    ASSERT_EQ(msgs.size(), 2u);
    EXPECT_EQ(msgs[0].ctid, first->m_Id);
    EXPECT_EQ(msgs[1].ctid, "LATE");
    EXPECT_EQ(msgs[1].text(), std::string("late") + '\0');
    EXPECT_EQ(m_Logger->lostMessages(), 0u);
}

// Announcements go to the context "CTXT" at INFO: name, id, the mask as unsigned 16 bits, the
// definition, the tender.
TEST_F(DltLibraryLoggerRecords, AnnouncementsGoToTheTranslationContext) {
    auto a = anchor();
    EXPECT_TRUE(m_Logger->LogContext(a, 0xD0F, "test::.*", 77, m_Tender));
    EXPECT_TRUE(m_Logger->LogContext(a, 0x1F, "", 78, m_Tender));
    const auto msgs = appended();
    ASSERT_EQ(msgs.size(), 2u);
    for (const auto& m : msgs) {
        EXPECT_EQ(m.ctid, "CTXT");
        EXPECT_EQ(m.level(), 4);
        ASSERT_EQ(m.args.size(), 6u);
        EXPECT_EQ(m.args[0].bytes, a->m_Name + '\0');
        EXPECT_EQ(m.args[1].bytes, a->m_Id + '\0');
        EXPECT_EQ(m.args[2].typeInfo, 0x42u);  // unsigned, 16 bits
        EXPECT_EQ(tenderOf(m).thread_id(), 42u);
    }
    EXPECT_EQ(msgs[0].args[2].asInt(), 0xD0F);
    EXPECT_EQ(msgs[0].args[3].bytes, std::string("test::.*") + '\0');
    EXPECT_EQ(msgs[0].timestamp, 77u);
    EXPECT_EQ(msgs[1].args[2].asInt(), 0x1F);
    EXPECT_EQ(msgs[1].args[3].bytes, std::string(1, '\0'));
}

// Protobuf records: serialized, compressed when that pays, split into fragments that fit both
// the container size and libdlt's message buffer; every fragment carries its fields.
TEST_F(DltLibraryLoggerRecords, ProtobufRecordsAreFragmentsThatFitLibdlt) {
    const uint32_t lookupId = qel::base::strings::hash("NPerfLog.StringLookup", 0);
    const struct {
        const char* what;
        unsigned short containerSize;
        std::string name;
        size_t fragments;
        bool compressed;
    } cases[] = {
        {"empty", 1024, "", 1, false},
        {"incompressible, two container fragments", 1024, randomBytes(1845, 7), 2, false},
        {"compressible, one record", 1024, std::string(3000, 'a'), 1, true},
        {"container larger than libdlt's buffer", 4096, randomBytes(3000, 9), 3, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        m_Start = qel::test::readFile(LibdltFile::s_Path).size();
        state::storeLogContainerMaxSize(c.containerSize);
        NPerfLog::StringLookup message;
        if (!c.name.empty())
            message.set_name(c.name);
        m_Logger->LogMessage(anchor(), EMessageLogInfo::DEBUG, message, m_Tender);
        const auto msgs = appended();
        ASSERT_EQ(msgs.size(), c.fragments);
        std::string joined;
        uint32_t fragmentId = 0;
        for (size_t i = 0; i < msgs.size(); ++i) {
            EXPECT_EQ(msgs[i].level(), 5);
            joined += binaryPayload(msgs[i], lookupId);
            const DltTender t = tenderOf(msgs[i]);
            EXPECT_EQ(t.process_id(), 4711u);
            EXPECT_EQ(t.has_compression(), c.compressed);
            if (c.fragments == 1) {
                EXPECT_FALSE(t.has_fragment_count());
                continue;
            }
            EXPECT_EQ(t.fragment_count(), c.fragments);
            EXPECT_EQ(t.fragment_index(), i);
            if (i == 0)
                fragmentId = t.fragment_id();
            EXPECT_EQ(t.fragment_id(), fragmentId);
        }
        if (c.compressed) {
            EXPECT_LT(joined.size(), message.ByteSizeLong());
        } else {
            EXPECT_EQ(joined, message.SerializeAsString());
        }
        if (c.containerSize == 1024 && c.fragments == 2) {
            EXPECT_EQ(binaryPayload(msgs[0], lookupId).size(), 924u);
        }
    }
    EXPECT_EQ(m_Logger->lostMessages(), 0u);
}

// A message missing required fields cannot be parsed by its reader: a WARN text (ERROR for an
// ERROR record) names it instead.
TEST_F(DltLibraryLoggerRecords, IncompleteMessageBecomesAText) {
    auto a = anchor();
    m_Logger->LogMessage(a, EMessageLogInfo::DEBUG, IncompleteMessage(), m_Tender);
    m_Logger->LogMessage(a, EMessageLogInfo::ERROR, IncompleteMessage(), m_Tender);
    const auto msgs = appended();
    ASSERT_EQ(msgs.size(), 2u);
    EXPECT_EQ(msgs[0].level(), 3);
    EXPECT_EQ(msgs[1].level(), 2);
    EXPECT_EQ(msgs[0].text(),
              std::string("Can't serialize message of type \"test.Incomplete\" because it is "
                          "missing required fields") +
                  '\0');
}

// Binary records (the startup logger's protobuf records) are sent like protobuf records, with
// the timestamp of their call; one too large that is a fragment already cannot be split again
// and is counted.
TEST_F(DltLibraryLoggerRecords, BinaryRecordsAreSentAsProtobufRecords) {
    auto a = anchor();
    const std::string small =
        "\x0a\x03"
        "abc";
    const std::string large = randomBytes(2000, 3);
    m_Logger->LogMessage(a, 99u, small, EMessageLogInfo::INFO, 5000, m_Tender);
    m_Logger->LogMessage(a, 99u, large, EMessageLogInfo::INFO, 5001, m_Tender);
    DltTender fragment(m_Tender);
    fragment.set_fragment_count(2);
    fragment.set_fragment_index(0);
    m_Logger->LogMessage(a, 99u, large, EMessageLogInfo::INFO, 5002, fragment);
    const auto msgs = appended();
    ASSERT_EQ(msgs.size(), 4u);
    EXPECT_EQ(binaryPayload(msgs[0], 99), small);
    EXPECT_EQ(msgs[0].timestamp, 5000u);
    EXPECT_FALSE(tenderOf(msgs[0]).has_fragment_count());
    EXPECT_EQ(binaryPayload(msgs[1], 99) + binaryPayload(msgs[2], 99) + binaryPayload(msgs[3], 99),
              large);
    for (size_t i = 1; i < 4; ++i) {
        EXPECT_EQ(msgs[i].timestamp, 5001u);
        EXPECT_EQ(tenderOf(msgs[i]).fragment_count(), 3u);
        EXPECT_EQ(tenderOf(msgs[i]).fragment_index(), i - 1);
    }
    EXPECT_EQ(m_Logger->lostMessages(), 1u);
}

// A record reaches this logger only when its context's mask enables its level. Without external
// configuration that mask rules, so a record above the level libdlt was given for its id (the
// mask was raised since) registers the id again at its level instead of being refused. With
// external configuration libdlt's level rules (here its initial INFO, no daemon reporting one):
// what it filters is neither written nor counted as lost, and a protobuf record stops at its
// first fragment.
TEST_F(DltLibraryLoggerRecords, LevelsAboveTheRegisteredOneFollowTheSwitch) {
    const struct {
        bool external;
        std::vector<std::string> written;
    } cases[] = {
        {false, {"debug", "warn", "fragment", "fragment", "fragment", "binary"}},
        {true, {"warn"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.external ? "external" : "internal");
        state::setExternalDltConfiguration(c.external);
        m_Start = qel::test::readFile(LibdltFile::s_Path).size();
        auto a = anchor(DLT_LOG_WARN);
        m_Logger->LogMessage(a, "debug", "", EMessageLogInfo::DEBUG, 1, m_Tender);
        m_Logger->LogMessage(a, "warn", "", EMessageLogInfo::WARN, 2, m_Tender);
        NPerfLog::StringLookup message;
        message.set_name(randomBytes(2500, 5));
        m_Logger->LogMessage(a, EMessageLogInfo::VERBOSE, message, m_Tender);
        m_Logger->LogMessage(a, 7u, "\x0a\x01x", EMessageLogInfo::DEBUG, 3, m_Tender);
        std::vector<std::string> written;
        for (const auto& m : appended()) {
            if (m.args.size() == 5) {
                written.push_back(m.args[1].asInt() == 7 ? "binary" : "fragment");
            } else {
                written.push_back(m.text().substr(0, m.text().size() - 1));
            }
        }
        EXPECT_EQ(written, c.written);
        EXPECT_EQ(m_Logger->lostMessages(), 0u);
    }
}

// Without MASK_REGISTER in the output mask the application is not registered: no context is,
// announcements are refused and records are counted as lost.
TEST_F(DltLibraryLoggerRecords, WithoutRegisterBitNothingReachesLibdlt) {
    state::setOutputMask(0x00F);
    DltLibraryLogger silent("SLNT", "not registered");
    state::setOutputMask(0xD0F);
    EXPECT_FALSE(silent.isRegistered());
    auto a = boost::make_shared<Anchor>("test::Library::Silent", "SLN1");
    silent.RegisterContext(a, DLT_LOG_VERBOSE, 1);
    EXPECT_FALSE(a->m_DltContext);
    EXPECT_FALSE(silent.LogContext(a, 0xD0F, "", 1, m_Tender));
    silent.LogMessage(a, "dropped", "", EMessageLogInfo::ERROR, 1, m_Tender);
    silent.LogMessage(a, EMessageLogInfo::ERROR, NPerfLog::StringLookup(), m_Tender);
    silent.LogMessage(a, 1u, "x", EMessageLogInfo::ERROR, 1, m_Tender);
    EXPECT_TRUE(appended().empty());
    EXPECT_EQ(silent.lostMessages(), 3u);
    EXPECT_TRUE(silent.flush(0));
}

// Threads logging texts, protobuf records and announcements at once, each through a context of
// its own that registers on its first record: every message arrives whole, and each thread's
// records in their order.
TEST_F(DltLibraryLoggerRecords, ConcurrentRecordsArriveWholeAndInOrder) {
    constexpr int kThreads = 4, kRecords = 300;
    std::vector<boost::shared_ptr<Anchor>> anchors;
    for (int t = 0; t < kThreads; ++t)
        anchors.push_back(boost::make_shared<Anchor>("test::Library::Thread" + std::to_string(t),
                                                     "TH" + std::to_string(t) + "x"));
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            NPerfLog::StringLookup message;
            message.set_name(randomBytes(1500, static_cast<unsigned int>(t)));
            for (int i = 0; i < kRecords; ++i) {
                m_Logger->LogMessage(anchors[t], "record " + std::to_string(i), "",
                                     EMessageLogInfo::INFO, static_cast<unsigned int>(i), m_Tender);
                if (i % 50 == 0) {
                    m_Logger->LogMessage(anchors[t], EMessageLogInfo::INFO, message, m_Tender);
                    m_Logger->LogContext(anchors[t], 0xD0F, "", 1, m_Tender);
                }
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    std::vector<int> next(kThreads, 0);
    size_t fragments = 0, announcements = 0;
    for (const auto& m : appended()) {
        if (m.ctid == "CTXT") {
            ++announcements;
            continue;
        }
        ASSERT_EQ(m.ctid.substr(0, 2), "TH");
        const int t = m.ctid[2] - '0';
        ASSERT_GE(t, 0);
        ASSERT_LT(t, kThreads);
        if (m.args.size() == 5) {
            ++fragments;
            continue;
        }
        EXPECT_EQ(m.text(), "record " + std::to_string(next[t]++) + '\0');
    }
    for (int t = 0; t < kThreads; ++t)
        EXPECT_EQ(next[t], kRecords);
    EXPECT_EQ(fragments, static_cast<size_t>(kThreads * 6 * 2));
    EXPECT_EQ(announcements, static_cast<size_t>(kThreads * 6));
    EXPECT_EQ(m_Logger->lostMessages(), 0u);
}

// In file mode libdlt buffers nothing: a flush has nothing to wait for.
TEST_F(DltLibraryLoggerRecords, FlushWithNothingBufferedReturnsAtOnce) {
    m_Logger->LogMessage(anchor(), "x", "", EMessageLogInfo::INFO, 1, m_Tender);
    EXPECT_EQ(m_Logger->pendingBytes(), 0u);
    EXPECT_TRUE(m_Logger->flush(0));
}

// --- cases that need a libdlt of their own ------------------------------------------------

const char* const kCaseRecords = "records";
const char* const kCaseUnwritable = "unwritable";

std::string ownCase() {
    const char* name = ::getenv("QEL_LIBDLT_CASE");
    return name ? name : "";
}

NPerfLog::StringLookup largeLookup() {
    NPerfLog::StringLookup message;
    message.set_name(randomBytes(3000, 11));
    return message;
}

// Runs this program again as `name`, with libdlt writing `file` and `env` in its environment.
qel::test::ChildResult runCase(const std::string& name, const std::string& file,
                               std::map<std::string, std::optional<std::string>> env) {
    qel::test::ChildOptions options;
    options.env = std::move(env);
    options.env["QEL_LIBDLT_CASE"] = name;
    options.env["QEL_LIBDLT_FILE"] = file;
    return qel::test::runProgram({"/proc/self/exe"}, options);
}

// The body of a case, in the program run again: a text far longer than libdlt's buffer, a
// protobuf record of 3000 bytes, an announcement (refused in the unwritable case); then
// "lost N". Its exit status says whether everything else went as expected.
int runOwnCase() {
    const std::string name = ownCase();
    state::setOutputMask(0xD0F);
    state::storeLogContainerMaxSize(10024);
    DltLibraryLogger logger(APP, "library logger case");
    if (!logger.isRegistered())
        return 2;
    DltTender tender;
    tender.set_process_id(4711);
    auto a = boost::make_shared<Anchor>("test::Library::Case", "CASE");
    logger.RegisterContext(a, DLT_LOG_VERBOSE, 1);
    const size_t length = static_cast<size_t>(std::atoi(::getenv("QEL_LIBDLT_TEXT")));
    logger.LogMessage(a, std::string(length, 'x'), "", EMessageLogInfo::WARN, 1, tender);
    logger.LogMessage(a, EMessageLogInfo::DEBUG, largeLookup(), tender);
    const bool announced = logger.LogContext(a, 0xD0F, "test::.*", 2, tender);
    printf("lost %u\n", logger.lostMessages());
    fflush(stdout);
    return announced == (name == kCaseRecords) ? 0 : 3;
}

// libdlt composes each message in a buffer whose size DLT_LOG_MSG_BUF_LEN sets when libdlt
// initialises (1390 bytes without it, at most 65535): every record is composed within that size,
// so a long text arrives cut with its length marker and its tender, a protobuf record in
// fragments that each carry their payload, an announcement whole; nothing is lost.
TEST(DltLibraryLoggerOwnLibdlt, RecordsAreComposedWithinTheBufferLibdltUses) {
    const struct {
        std::optional<std::string> setting;
        size_t payload;  // what one message can carry
        size_t fragments;
    } cases[] = {
        {std::nullopt, 1390, 3},
        {std::string("500"), 500, 8},
        {std::string("4000"), 4000, 1},
        {std::string("65535"), 65535 - 26, 1},
    };
    const std::string serialized = largeLookup().SerializeAsString();
    const uint32_t lookupId = qel::base::strings::hash("NPerfLog.StringLookup", 0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.setting ? *c.setting : "unset");
        qel::test::TempDir dir("qel-libdlt-case");
        const std::string file = dir.file("libdlt.dlt");
        const size_t length = 2 * c.payload + 100;
        const auto run = runCase(
            kCaseRecords, file,
            {{"DLT_LOG_MSG_BUF_LEN", c.setting}, {"QEL_LIBDLT_TEXT", std::to_string(length)}});
        ASSERT_EQ(run.status, 0) << run.out << run.err;
        EXPECT_NE(run.out.find("lost 0\n"), std::string::npos) << run.out;
        bool complete = false;
        const auto messages = dlt::splitStored(qel::test::readFile(file), &complete);
        EXPECT_TRUE(complete);
        std::vector<const dlt::Message*> texts, fragments, announcements;
        for (const auto& m : messages) {
            EXPECT_TRUE(m.argsDecoded);
            EXPECT_LE(m.payload.size(), c.payload);
            if (m.ctid == "CTXT") {
                announcements.push_back(&m);
            } else if (m.args.size() == 5) {
                fragments.push_back(&m);
            } else {
                texts.push_back(&m);
            }
        }
        ASSERT_EQ(texts.size(), 1u);
        ASSERT_EQ(texts[0]->args.size(), 3u);
        const std::string marker = "...size error:" + std::to_string(length) + '\0';
        const std::string& text = texts[0]->args[0].bytes;
        ASSERT_GT(text.size(), marker.size());
        EXPECT_EQ(text.substr(text.size() - marker.size()), marker);
        EXPECT_EQ(text.substr(0, text.size() - marker.size()),
                  std::string(text.size() - marker.size(), 'x'));
        DltTender tender;
        EXPECT_TRUE(tender.ParseFromString(texts[0]->args[2].bytes));
        EXPECT_EQ(tender.process_id(), 4711u);

        ASSERT_EQ(fragments.size(), c.fragments);
        std::string joined;
        for (const auto* m : fragments) {
            EXPECT_EQ(static_cast<uint32_t>(m->args[1].asInt()), lookupId);
            joined += m->args[2].bytes;
        }
        EXPECT_EQ(joined, serialized);
        ASSERT_EQ(announcements.size(), 1u);
        EXPECT_EQ(announcements[0]->args.size(), 6u);
    }
}

// A record libdlt cannot write (its file mode on a full device) is counted as lost, and an
// announcement that it cannot write is not reported as made.
TEST(DltLibraryLoggerOwnLibdlt, RecordsLibdltCannotWriteAreCounted) {
    const auto run = runCase(kCaseUnwritable, "/dev/full", {{"QEL_LIBDLT_TEXT", "10"}});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("lost 2\n"), std::string::npos) << run.out;
}

}  // namespace
