// The file output while other processes work on its file: operators and logrotate cutting it
// short, and a second instance of the application started on the same path. Neither may kill
// the writer; what it loses is counted, and it writes on at the file's new end.
#include <gtest/gtest.h>

#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <qel/base/log/Limiters.h>
#include "log/TestClocks.h"
#include "log/output/LogContentQueue.h"
#include "log/output/LogFileStream.h"

#include "support/ChildProcess.h"
#include "support/CoreFixture.h"
#include "support/DltMessages.h"
#include "support/Eventually.h"
#include "support/TempDir.h"

extern char** environ;

namespace {

using namespace qel::base::log;
using qel::test::readFile;
using qel::test::TempDir;

// A content piece as the stream logger makes it, with the text "piece <index> " padded with 'x'.
std::string piece(unsigned int index, size_t textSize) {
    std::string text = "piece " + std::to_string(index) + " ";
    text.resize(textSize, 'x');
    std::string p("TEST", 4);
    p += std::string(4, '\0');
    p += std::string("\x41\x01", 2) + "APP1" + "CTX1";
    p += std::string("\x00\x02\x00\x00", 4);
    p += static_cast<char>(text.size() & 0xFF);
    p += static_cast<char>(text.size() >> 8);
    return p + text;
}

int indexOf(const qel::test::dlt::Message& m) {
    unsigned int index = 0;
    return sscanf(m.text().c_str(), "piece %u ", &index) == 1 ? static_cast<int>(index) : -1;
}

// Runs a program the way a shell started by another user would, from a process whose file
// output is mapped: posix_spawn does not run the fork handlers, which would turn the mapping
// into appends before the program ran. The exit status, or -1.
int runOutsider(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const std::string& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    if (::posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0)
        return -1;
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

// The messages of a file as DLT readers find them: zero bytes between them are skipped (a cut
// that the file's growth raced with leaves a hole), and so are other bytes up to the next
// message start (`junk` counts such runs: the part of a record whose store the cut tore).
std::vector<qel::test::dlt::Message> messagesAsReadersFindThem(const std::string& bytes,
                                                               unsigned int& junk) {
    std::vector<qel::test::dlt::Message> out;
    size_t at = 0;
    junk = 0;
    while ((at = bytes.find_first_not_of('\0', at)) != std::string::npos) {
        auto run = qel::test::dlt::splitStored(bytes.substr(at));
        if (run.empty()) {
            ++junk;
            at = bytes.find(std::string("DLT\x01", 4), at + 1);
            if (at == std::string::npos)
                break;
            continue;
        }
        for (auto& m : run) {
            at += 16 + m.size;
            out.push_back(std::move(m));
        }
    }
    return out;
}

off_t fileSize(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

uint64_t g_LimiterNow = 0;
// Every loss report passes its limiter.
uint64_t advancingClock() {
    return g_LimiterNow += 100000;
}

struct CutCase {
    const char* name;
    // The command, run on the file's path as its last argument ($0 of a shell command).
    std::vector<std::string> command;
    // Bytes of the old content the command leaves at the start of the file.
    size_t kept;
    // Whether the command copies the file to PATH.1 first (logrotate's copytruncate).
    bool copies;
    bool mapped;
    int threads;
};

class FileCutShort : public qel::test::CoreFixture,
                     public ::testing::WithParamInterface<CutCase> {};

constexpr unsigned int kPerThreadIndex = 1000000;
// Records of a thread before and after the cut, each at most.
constexpr unsigned int kMostBeforeCut = 100000;
constexpr unsigned int kAfterCut = 5000;

// Threads log until the file holds some hundred KiB, the command cuts the file under them, and
// they go on for some thousand records each. The writer must live; the file holds whatever the
// command kept, then the records, each thread's in order up to its last one; the records that
// went nowhere are counted and reported.
TEST_P(FileCutShort, WriterLivesCountsItsLossAndWritesOnAtTheNewEnd) {
    const CutCase cut = GetParam();
    const auto result = qel::test::runInChild([&]() -> int {
        TempDir dir("qel-cut");
        const std::string path = dir.file("out.dlt");
        testclocks::setLimiterClock(&advancingClock);
        LogFileStream::setMappingForTesting(cut.mapped);
        auto queue = LogContentQueue::create(4);
        auto stream = std::make_unique<LogFileStream>(queue, path, true);
        EXPECT_EQ(cut.mapped, stream->isMapped());
        std::atomic<bool> isCut{false};
        std::vector<unsigned int> last(static_cast<size_t>(cut.threads), 0);
        std::vector<std::thread> threads;
        for (int t = 0; t < cut.threads; ++t) {
            threads.emplace_back([&, t] {
                const unsigned int base = static_cast<unsigned int>(t) * kPerThreadIndex;
                unsigned int i = 0;
                unsigned int untilAfterCut = 0;
                for (;; ++i) {
                    const std::string p = piece(base + i, 40 + i % 150);
                    queue->write(p.data(), p.size());
                    // A command slower than the writers must still see the end of the file.
                    if (i == kMostBeforeCut) {
                        EXPECT_TRUE(qel::test::eventually([&] { return isCut.load(); }));
                    }
                    if (untilAfterCut == 0 && isCut.load())
                        untilAfterCut = i + kAfterCut;
                    if (untilAfterCut != 0 && i >= untilAfterCut)
                        break;
                }
                last[static_cast<size_t>(t)] = base + i;
            });
        }
        EXPECT_TRUE(qel::test::eventually([&] { return fileSize(path) > 300000; }));
        std::vector<std::string> command = cut.command;
        command.push_back(path);
        EXPECT_EQ(0, runOutsider(command));
        isCut.store(true);
        for (std::thread& t : threads)
            t.join();
        const unsigned int lost = stream->lostMessages();
        const std::vector<std::string> reports = recorder->texts();
        stream.reset();

        const std::string content = readFile(path);
        EXPECT_GE(content.size(), cut.kept);
        unsigned int junk = 0;
        const auto messages = messagesAsReadersFindThem(content.substr(cut.kept), junk);
        std::vector<int> first(static_cast<size_t>(cut.threads), -1);
        unsigned int missing = 0;
        std::vector<int> previous(static_cast<size_t>(cut.threads), -1);
        for (const auto& m : messages) {
            const int index = indexOf(m);
            if (index < 0) {
                ADD_FAILURE() << "a message that is not one of the pieces";
                break;
            }
            const size_t t = static_cast<size_t>(index) / kPerThreadIndex;
            if (t >= previous.size()) {
                ADD_FAILURE() << "a message that is not one of the pieces";
                break;
            }
            if (previous[t] >= 0) {
                EXPECT_GT(index, previous[t]) << "out of order";
                missing += static_cast<unsigned int>(index - previous[t] - 1);
            } else {
                first[t] = index;
            }
            previous[t] = index;
        }
        for (size_t t = 0; t < last.size(); ++t)
            EXPECT_EQ(static_cast<int>(last[t]), previous[t]) << "thread " << t;
        // Only the records stored between the cut and the writer going on can be missing, and
        // only such a record, torn by the cut, can leave bytes that are not a whole message.
        EXPECT_LE(missing, lost) << "records missing without being counted";
        EXPECT_LE(junk, lost) << "bytes that are not whole messages";
        if (cut.copies) {
            // What the copy has and what the file has again do not overlap. The copy is read
            // while records are stored: the last one may be read half stored.
            unsigned int torn = 0;
            for (const auto& m : qel::test::dlt::splitStored(readFile(path + ".1"))) {
                const size_t t = static_cast<size_t>(indexOf(m)) / kPerThreadIndex;
                if (t >= first.size()) {
                    ++torn;
                    continue;
                }
                EXPECT_LT(indexOf(m), first[t]) << "a record both in the copy and in the file";
            }
            EXPECT_LE(torn, 1u);
        }
        if (cut.mapped) {
            // The cut is said once, and what it cost when it cost anything.
            size_t cutReports = 0, lossReports = 0;
            for (const std::string& text : reports) {
                cutReports += text == path +
                                          " was cut short by another process; records go on "
                                          "at its new end";
                lossReports += text.rfind("Writing " + path + " failed, ", 0) == 0;
            }
            EXPECT_EQ(1u, cutReports);
            EXPECT_EQ(lost > 0, lossReports >= 1);
        }
        return 0;
    });
    EXPECT_EQ(0, result.signal) << "the writer was killed by signal " << result.signal;
    EXPECT_EQ(0, result.status) << result.out << result.err;
}

const std::vector<std::string> kTruncateToZero = {"/usr/bin/truncate", "-s", "0"};

INSTANTIATE_TEST_SUITE_P(
    Outsiders, FileCutShort,
    ::testing::Values(
        CutCase{"TruncateToZero", kTruncateToZero, 0, false, true, 1},
        CutCase{"TruncateToZeroFourThreads", kTruncateToZero, 0, false, true, 4},
        CutCase{"EmptiedByTheShell", {"/bin/sh", "-c", ": > \"$0\""}, 0, false, true, 4},
        CutCase{"CopyTruncate",
                {"/bin/sh", "-c", "cp \"$0\" \"$0.1\" && : > \"$0\""},
                0,
                true,
                true,
                4},
        CutCase{
            "TruncateWithinTheContent", {"/usr/bin/truncate", "-s", "5000"}, 5000, false, true, 4},
        CutCase{"TruncateUnmapped", kTruncateToZero, 0, false, false, 4}),
    [](const auto& info) { return std::string(info.param.name); });

// A second instance of the application, started with the same configuration, while the first
// writes: the second refuses the file (its exit status says so), the first neither
// dies nor loses a record, and the file is the first one's alone.
TEST(FileSecondInstance, RefusesTheFileTheFirstWrites) {
    const auto result = qel::test::runInChild([]() -> int {
        TempDir dir("qel-second");
        const std::string path = dir.file("out.dlt");
        auto queue = LogContentQueue::create(4);
        auto stream = std::make_unique<LogFileStream>(queue, path, true);
        EXPECT_TRUE(stream->isMapped());
        constexpr unsigned int kRecords = 20000;
        for (unsigned int i = 0; i < kRecords / 2; ++i)
            queue->write(piece(i, 60).data(), piece(i, 60).size());
        const char* const tool = getenv("QEL_LOG_TOOL");
        if (tool == nullptr) {
            ADD_FAILURE() << "QEL_LOG_TOOL does not name qel-log";
            return 1;
        }
        EXPECT_NE(
            0, runOutsider({"/bin/sh", "-c", "\"$0\" --output file:\"$1\" second >\"$1.out\" 2>&1",
                            tool, path}));
        // The second one says why it writes nothing.
        EXPECT_NE(readFile(path + ".out").find("'" + path +
                                               "' is written by another process (it holds the "
                                               "lock); no file output started"),
                  std::string::npos)
            << readFile(path + ".out");
        for (unsigned int i = kRecords / 2; i < kRecords; ++i)
            queue->write(piece(i, 60).data(), piece(i, 60).size());
        EXPECT_EQ(0u, stream->lostMessages());
        stream.reset();
        bool complete = false;
        const auto messages = qel::test::dlt::splitStored(readFile(path), &complete);
        EXPECT_TRUE(complete);
        EXPECT_EQ(kRecords, messages.size());
        for (size_t i = 0; i < messages.size(); ++i)
            EXPECT_EQ(static_cast<int>(i), indexOf(messages[i]));
        return 0;
    });
    EXPECT_EQ(0, result.signal) << "the first instance was killed by signal " << result.signal;
    EXPECT_EQ(0, result.status) << result.out << result.err;
}

}  // namespace
