// Files kept across restarts and rotated by size: every record in exactly one file, whole and
// in order, each file readable alone (it begins with the announcements and thread names seen
// before), what is lost counted; read back by Debian's dlt-convert as well as by the test.
#include <gtest/gtest.h>

#include <linux/capability.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <qel/base/log/Limiters.h>
#include <qel/base/os/ThreadName.pb.h>
#include "log/TestClocks.h"
#include "log/output/LogContentQueue.h"
#include "log/output/LogFileStream.h"
#include "strings/Lookup2.h"

#include "support/ChildProcess.h"
#include "support/DltMessages.h"
#include "support/Eventually.h"
#include "support/SmallFileSystem.h"
#include "support/TempDir.h"

namespace {

using namespace qel::base::log;
using qel::test::readFile;
using qel::test::TempDir;
using Message = qel::test::dlt::Message;

constexpr int kCannotSetUp = 77;

std::string le32(uint32_t v) {
    std::string s;
    for (int i = 0; i < 4; ++i)
        s += static_cast<char>((v >> (8 * i)) & 0xFF);
    return s;
}

std::string le16(size_t v) {
    return std::string(1, static_cast<char>(v & 0xFF)) + static_cast<char>((v >> 8) & 0xFF);
}

// The header of a content piece: ECU, TMSP, MSIN, NOAR, APID, CTID.
std::string header(uint8_t msin, uint8_t arguments, const char* contextId) {
    return std::string("TEST", 4) + std::string(4, '\0') + static_cast<char>(msin) +
           static_cast<char>(arguments) + "APP1" + std::string(contextId, 4);
}

// qel-log, from the environment ctest gives.
std::string logTool() {
    const char* tool = getenv("QEL_LOG_TOOL");
    return tool != nullptr ? tool : "qel-log";
}

std::string stringArgument(const std::string& text) {
    return le32(0x200) + le16(text.size()) + text;
}

// A piece with the text "piece <index> " padded with 'x'.
std::string piece(unsigned int index, size_t textSize) {
    std::string text = "piece " + std::to_string(index) + " ";
    text.resize(textSize, 'x');
    return header(0x41, 1, "CTX1") + stringArgument(text);
}

// A context announcement as the stream logger makes it: name, id, mask, definition.
std::string announcement(const std::string& name, const char* id) {
    return header(0x41, 4, "CTXT") + stringArgument(name) + stringArgument(id) + le32(0x23) +
           le32(0xD0F) + stringArgument("");
}

// A thread-name record: the protobuf message as a binary record ('PROT', message id, data).
std::string threadName(uint32_t tid, const std::string& name) {
    NThreadName::ThreadName message;
    message.set_pid(1);
    message.set_tid(tid);
    message.set_name(name);
    const std::string data = message.SerializeAsString();
    const uint32_t id = qel::base::strings::hash(message.GetTypeName(), 0);
    return header(0x51, 3, "THRD") + le32(0x23) + le32(0x50524F54) + le32(0x23) + le32(id) +
           le32(0x400) + le16(data.size()) + data;
}

int indexOf(const Message& m) {
    unsigned int index = 0;
    return sscanf(m.text().c_str(), "piece %u ", &index) == 1 ? static_cast<int>(index) : -1;
}

bool exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

// The files of PATH, oldest first: PATH.N ... PATH.1, PATH (a process killed while it moved
// the files along may have left a number out).
std::vector<std::string> filesOldestFirst(const std::string& path) {
    std::vector<std::string> files;
    for (unsigned int i = 1; i <= 2000; ++i) {
        if (exists(path + "." + std::to_string(i)))
            files.insert(files.begin(), path + "." + std::to_string(i));
    }
    if (exists(path))
        files.push_back(path);
    return files;
}

// The messages of one file as DLT readers find them (a killed writer leaves zeros and a torn
// record).
std::vector<Message> messagesOf(const std::string& file, unsigned int& junk) {
    return qel::test::dlt::messagesAsReadersFindThem(readFile(file), junk);
}

size_t dltConvertLines(const std::string& file) {
    const auto converted = qel::test::runProgram({QEL_DLT_CONVERT, "-a", file});
    if (converted.status != 0)
        return 0;
    size_t lines = 0;
    for (char c : converted.out)
        lines += c == '\n';
    return lines;
}

uint64_t g_LimiterNow = 0;
uint64_t advancingClock() {
    return g_LimiterNow += 100000;
}

constexpr unsigned int kPerThread = 1000000;

// What a set of rotated files holds, checked the way every rotation test needs it.
struct Files {
    std::vector<std::string> paths;
    // Per thread, the indices in file order.
    std::map<unsigned int, std::vector<unsigned int>> indices;
    // Runs of bytes that are neither whole messages nor zeros, in all files.
    unsigned int junk = 0;
    size_t records = 0;
    // Files that do not begin with every announcement and thread name given before.
    size_t withoutPreamble = 0;
    size_t largest = 0;
};

Files readFiles(const std::string& path, const std::vector<std::string>& preamble) {
    Files files;
    files.paths = filesOldestFirst(path);
    for (const std::string& file : files.paths) {
        unsigned int junk = 0;
        const auto messages = messagesOf(file, junk);
        files.junk += junk;
        files.largest = std::max(files.largest, readFile(file).size());
        size_t named = 0;
        for (const Message& m : messages) {
            const int index = indexOf(m);
            if (index < 0) {
                // Announcements and thread names come before the first record of the file.
                named += m.ctid == "CTXT" || m.ctid == "THRD";
                continue;
            }
            files.indices[static_cast<unsigned int>(index) / kPerThread].push_back(
                static_cast<unsigned int>(index) % kPerThread);
            ++files.records;
        }
        if (!preamble.empty() && named < preamble.size())
            ++files.withoutPreamble;
    }
    return files;
}

// Each thread's records are 0, 1, 2 ... in file order, without a gap, up to `count` (or up to
// wherever the thread was when the process died, when `count` is 0).
void expectEveryRecordOnceInOrder(const Files& files, unsigned int threads, unsigned int count) {
    // A killed process's thread may not have logged yet.
    if (count != 0) {
        EXPECT_EQ(threads, files.indices.size());
    } else {
        EXPECT_LE(files.indices.size(), threads);
    }
    for (const auto& thread : files.indices) {
        const std::vector<unsigned int>& seen = thread.second;
        if (count != 0) {
            EXPECT_EQ(count, seen.size()) << "thread " << thread.first;
        }
        for (size_t i = 0; i < seen.size(); ++i) {
            if (seen[i] != i) {
                ADD_FAILURE() << "thread " << thread.first << ": record " << seen[i]
                              << " where record " << i << " belongs (lost, twice or out of order)";
                break;
            }
        }
    }
}

std::vector<std::string> givePreamble(LogContentQueue& queue) {
    const std::vector<std::string> pieces = {announcement("app::Navigation", "NAVI"),
                                             announcement("app::Routing", "ROUT"),
                                             threadName(4242, "router")};
    for (const std::string& p : pieces)
        queue.write(p.data(), p.size());
    return pieces;
}

// --- Rotation by size --------------------------------------------------------------------------

struct RotationCase {
    const char* name;
    bool mapped;
    int threads;
    unsigned int keep;
};

class FileRotation : public ::testing::TestWithParam<RotationCase> {};

// Threads log through files of at most 256 KiB, with every file kept: each record is in
// exactly one file, whole, each thread's in order; every file begins with the announcements and
// thread names, stays within its size, and dlt-convert reads all of it.
TEST_P(FileRotation, EveryRecordInExactlyOneFileWholeAndInOrder) {
    const RotationCase c = GetParam();
    TempDir dir("qel-rotate");
    const std::string path = dir.file("out.dlt");
    constexpr uint64_t kMaxSize = 256 * 1024;
    constexpr unsigned int kRecords = 20000;
    LogFileStream::setMappingForTesting(c.mapped);
    std::vector<std::string> preamble;
    {
        auto queue = LogContentQueue::create(4);
        FileOptions options;
        options.keep = c.keep;
        options.maxSize = kMaxSize;
        LogFileStream stream(queue, path, true, options);
        EXPECT_EQ(c.mapped, stream.isMapped());
        preamble = givePreamble(*queue);
        std::vector<std::thread> threads;
        for (int t = 0; t < c.threads; ++t) {
            threads.emplace_back([&, t] {
                for (unsigned int i = 0; i < kRecords; ++i) {
                    const std::string p =
                        piece(static_cast<unsigned int>(t) * kPerThread + i, 20 + i * 37 % 280);
                    queue->write(p.data(), p.size());
                }
            });
        }
        for (std::thread& t : threads)
            t.join();
        EXPECT_EQ(0u, stream.lostMessages());
    }
    LogFileStream::setMappingForTesting(true);
    const Files files = readFiles(path, preamble);
    EXPECT_GT(files.paths.size(), 10u);
    EXPECT_EQ(0u, files.junk) << "a file holds bytes that are not whole messages";
    EXPECT_EQ(0u, files.withoutPreamble) << "files that do not name the contexts";
    EXPECT_LE(files.largest, kMaxSize);
    expectEveryRecordOnceInOrder(files, static_cast<unsigned int>(c.threads), kRecords);
    size_t lines = 0, messages = 0;
    for (const std::string& file : files.paths) {
        unsigned int junk = 0;
        messages += messagesOf(file, junk).size();
        lines += dltConvertLines(file);
    }
    EXPECT_EQ(messages, lines) << "dlt-convert reads other messages than the test";
}

INSTANTIATE_TEST_SUITE_P(Sizes, FileRotation,
                         ::testing::Values(RotationCase{"OneThread", true, 1, 1000},
                                           RotationCase{"EightThreads", true, 8, 1000},
                                           RotationCase{"EightThreadsUnmapped", false, 8, 1000}),
                         [](const auto& info) { return std::string(info.param.name); });

// With file_keep 2 the disk holds at most three files of the size, the newest records in them.
TEST(FileRotationBound, OnlyTheKeptFilesStay) {
    TempDir dir("qel-rotate");
    const std::string path = dir.file("out.dlt");
    {
        auto queue = LogContentQueue::create(4);
        FileOptions options;
        options.keep = 2;
        options.maxSize = 128 * 1024;
        LogFileStream stream(queue, path, true, options);
        for (unsigned int i = 0; i < 20000; ++i) {
            const std::string p = piece(i, 100);
            queue->write(p.data(), p.size());
        }
    }
    EXPECT_EQ((std::vector<std::string>{path + ".2", path + ".1", path}), filesOldestFirst(path));
    EXPECT_FALSE(exists(path + ".3"));
    const Files files = readFiles(path, {});
    EXPECT_EQ(0u, files.junk);
    ASSERT_EQ(1u, files.indices.size());
    const std::vector<unsigned int>& seen = files.indices.begin()->second;
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(19999u, seen.back());
    for (size_t i = 1; i < seen.size(); ++i)
        ASSERT_EQ(seen[i - 1] + 1, seen[i]);
}

// A process killed while its threads rotate through files, at a moment chosen by how many files
// there are: the files hold whole records and zeros (and at most the part of a record each
// thread was storing, without a message start), no record twice, each thread's in order
// without a gap up to where it was.
TEST(FileRotationKilled, LeavesWholeRecordsInOrderInEveryFile) {
    for (unsigned int killAt : {2u, 5u, 9u}) {
        TempDir dir("qel-rotate");
        const std::string path = dir.file("out.dlt");
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            auto queue = LogContentQueue::create(4);
            FileOptions options;
            options.keep = 1000;
            options.maxSize = 128 * 1024;
            LogFileStream stream(queue, path, true, options);
            std::vector<std::thread> threads;
            for (unsigned int t = 0; t < 4; ++t) {
                threads.emplace_back([&, t] {
                    for (unsigned int i = 0;; ++i) {
                        const std::string p = piece(t * kPerThread + i, 20 + i * 37 % 280);
                        queue->write(p.data(), p.size());
                    }
                });
            }
            for (std::thread& t : threads)
                t.join();
            ::_exit(0);
        }
        EXPECT_TRUE(
            qel::test::eventually([&] { return exists(path + "." + std::to_string(killAt)); }));
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);
        // Only a record a thread was storing when the process died is not whole.
        const Files files = readFiles(path, {});
        EXPECT_LE(files.junk, 4u) << "killed at file " << killAt;
        expectEveryRecordOnceInOrder(files, 4, 0);
    }
}

// --- Failures while moving on --------------------------------------------------------------------

enum class Obstacle { FullDisk, ReadOnlyDirectory };

struct ObstacleCase {
    const char* name;
    Obstacle obstacle;
};

class FileRotationObstacle : public ::testing::TestWithParam<ObstacleCase> {};

// Drops the right to write into directories whose permissions forbid it (root has it).
bool dropDirectoryOverride() {
    struct __user_cap_header_struct head = {_LINUX_CAPABILITY_VERSION_3, 0};
    struct __user_cap_data_struct data[2] = {};
    if (::syscall(SYS_capget, &head, data) != 0)
        return false;
    const unsigned int drop = (1u << CAP_DAC_OVERRIDE) | (1u << CAP_FOWNER);
    data[0].effective &= ~drop;
    return ::syscall(SYS_capset, &head, data) == 0;
}

// The file system fills up, or the directory becomes read-only, while the output rotates, then
// recovers: nothing is torn, a record is lost only when there is no room, and every loss is
// counted; a directory the output cannot write keeps it in the current file (beyond the size)
// without a loss, and the next file follows once the directory can be written again.
TEST_P(FileRotationObstacle, LosesOnlyWhatFindsNoRoomAndCountsIt) {
    const ObstacleCase c = GetParam();
    const auto result = qel::test::runInChild([&]() -> int {
        TempDir dir("qel-rotate");
        const std::string path = dir.file("out.dlt");
        std::string filler;
        if (c.obstacle == Obstacle::FullDisk) {
            if (!qel::test::mountSmallTmpfs(dir.path(), 2 << 20))
                return kCannotSetUp;
            filler = dir.write("filler", std::string(1200 * 1024, 'f'));
        } else if (!dropDirectoryOverride()) {
            return kCannotSetUp;
        }
        testclocks::setLimiterClock(&advancingClock);
        auto queue = LogContentQueue::create(4);
        FileOptions options;
        options.keep = 1000;
        options.maxSize = 128 * 1024;
        auto stream = std::make_unique<LogFileStream>(queue, path, true, options);
        unsigned int written = 0;
        auto log = [&](unsigned int count) {
            for (unsigned int i = 0; i < count; ++i, ++written) {
                const std::string p = piece(written, 20 + written * 37 % 280);
                queue->write(p.data(), p.size());
            }
        };
        log(2000);
        const size_t filesBefore = filesOldestFirst(path).size();
        if (c.obstacle == Obstacle::ReadOnlyDirectory)
            ::chmod(dir.path().c_str(), 0555);
        log(8000);
        if (c.obstacle == Obstacle::FullDisk) {
            EXPECT_GT(stream->lostMessages(), 0u);
            ::unlink(filler.c_str());
        } else {
            EXPECT_EQ(0u, stream->lostMessages());
            EXPECT_EQ(filesBefore, filesOldestFirst(path).size()) << "files in a read-only dir";
            ::chmod(dir.path().c_str(), 0755);
        }
        log(4000);
        const unsigned int lost = stream->lostMessages();
        stream.reset();
        const Files files = readFiles(path, {});
        EXPECT_EQ(0u, files.junk);
        EXPECT_EQ(written, files.records + lost) << "records lost without being counted";
        if (files.indices.size() != 1) {
            ADD_FAILURE() << "no record in the files";
            return 1;
        }
        const std::vector<unsigned int>& seen = files.indices.begin()->second;
        for (size_t i = 1; i < seen.size(); ++i)
            EXPECT_LT(seen[i - 1], seen[i]);
        EXPECT_EQ(written - 1, seen.back()) << "the records after the outage are missing";
        for (const std::string& file : files.paths) {
            unsigned int junk = 0;
            EXPECT_EQ(messagesOf(file, junk).size(), dltConvertLines(file)) << file;
        }
        return 0;
    });
    if (result.status == kCannotSetUp)
        GTEST_SKIP() << "no right to mount a tmpfs or to drop capabilities here";
    EXPECT_EQ(0, result.signal);
    EXPECT_EQ(0, result.status) << result.out << result.err;
}

INSTANTIATE_TEST_SUITE_P(Obstacles, FileRotationObstacle,
                         ::testing::Values(ObstacleCase{"FullDisk", Obstacle::FullDisk},
                                           ObstacleCase{"ReadOnlyDirectory",
                                                        Obstacle::ReadOnlyDirectory}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- Restarts ------------------------------------------------------------------------------------

// A process started five times with file_keep 3 (or 0, or the default 1) on one path leaves
// the last runs readable, each file with its run's record, dlt-convert reading every one.
struct KeepCase {
    const char* name;
    const char* keepSetting;  // null: the default
    unsigned int files;
};

class FileKeep : public ::testing::TestWithParam<KeepCase> {};

TEST_P(FileKeep, RestartsLeaveTheLastRunsReadable) {
    const KeepCase c = GetParam();
    TempDir dir("qel-keep");
    const std::string path = dir.file("app.dlt");
    for (int run = 0; run < 5; ++run) {
        std::vector<std::string> argv = {logTool(), "--output", "file:" + path};
        if (c.keepSetting != nullptr)
            argv.push_back(std::string("--main.file_keep=") + c.keepSetting);
        argv.push_back("run " + std::to_string(run));
        const auto result = qel::test::runProgram(argv);
        ASSERT_EQ(0, result.status) << result.err;
    }
    const std::vector<std::string> files = filesOldestFirst(path);
    ASSERT_EQ(c.files, files.size());
    for (size_t i = 0; i < files.size(); ++i) {
        const auto converted = qel::test::runProgram({QEL_DLT_CONVERT, "-a", files[i]});
        EXPECT_EQ(0, converted.status);
        const std::string run = "run " + std::to_string(5 - files.size() + i);
        EXPECT_NE(std::string::npos, converted.out.find(run)) << files[i] << " lacks " << run;
    }
}

INSTANTIATE_TEST_SUITE_P(Settings, FileKeep,
                         ::testing::Values(KeepCase{"KeepThree", "3", 4},
                                           KeepCase{"Default", nullptr, 2},
                                           KeepCase{"KeepNone", "0", 1}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- Storage clock -------------------------------------------------------------------------------

// The storage time is the monotonic clock by default (DLT readers date it 1970) and the wall
// clock with --clock realtime (storage_clock = realtime).
TEST(FileStorageClock, MonotonicByDefaultWallClockWhenAsked) {
    TempDir dir("qel-clock");
    for (const char* clock : {"monotonic", "realtime"}) {
        const std::string path = dir.file(std::string(clock) + ".dlt");
        const time_t before = ::time(nullptr);
        const auto result = qel::test::runProgram(
            {logTool(), "--output", "file:" + path, "--clock", clock, "dated"});
        const time_t after = ::time(nullptr);
        ASSERT_EQ(0, result.status) << result.err;
        const std::string content = readFile(path);
        ASSERT_GE(content.size(), 16u);
        const uint32_t seconds =
            qel::test::dlt::readLe32(reinterpret_cast<const unsigned char*>(content.data()) + 4);
        struct timespec boot;
        clock_gettime(CLOCK_MONOTONIC, &boot);
        if (std::string(clock) == "realtime") {
            EXPECT_GE(static_cast<time_t>(seconds), before);
            EXPECT_LE(static_cast<time_t>(seconds), after);
        } else {
            EXPECT_LE(static_cast<time_t>(seconds), boot.tv_sec);
        }
    }
    const auto bad = qel::test::runProgram({logTool(), "--clock", "solar", "x"});
    EXPECT_EQ(2, bad.status);
    EXPECT_NE(std::string::npos, bad.err.find("monotonic or realtime")) << bad.err;
}

}  // namespace
