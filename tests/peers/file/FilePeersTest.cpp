// A DLT file written by the file output, read back by Debian's dlt-convert and by libdlt's own
// parser, and split by the test itself: all three must find the same messages, and every field
// must be the one that was logged.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dlt/dlt_common.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <qel/base/log/Context.h>
#include <qel/base/log/DltTender.pb.h>
#include <qel/base/log/Limiters.h>
#include <qel/base/log/Logger.h>
#include <qel/base/log/PerfLog.pb.h>

#include "log/TestClocks.h"

#include "support/ChildProcess.h"
#include "support/DltMessages.h"
#include "support/Eventually.h"
#include "support/SmallFileSystem.h"
#include "support/TempDir.h"

namespace {

using namespace qel::base::log;

// Type ids of the messages the test logs: lookup2 (Bob Jenkins, 1996) of the type names with
// seed 0, computed outside the library (an independent transcription of the reference code).
constexpr uint32_t kTenderTypeId = 0xe0c34238U;        // "NDltTender.DltTender"
constexpr uint32_t kStringLookupTypeId = 0xea29dcafU;  // "NPerfLog.StringLookup"

// One message as the test expects to read it.
struct Expected {
    std::string level;  // dlt-convert's level word
    int noar;
    std::string args;  // arguments as both readers print them, separated by blanks
};

// One message as found in the file.
struct Found {
    unsigned int mcnt;
    std::string ecu, apid, ctid, level;
    int noar;
    std::string args;
};

std::string hexJoined(const std::string& bytes) {
    std::string out;
    char byte[4];
    for (size_t i = 0; i < bytes.size(); ++i) {
        snprintf(byte, sizeof byte, "%02x", static_cast<unsigned char>(bytes[i]));
        if (i != 0)
            out += '\'';
        out += byte;
    }
    return out;
}

std::string tenderArgs() {
    NDltTender::DltTender tender;
    tender.set_process_id(static_cast<uint32_t>(getpid()));
    tender.set_thread_id(static_cast<uint32_t>(pthread_self()));
    return std::to_string(kTenderTypeId) + " " + hexJoined(tender.SerializeAsString());
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Splits the file by its own framing: storage header, then HTYP, MCNT, LEN.
std::vector<unsigned int> splitCounters(const std::string& file) {
    std::vector<unsigned int> counters;
    size_t at = 0;
    while (at + 20 <= file.size()) {
        EXPECT_EQ(std::string("DLT\x01", 4), file.substr(at, 4)) << "at " << at;
        EXPECT_EQ(0x15, static_cast<unsigned char>(file[at + 16]));
        counters.push_back(static_cast<unsigned char>(file[at + 17]));
        const size_t len = static_cast<unsigned char>(file[at + 18]) << 8 |
                           static_cast<unsigned char>(file[at + 19]);
        at += 16 + len;
    }
    EXPECT_EQ(file.size(), at) << "the last message is cut";
    return counters;
}

std::string levelWord(int mtin) {
    static const char* const words[] = {"", "fatal", "error", "warn", "info", "debug", "verbose"};
    return mtin >= 1 && mtin <= 6 ? words[mtin] : "?";
}

std::string field4(const char* id) {
    std::string out;
    for (int i = 0; i < 4; ++i)
        out += id[i] == '\0' ? '-' : id[i];
    return out;
}

std::vector<Found> readWithLibdlt(const std::string& path) {
    std::vector<Found> found;
    DltFile file;
    dlt_file_init(&file, 0);
    if (dlt_file_open(&file, path.c_str(), 0) < 0) {
        ADD_FAILURE() << "libdlt cannot open " << path;
        return found;
    }
    while (dlt_file_read(&file, 0) >= 0) {
    }
    std::vector<char> text(70000);
    for (int i = 0; i < file.counter; ++i) {
        if (dlt_file_message(&file, i, 0) < 0) {
            ADD_FAILURE() << "libdlt cannot read message " << i;
            break;
        }
        DltMessage& m = file.msg;
        Found f;
        f.mcnt = m.standardheader->mcnt;
        f.ecu = field4(m.headerextra.ecu);
        f.apid = field4(m.extendedheader->apid);
        f.ctid = field4(m.extendedheader->ctid);
        f.level = levelWord(DLT_GET_MSIN_MTIN(m.extendedheader->msin));
        f.noar = m.extendedheader->noar;
        dlt_message_payload(&m, text.data(), text.size(), DLT_OUTPUT_ASCII, 0);
        f.args = text.data();
        found.push_back(f);
    }
    dlt_file_free(&file, 0);
    return found;
}

// Lines of `TZ=UTC dlt-convert -a`: index date time tmsp mcnt ecu apid ctid log level V noar
// [args].
std::vector<Found> readWithDltConvert(const std::string& path) {
    std::vector<Found> found;
    const char* tool = getenv("QEL_DLT_CONVERT");
    const std::string command =
        std::string("TZ=UTC ") + (tool ? tool : "dlt-convert") + " -a '" + path + "'";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        ADD_FAILURE() << "cannot run " << command;
        return found;
    }
    std::string output;
    char chunk[4096];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, pipe)) > 0)
        output.append(chunk, n);
    EXPECT_EQ(0, pclose(pipe));
    std::istringstream lines(output);
    std::string line;
    while (std::getline(lines, line)) {
        const size_t open = line.find(" [");
        if (open == std::string::npos || line.back() != ']') {
            ADD_FAILURE() << "unexpected dlt-convert line: " << line;
            continue;
        }
        std::istringstream head(line.substr(0, open));
        std::string index, date, time, tmsp, log, mode;
        Found f;
        head >> index >> date >> time >> tmsp >> f.mcnt >> f.ecu >> f.apid >> f.ctid >> log >>
            f.level >> mode >> f.noar;
        EXPECT_EQ("log", log);
        EXPECT_EQ("V", mode);
        f.args = line.substr(open + 2, line.size() - open - 3);
        found.push_back(f);
    }
    return found;
}

// Texts of the messages python3-dlt finds in the file, one per line.
std::vector<std::string> readWithPython(const std::string& path) {
    const auto result =
        qel::test::runProgram({"/usr/bin/python3", "-c",
                               "import sys\nfrom dlt import dlt\nfor m in dlt.load(sys.argv[1]):\n"
                               "    print(str(m.payload_decoded).replace('\\n', ' '))",
                               path});
    EXPECT_EQ(0, result.status) << result.err;
    std::vector<std::string> lines;
    std::istringstream in(result.out);
    std::string line;
    while (std::getline(in, line))
        lines.push_back(line);
    return lines;
}

class FilePeers : public ::testing::Test {
protected:
    void SetUp() override { path = "/tmp/qel_file_peers_" + std::to_string(getpid()) + ".dlt"; }
    void TearDown() override { unlink(path.c_str()); }
    std::string path;
};

TEST_F(FilePeers, TwoIndependentReadersAgreeOnEveryField) {
    // A ten-character application id becomes APID "PEER"; a three-character ECU id is padded.
    // The definition names the context, so its announcement carries a non-empty definition
    // (both readers stop printing a payload at an empty string argument).
    const std::vector<std::string> definitions = {"peer::FileT.* d1f"};
    ASSERT_TRUE(
        Logger::create("PEERAPPLIC", "peer test", "EC9", &definitions, 0, 1024, 100, true, false));
    ASSERT_TRUE(Logger::startFile(path, true));
    ASSERT_TRUE(Logger::finishInit());

    ContextStandard log("peer::FileTexts", 0xD1F, nullptr);
    const std::string utf8 =
        "Gr\xc3\xbc\xc3\x9f"
        "e \xe2\x82\xac \xe6\x97\xa5\xe6\x9c\xac";
    const std::string near(1022, 'n');
    const std::string exact(1023, 'x');
    const std::string over = std::string(1023, 'o') + "CUT";
    NPerfLog::StringLookup message;
    message.set_id(5);
    message.set_name("ab");

    log.warn("plain text");
    log.debug("value %d of %u", -3, 4000000000u);
    log.error("%s", utf8.c_str());
    log.verbose("%s", near.c_str());
    log.fatal("%s", exact.c_str());
    log.warn("%s", over.c_str());
    log.debug(message);
    Logger::reset(false);

    const std::string tender = tenderArgs();
    const int32_t messageId = static_cast<int32_t>(kStringLookupTypeId);
    const std::vector<Expected> expected = {
        {"warn", 3, "plain text " + tender},
        {"debug", 3, "value -3 of 4000000000 " + tender},
        {"error", 3, utf8 + " " + tender},
        {"verbose", 3, near + " " + tender},
        {"fatal", 3, exact + " " + tender},
        {"warn", 3, std::string(1023, 'o') + "...size error:1026 " + tender},
        {"debug", 5,
         "1347571540 " + std::to_string(messageId) + " " + hexJoined(message.SerializeAsString()) +
             " " + tender},
    };

    const std::vector<unsigned int> counters = splitCounters(readFile(path));
    const std::vector<Found> converted = readWithDltConvert(path);
    const std::vector<Found> parsed = readWithLibdlt(path);
    ASSERT_FALSE(counters.empty());
    ASSERT_EQ(counters.size(), converted.size());
    ASSERT_EQ(counters.size(), parsed.size());

    std::string ctid;
    std::vector<Expected> ours;
    for (size_t i = 0; i < counters.size(); ++i) {
        SCOPED_TRACE("message " + std::to_string(i));
        EXPECT_EQ(i % 256, counters[i]);
        for (const Found* f : {&converted[i], &parsed[i]}) {
            EXPECT_EQ(counters[i], f->mcnt);
            EXPECT_EQ("EC9-", f->ecu);
            EXPECT_EQ("PEER", f->apid);
        }
        EXPECT_EQ(converted[i].ctid, parsed[i].ctid);
        EXPECT_EQ(converted[i].level, parsed[i].level);
        EXPECT_EQ(converted[i].noar, parsed[i].noar);
        EXPECT_EQ(converted[i].args, parsed[i].args);
        // The announcement of the test's context names its id and mask.
        if (converted[i].ctid == "CTXT" && converted[i].args.rfind("peer::FileTexts ", 0) == 0) {
            EXPECT_EQ("info", converted[i].level);
            EXPECT_EQ(6, converted[i].noar);
            ctid = converted[i].args.substr(16, 4);
            EXPECT_EQ("peer::FileTexts " + ctid + " " + std::to_string(0xD1F) + " peer::FileT.* " +
                          tender,
                      converted[i].args);
        }
        if (!ctid.empty() && converted[i].ctid == ctid) {
            ours.push_back({converted[i].level, converted[i].noar, converted[i].args});
        }
    }
    ASSERT_EQ(expected.size(), ours.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE("record " + std::to_string(i));
        EXPECT_EQ(expected[i].level, ours[i].level);
        EXPECT_EQ(expected[i].noar, ours[i].noar);
        EXPECT_EQ(expected[i].args, ours[i].args);
    }
}

TEST_F(FilePeers, MessageCounterWrapsInTheFile) {
    ASSERT_TRUE(Logger::create("WRAP", "wrap test", "EC8", nullptr, 0, 1024, 100, true, false));
    ASSERT_TRUE(Logger::startFile(path, true));
    ASSERT_TRUE(Logger::finishInit());
    ContextStandard log("peer::FileWrap", 0xD1F, nullptr);
    for (int i = 0; i < 300; ++i)
        log.warn("record %d", i);
    Logger::reset(false);

    const std::vector<unsigned int> counters = splitCounters(readFile(path));
    const std::vector<Found> parsed = readWithLibdlt(path);
    const std::vector<Found> converted = readWithDltConvert(path);
    ASSERT_GE(counters.size(), 300u);
    ASSERT_EQ(counters.size(), parsed.size());
    ASSERT_EQ(counters.size(), converted.size());
    for (size_t i = 0; i < counters.size(); ++i) {
        EXPECT_EQ(i % 256, counters[i]);
        EXPECT_EQ(counters[i], parsed[i].mcnt);
        EXPECT_EQ(counters[i], converted[i].mcnt);
    }
    EXPECT_EQ(0, std::string(converted.back().args).rfind("record 299 ", 0));
}

TEST_F(FilePeers, ConcurrentWritersNeverInterleaveMessages) {
    ASSERT_TRUE(Logger::create("THRD", "thread test", "EC7", nullptr, 0, 1024, 100, true, false));
    ASSERT_TRUE(Logger::startFile(path, true));
    ASSERT_TRUE(Logger::finishInit());
    constexpr int kThreads = 4;
    constexpr int kRecords = 500;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            const std::string name = "peer::FileThread" + std::to_string(t);
            ContextStandard log(name.c_str(), 0xD1F, nullptr);
            for (int i = 0; i < kRecords; ++i)
                log.warn("thread %d record %d", t, i);
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    Logger::reset(false);

    const std::vector<unsigned int> counters = splitCounters(readFile(path));
    const std::vector<Found> parsed = readWithLibdlt(path);
    ASSERT_EQ(counters.size(), parsed.size());
    std::vector<int> next(kThreads, 0);
    for (size_t i = 0; i < parsed.size(); ++i) {
        EXPECT_EQ(i % 256, counters[i]);
        int t = 0, n = 0;
        if (sscanf(parsed[i].args.c_str(), "thread %d record %d", &t, &n) == 2) {
            ASSERT_GE(t, 0);
            ASSERT_LT(t, kThreads);
            // Each thread's records arrive whole and in its own order.
            EXPECT_EQ(next[t], n);
            next[t] = n + 1;
        }
    }
    EXPECT_EQ(std::vector<int>(kThreads, kRecords), next);
}

// --- Outputs that fail -------------------------------------------------------------------------

uint64_t g_LimiterNow = 0;
// Every loss report passes its limiter, so the last one tells the final count.
uint64_t advancingClock() {
    return g_LimiterNow += 100000;
}

// The loss report comes from the library's own context, which a Logger::reset earlier in the
// same process silences for good: these tests need a process that has not reset a logger (ctest
// runs every test in a process of its own).
class FilePeersInFreshProcess : public FilePeers {};

// A file system that fills up while an application logs, then has room again. All three
// readers must find the same whole messages; the records that did not fit are counted by
// Logger::getLostMessages(), reported in the file once writing works again, and visible as gaps
// of the message counter.
TEST_F(FilePeersInFreshProcess, FullFileSystemKeepsEveryMessageWholeAndReportsTheLoss) {
    const auto result = qel::test::runInChild([&]() -> int {
        qel::test::TempDir inner("qel-fullfs");
        const std::string file = inner.file("out.dlt");
        std::string filler;
        struct rlimit limit;
        ::getrlimit(RLIMIT_FSIZE, &limit);
        if (qel::test::mountSmallTmpfs(inner.path(), 32768)) {
            filler = inner.write("filler", std::string(8192, 'f'));
        } else {
            // Without the right to mount: a file size limit fails the writes the same way.
            ::signal(SIGXFSZ, SIG_IGN);
            struct rlimit small = limit;
            small.rlim_cur = 24000;
            ::setrlimit(RLIMIT_FSIZE, &small);
        }
        qel::base::log::testclocks::setLimiterClock(&advancingClock);
        if (!Logger::create("FULL", "full test", "EC6", nullptr, 0, 1024, 100, true, false) ||
            !Logger::startFile(file, true) || !Logger::finishInit())
            return 2;
        ContextStandard log("peer::FileFull", 0xD1F, nullptr);
        for (int i = 0; i < 500; ++i)
            log.warn("record %d %s", i,
                     std::string(static_cast<size_t>(i * 37 % 300), 'p').c_str());
        if (!filler.empty())
            ::unlink(filler.c_str());
        else
            ::setrlimit(RLIMIT_FSIZE, &limit);
        log.warn("after the outage");
        const unsigned int lost = Logger::getLostMessages();
        Logger::reset(false);
        // The copy goes where the test process can read it.
        std::ofstream(path, std::ios::binary) << qel::test::readFile(file);
        printf("lost %u\n", lost);
        return 0;
    });
    ASSERT_EQ(0, result.status) << result.out << result.err;
    unsigned int lost = 0;
    ASSERT_EQ(1, sscanf(result.out.substr(result.out.rfind("lost ")).c_str(), "lost %u", &lost));
    EXPECT_GT(lost, 0u);

    const std::vector<unsigned int> counters = splitCounters(readFile(path));
    const std::vector<Found> converted = readWithDltConvert(path);
    const std::vector<Found> parsed = readWithLibdlt(path);
    const std::vector<std::string> python = readWithPython(path);
    ASSERT_FALSE(counters.empty());
    ASSERT_EQ(counters.size(), converted.size());
    ASSERT_EQ(counters.size(), parsed.size());
    ASSERT_EQ(counters.size(), python.size());
    // The counter of a message is the number of frames before it, written or lost.
    EXPECT_EQ((counters.size() + lost - 1) % 256, counters.back());

    int previous = -1;
    bool after = false, report = false;
    unsigned int reported = 0;  // the count of the last report
    for (size_t i = 0; i < converted.size(); ++i) {
        SCOPED_TRACE("message " + std::to_string(i));
        EXPECT_EQ(converted[i].mcnt, counters[i]);
        EXPECT_EQ(converted[i].args, parsed[i].args);
        // python3-dlt prints no blank after an empty last string.
        EXPECT_EQ(0u, converted[i].args.find(python[i].substr(0, 40)));
        int index = 0;
        if (sscanf(converted[i].args.c_str(), "record %d ", &index) == 1) {
            EXPECT_GT(index, previous);
            previous = index;
            // Whole: the padding that followed the number is all there.
            const std::string padding(static_cast<size_t>(index * 37 % 300), 'p');
            EXPECT_EQ(0u, converted[i].args.find("record " + std::to_string(index) + " " + padding +
                                                 " "));
        }
        after = after || converted[i].args.rfind("after the outage ", 0) == 0;
        const size_t at = converted[i].args.find(" failed, ");
        if (converted[i].level == "error" && at != std::string::npos) {
            // A small record may fit while the disk is still full and report the losses so far;
            // the report after the outage has them all.
            report = true;
            EXPECT_EQ(0u, converted[i].args.find("Writing /"));
            EXPECT_EQ(1, sscanf(converted[i].args.c_str() + at + 9, "%u records lost", &reported));
        }
    }
    EXPECT_TRUE(after) << "the record after the outage is missing";
    EXPECT_EQ(reported, lost);
    EXPECT_TRUE(report) << "the loss was not reported";
}

// startFile on a FIFO: without a reader it must neither block nor lose the application; a
// reader that comes gets the records from then on, and one that leaves must not kill the
// application with SIGPIPE.
TEST_F(FilePeers, FifoOutputNeitherBlocksWithoutReaderNorDiesWithIt) {
    const auto result = qel::test::runInChild(
        [&]() -> int {
            qel::test::TempDir dir("qel-fifo");
            const std::string fifo = dir.file("fifo");
            if (::mkfifo(fifo.c_str(), 0600) != 0)
                return 2;
            if (!Logger::create("FIFO", "fifo test", "EC5", nullptr, 0, 1024, 100, true, false) ||
                !Logger::startFile(fifo, true) || !Logger::finishInit())
                return 3;
            ContextStandard log("peer::FileFifo", 0xD1F, nullptr);
            log.warn("nobody reads this");
            const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
            ::usleep(150000);
            log.warn("for the reader");
            std::string bytes;
            char chunk[4096];
            ssize_t n;
            while ((n = ::read(reader, chunk, sizeof chunk)) > 0)
                bytes.append(chunk, static_cast<size_t>(n));
            ::close(reader);
            log.warn("after the reader left");
            const unsigned int lost = Logger::getLostMessages();
            Logger::reset(false);
            if (bytes.find("for the reader") == std::string::npos)
                return 4;
            return lost >= 2 ? 0 : 5;
        },
        std::chrono::seconds(20));
    EXPECT_FALSE(result.timedOut) << "startFile or a record blocked on a FIFO without reader";
    EXPECT_EQ(0, result.signal) << "killed by signal " << result.signal;
    EXPECT_EQ(0, result.status) << result.out << result.err;
}

// --- Processes that die or fork ------------------------------------------------------------------

// A file left by a killed process: its content, and whether everything after it is zero bytes
// (the part the file had grown ahead).
std::string contentBeforeZeros(const std::string& file, bool& onlyZerosAfter) {
    const size_t end = file.find_last_not_of('\0');
    const std::string content = file.substr(0, end == std::string::npos ? 0 : end + 1);
    onlyZerosAfter = file.size() > content.size();
    return content;
}

// A process killed with SIGKILL right after its K-th record: every record is in the file,
// whole, with nothing but zero bytes after the last one; all readers agree.
TEST_F(FilePeers, KilledAfterKRecordsLeavesAllOfThemWhole) {
    constexpr int kRecords = 1000;
    const auto result = qel::test::runInChild([&]() -> int {
        if (!Logger::create("KILL", "kill test", "EC4", nullptr, 0, 1024, 100, true, false) ||
            !Logger::startFile(path, true) || !Logger::finishInit())
            return 2;
        ContextStandard log("peer::FileKilled", 0xD1F, nullptr);
        for (int i = 0; i < kRecords; ++i)
            log.warn("record %d of %d", i, kRecords);
        ::raise(SIGKILL);
        return 3;
    });
    ASSERT_EQ(SIGKILL, result.signal) << result.out << result.err;

    bool zerosAfter = false;
    const std::string content = contentBeforeZeros(readFile(path), zerosAfter);
    EXPECT_TRUE(zerosAfter) << "the file was not grown ahead: not the mapped output";
    bool complete = false;
    const auto messages = qel::test::dlt::splitStored(content, &complete);
    EXPECT_TRUE(complete) << "the last record is cut";
    std::vector<int> found;
    for (const auto& m : messages) {
        int index = 0, of = 0;
        if (sscanf(m.text().c_str(), "record %d of %d", &index, &of) == 2)
            found.push_back(index);
    }
    ASSERT_EQ(static_cast<size_t>(kRecords), found.size());
    for (int i = 0; i < kRecords; ++i)
        EXPECT_EQ(i, found[static_cast<size_t>(i)]);
    // The readers skip the zeros after the content.
    EXPECT_EQ(messages.size(), readWithDltConvert(path).size());
    EXPECT_EQ(messages.size(), readWithLibdlt(path).size());
    EXPECT_EQ(messages.size(), readWithPython(path).size());
}

// Four threads logging as fast as they can when the process is killed: every record whose call
// had returned is in the file, whole. A record that was being stored has no valid start (its
// first bytes are stored last), so readers that look for the next message start skip it.
TEST_F(FilePeers, KilledWhileThreadsLogKeepsEveryFinishedRecord) {
    constexpr int kThreads = 4;
    auto* finished = static_cast<std::atomic<int>*>(
        ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(MAP_FAILED, static_cast<void*>(finished));
    for (int t = 0; t < kThreads; ++t)
        new (&finished[t]) std::atomic<int>(0);
    const auto result = qel::test::runInChild([&]() -> int {
        if (!Logger::create("KILT", "kill test", "EC4", nullptr, 0, 1024, 100, true, false) ||
            !Logger::startFile(path, true) || !Logger::finishInit())
            return 2;
        for (int t = 0; t < kThreads; ++t) {
            std::thread([t, finished] {
                const std::string name = "peer::FileKilledThread" + std::to_string(t);
                ContextStandard log(name.c_str(), 0xD1F, nullptr);
                for (int i = 0;; ++i) {
                    log.warn("thread %d record %d", t, i);
                    finished[t].store(i + 1, std::memory_order_release);
                }
            }).detach();
        }
        // Killed while every thread is in the middle of logging.
        qel::test::eventually([finished, kThreads] {
            for (int t = 0; t < kThreads; ++t) {
                if (finished[t].load() < 100)
                    return false;
            }
            return true;
        });
        ::raise(SIGKILL);
        return 3;
    });
    ASSERT_EQ(SIGKILL, result.signal) << result.out << result.err;

    // Scans for message starts the way dlt-convert resynchronises.
    const std::string file = readFile(path);
    const auto* bytes = reinterpret_cast<const unsigned char*>(file.data());
    std::vector<int> next(kThreads, 0);
    size_t at = 0, skipped = 0;
    while (at + 16 <= file.size()) {
        qel::test::dlt::Message m;
        if (file.compare(at, 4, "DLT\x01") == 0 &&
            qel::test::dlt::parseMessage(bytes + at + 16, file.size() - at - 16, m)) {
            int t = 0, i = 0;
            if (sscanf(m.text().c_str(), "thread %d record %d", &t, &i) == 2 && t >= 0 &&
                t < kThreads) {
                EXPECT_EQ(next[static_cast<size_t>(t)], i) << "thread " << t;
                next[static_cast<size_t>(t)] = i + 1;
            }
            at += 16 + m.size;
        } else {
            skipped += file[at] != '\0';
            ++at;
        }
    }
    for (int t = 0; t < kThreads; ++t) {
        SCOPED_TRACE("thread " + std::to_string(t));
        const int done = finished[t].load();
        EXPECT_GT(done, 0);
        // The record in progress may have made it too.
        EXPECT_GE(next[static_cast<size_t>(t)], done);
        EXPECT_LE(next[static_cast<size_t>(t)], done + 1);
    }
    // At most the records in progress, one per thread, are partly there.
    EXPECT_LE(skipped, size_t(kThreads) * 100);
    ::munmap(finished, 4096);
}

// A process that forks while its file output is mapped: parent and child both go on writing the
// same file (with write(2) in append mode from then on), and every record of both is there,
// whole, with nothing after the last.
TEST_F(FilePeers, ParentAndForkedChildBothKeepTheirRecords) {
    ASSERT_TRUE(Logger::create("FORK", "fork test", "EC3", nullptr, 0, 1024, 100, true, false));
    ASSERT_TRUE(Logger::startFile(path, true));
    ASSERT_TRUE(Logger::finishInit());
    ContextStandard log("peer::FileFork", 0xD1F, nullptr);
    constexpr int kRecords = 300;
    for (int i = 0; i < kRecords; ++i)
        log.warn("before %d", i);
    std::atomic<bool> stop{false};
    std::atomic<int> parentRecords{0};
    std::thread parent([&] {
        ContextStandard own("peer::FileForkParent", 0xD1F, nullptr);
        while (!stop.load())
            own.warn("parent %d", parentRecords.fetch_add(1));
    });
    const auto result = qel::test::runInChild([&]() -> int {
        for (int i = 0; i < kRecords; ++i)
            log.warn("child %d", i);
        return 0;
    });
    stop = true;
    parent.join();
    Logger::reset(false);
    ASSERT_EQ(0, result.status) << result.out << result.err;

    bool complete = false;
    const auto messages = qel::test::dlt::splitStored(readFile(path), &complete);
    EXPECT_TRUE(complete) << "a record is cut, or bytes follow the last one";
    int before = 0, child = 0, fromParent = 0;
    for (const auto& m : messages) {
        int i = 0;
        if (sscanf(m.text().c_str(), "before %d", &i) == 1) {
            EXPECT_EQ(before++, i);
        } else if (sscanf(m.text().c_str(), "child %d", &i) == 1) {
            EXPECT_EQ(child++, i);
        } else if (sscanf(m.text().c_str(), "parent %d", &i) == 1) {
            EXPECT_EQ(fromParent++, i);
        }
    }
    EXPECT_EQ(kRecords, before);
    EXPECT_EQ(kRecords, child);
    EXPECT_EQ(parentRecords.load(), fromParent);
    EXPECT_EQ(messages.size(), readWithDltConvert(path).size());
}

}  // namespace
