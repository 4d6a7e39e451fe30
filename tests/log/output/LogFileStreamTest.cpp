// The file stream: framing (storage header, HTYP, counter and LEN in front of each
// piece), outputs that fail (full file systems, file size limits, /dev/full, FIFOs without or
// losing their reader), and streams replaced while threads write.
#include <gtest/gtest.h>

#include <sched.h>

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <qel/base/log/Limiters.h>
#include <qel/base/log/ProcessState.h>
#include "log/TestClocks.h"
#include "log/output/LogContentQueue.h"
#include "log/output/LogFileStream.h"
#include "os/AppendMapping.h"
#include "os/Clock.h"
#include "os/ReadSection.h"

#include "support/ChildProcess.h"
#include "support/CoreFixture.h"
#include "support/DltMessages.h"
#include "support/Eventually.h"
#include "support/SmallFileSystem.h"
#include "support/TempDir.h"

namespace {

using namespace qel::base::log;
using qel::test::readFile;
using qel::test::TempDir;
using Bytes = std::vector<unsigned char>;

Bytes bytesOf(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

// A content piece as the stream logger makes it (ECU, TMSP, extended header, arguments) with one
// string argument "piece <i>" padded with 'x' to `textSize` characters; TMSP is the index
// unless given.
std::string piece(unsigned int index, size_t textSize, uint32_t timestamp) {
    std::string text = "piece " + std::to_string(index) + " ";
    text.resize(textSize, 'x');
    std::string p("TEST", 4);
    for (int shift = 24; shift >= 0; shift -= 8)
        p += static_cast<char>((timestamp >> shift) & 0xFF);
    p += std::string("\x41\x01", 2) + "APP1" + "CTX1";
    p += std::string("\x00\x02\x00\x00", 4);
    p += static_cast<char>(text.size() & 0xFF);
    p += static_cast<char>(text.size() >> 8);
    return p + text;
}

std::string piece(unsigned int index, size_t textSize) {
    return piece(index, textSize, index);
}

// A mapped file holds zeros after its content while its stream is alive (and after a crash).
std::string withoutTrailingZeros(std::string content) {
    const size_t end = content.find_last_not_of('\0');
    content.resize(end == std::string::npos ? 0 : end + 1);
    return content;
}

// The index a message made from piece() carries, or -1.
int indexOf(const qel::test::dlt::Message& m) {
    unsigned int index = 0;
    return sscanf(m.text().c_str(), "piece %u ", &index) == 1 ? static_cast<int>(index) : -1;
}

TEST(LogFileStream, WritesStorageHeaderPrefixAndPiece) {
    TempDir dir;
    const std::string path = dir.file("out.dlt");
    const std::string previousEcu = state::ecuId();
    state::setEcuId("FS");
    {
        auto queue = LogContentQueue::create(4);
        LogFileStream stream(queue, path, true);
        ASSERT_TRUE(stream.isOpen());
        queue->write("0123456789", 10);
        EXPECT_EQ(0u, stream.queueSize());
    }
    state::setEcuId(previousEcu);
    const Bytes file = bytesOf(readFile(path));
    ASSERT_EQ(16u + 4 + 10, file.size());
    EXPECT_EQ(Bytes({0x44, 0x4C, 0x54, 0x01}), Bytes(file.begin(), file.begin() + 4));
    EXPECT_EQ(Bytes({'F', 'S', 0, 0}), Bytes(file.begin() + 12, file.begin() + 16));
    EXPECT_EQ(Bytes({0x15, 0x00, 0x00, 14}), Bytes(file.begin() + 16, file.begin() + 20));
    EXPECT_EQ(Bytes({'0', '1'}), Bytes(file.begin() + 20, file.begin() + 22));
}

TEST(LogFileStream, WithoutStorageHeaderAndTruncatesAnExistingFile) {
    TempDir dir;
    const std::string path = dir.write("out.dlt", std::string(100, 'o'));
    {
        auto queue = LogContentQueue::create(4);
        LogFileStream stream(queue, path, false);
        queue->write("ab", 2);
    }
    EXPECT_EQ(Bytes({0x15, 0x00, 0x00, 0x06, 'a', 'b'}), bytesOf(readFile(path)));
}

TEST(LogFileStream, UnopenableFileWritesNothingAndCountsEveryRecord) {
    auto queue = LogContentQueue::create(4);
    LogFileStream stream(queue, "/nonexistent-dir/x.dlt", true);
    EXPECT_FALSE(stream.isOpen());
    queue->write("ab", 2);
    queue->write("cd", 2);
    EXPECT_EQ(0u, queue->queueSize());
    EXPECT_EQ(2u, stream.lostMessages());
}

// --- Outputs that fill up ---------------------------------------------------------------------

// Exit status of a child that could not set up its output (no right to mount).
constexpr int kCannotSetUp = 77;

enum class Full { Tmpfs, FileSizeLimit, DevFull };

struct FullCase {
    const char* name;
    Full kind;
    // Through a shared mapping (grown in steps of 64 KiB here), or with write(2).
    bool mapped;
    int threads;
};

class LogFileStreamFull : public qel::test::CoreFixture,
                          public ::testing::WithParamInterface<FullCase> {};

uint64_t g_LimiterNow = 0;
// Every report passes its limiter, so the last one tells the final count.
uint64_t advancingClock() {
    return g_LimiterNow += 100000;
}

size_t textSizeOf(unsigned int index) {
    return 20 + index * 37 % 280;
}

// Pieces of 20 to 300 characters, from one or more threads, into an output with room for a
// small part of them, then room again (except /dev/full) and one more piece. The file must hold
// whole messages only, each thread's in its order, with the counter of its frame; every piece
// that is not there is counted, and the count reported once writing works again.
TEST_P(LogFileStreamFull, KeepsWholeMessagesAndCountsEveryLoss) {
    const FullCase full = GetParam();
    const auto result = qel::test::runInChild([&]() -> int {
        TempDir dir("qel-full");
        std::string path = dir.file("out.dlt");
        std::string filler;
        const unsigned int pieces = full.mapped ? 3000 : 400;
        if (full.kind == Full::Tmpfs) {
            if (!qel::test::mountSmallTmpfs(dir.path(), full.mapped ? 262144 : 16384))
                return kCannotSetUp;
            filler = dir.write("filler", std::string(full.mapped ? 65536 : 4096, 'f'));
        } else if (full.kind == Full::FileSizeLimit) {
            // SIGXFSZ keeps its default action: a write at the limit would kill the process.
            struct rlimit limit;
            ::getrlimit(RLIMIT_FSIZE, &limit);
            limit.rlim_cur = full.mapped ? 200000 : 12000;
            ::setrlimit(RLIMIT_FSIZE, &limit);
        } else {
            path = "/dev/full";
        }
        qel::base::log::testclocks::setLimiterClock(&advancingClock);
        LogFileStream::setMappingForTesting(full.mapped);
        qel::base::os::AppendMapping::setGeometryForTesting(1 << 20, 1 << 16);
        // The piece after the outage finds the room at once.
        qel::base::os::AppendMapping::setGrowthRetryForTesting(0);
        auto queue = LogContentQueue::create(4);
        auto owned = std::make_unique<LogFileStream>(queue, path, true);
        LogFileStream& stream = *owned;
        EXPECT_EQ(full.mapped, stream.isMapped());
        std::vector<std::thread> threads;
        for (int t = 0; t < full.threads; ++t) {
            threads.emplace_back([&, t] {
                for (unsigned int i = 0; i < pieces / full.threads; ++i) {
                    const unsigned int index = static_cast<unsigned int>(t) * 10000 + i;
                    const std::string p = piece(index, textSizeOf(index));
                    queue->write(p.data(), p.size());
                }
            });
        }
        for (std::thread& t : threads)
            t.join();
        EXPECT_GT(stream.lostMessages(), 0u);

        if (full.kind == Full::Tmpfs) {
            ::unlink(filler.c_str());
        } else if (full.kind == Full::FileSizeLimit) {
            struct rlimit limit;
            ::getrlimit(RLIMIT_FSIZE, &limit);
            limit.rlim_cur = limit.rlim_max;
            ::setrlimit(RLIMIT_FSIZE, &limit);
        }
        recorder->clear();
        constexpr unsigned int kLast = 99999;
        const std::string last = piece(kLast, textSizeOf(kLast));
        queue->write(last.data(), last.size());
        const unsigned int lost = stream.lostMessages();
        const std::string content =
            full.kind == Full::DevFull ? "" : withoutTrailingZeros(readFile(path));
        owned.reset();
        if (full.kind != Full::DevFull) {
            EXPECT_EQ(content, readFile(path)) << "the file is not cut back to its content";
        }
        bool complete = false;
        const auto messages = qel::test::dlt::splitStored(content, &complete);
        EXPECT_TRUE(complete) << "a message in the file is cut, or followed by other bytes";
        EXPECT_EQ(pieces + 1, messages.size() + lost);
        std::vector<int> previous(static_cast<size_t>(full.threads), -1);
        for (const auto& m : messages) {
            const int index = indexOf(m);
            if (index < 0) {
                ADD_FAILURE() << "a message that is not one of the pieces";
                break;
            }
            EXPECT_EQ(textSizeOf(static_cast<unsigned int>(index)), m.text().size())
                << "piece " << index;
            if (index == static_cast<int>(kLast))
                continue;
            int& before = previous[static_cast<size_t>(index / 10000)];
            EXPECT_GT(index, before);
            before = index;
            // One thread: the counter of a message is the number of pieces before it.
            if (full.threads == 1) {
                EXPECT_EQ(static_cast<unsigned int>(index) % 256, m.mcnt);
            }
        }
        if (full.kind == Full::DevFull) {
            EXPECT_TRUE(messages.empty());
            EXPECT_TRUE(recorder->texts().empty());
            return 0;
        }
        if (messages.empty())
            return 1;
        EXPECT_EQ(static_cast<int>(kLast), indexOf(messages.back()))
            << "the piece after the outage is missing";
        EXPECT_EQ(std::vector<std::string>(
                      {"Writing " + path + " failed, " + std::to_string(lost) + " records lost"}),
                  recorder->texts());

        // An independent reader finds the same messages.
        const auto converted = qel::test::runProgram({QEL_DLT_CONVERT, "-a", path});
        EXPECT_EQ(0, converted.status);
        size_t lines = 0;
        for (char c : converted.out)
            lines += c == '\n';
        EXPECT_EQ(messages.size(), lines);
        return 0;
    });
    if (result.status == kCannotSetUp)
        GTEST_SKIP() << "no right to mount a tmpfs here";
    EXPECT_EQ(0, result.signal) << "killed by signal " << result.signal;
    EXPECT_EQ(0, result.status) << result.out << result.err;
}

INSTANTIATE_TEST_SUITE_P(
    Outputs, LogFileStreamFull,
    ::testing::Values(FullCase{"Tmpfs", Full::Tmpfs, false, 1},
                      FullCase{"FileSizeLimit", Full::FileSizeLimit, false, 1},
                      FullCase{"DevFull", Full::DevFull, false, 1},
                      FullCase{"MappedTmpfs", Full::Tmpfs, true, 1},
                      FullCase{"MappedFileSizeLimit", Full::FileSizeLimit, true, 1},
                      FullCase{"MappedTmpfsFourThreads", Full::Tmpfs, true, 4}),
    [](const auto& info) { return std::string(info.param.name); });

// Write system calls of this process so far (each failed growth of a full file is one).
uint64_t writeCalls() {
    const std::string io = readFile("/proc/self/io");
    const size_t at = io.find("syscw: ");
    return at == std::string::npos ? 0 : std::stoull(io.substr(at + 7));
}

// Once the file system is full, a record that finds no room must not try to grow the file each
// time (on a nearly full ext4 a failed growth takes milliseconds, behind the mutex every thread
// waits on): growth is tried again now and then, not per lost record.
TEST(LogFileStreamFullDisk, LostRecordsDoNotEachTryToGrowTheFile) {
    const auto result = qel::test::runInChild([]() -> int {
        TempDir dir("qel-full");
        if (!qel::test::mountSmallTmpfs(dir.path(), 262144))
            return kCannotSetUp;
        dir.write("filler", std::string(65536, 'f'));
        qel::base::os::AppendMapping::setGeometryForTesting(1 << 20, 1 << 16);
        auto queue = LogContentQueue::create(4);
        LogFileStream stream(queue, dir.file("out.dlt"), true);
        EXPECT_TRUE(stream.isMapped());
        unsigned int i = 0;
        while (stream.lostMessages() == 0 && i < 100000) {
            const std::string p = piece(i++, 200);
            queue->write(p.data(), p.size());
        }
        EXPECT_GT(stream.lostMessages(), 0u);
        const uint64_t before = writeCalls();
        constexpr unsigned int kLost = 5000;
        for (unsigned int k = 0; k < kLost; ++k) {
            const std::string p = piece(i++, 200);
            queue->write(p.data(), p.size());
        }
        EXPECT_LT(writeCalls() - before, kLost / 50) << "lost records try to grow the file";
        return 0;
    });
    if (result.status == kCannotSetUp)
        GTEST_SKIP() << "no right to mount a tmpfs here";
    EXPECT_EQ(0, result.status) << result.out << result.err;
}

// --- The mapped file ----------------------------------------------------------------------------

// Eight threads through windows of 1 MiB that move along a file of several MiB (as in a 32-bit
// process), the file growing in steps of 64 KiB: every record whole, each thread's in its order,
// the message counter running in file order, and the file cut back to its content at the end.
TEST(LogFileStreamMapping, ThreadsWritingThroughMovingWindows) {
    qel::base::os::AppendMapping::setGeometryForTesting(1 << 20, 1 << 16);
    TempDir dir;
    const std::string path = dir.file("out.dlt");
    constexpr int kThreads = 8;
    constexpr unsigned int kPerThread = 4000;
    {
        auto queue = LogContentQueue::create(4);
        LogFileStream stream(queue, path, true);
        qel::base::os::AppendMapping::setGeometryForTesting(0, 0);
        ASSERT_TRUE(stream.isMapped());
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                for (unsigned int i = 0; i < kPerThread; ++i) {
                    const unsigned int index = static_cast<unsigned int>(t) * 10000 + i;
                    const std::string p = piece(index, textSizeOf(index));
                    queue->write(p.data(), p.size());
                }
            });
        }
        for (std::thread& t : threads)
            t.join();
        EXPECT_EQ(0u, stream.lostMessages());
    }
    const std::string content = readFile(path);
    EXPECT_GT(content.size(), size_t(4) << 20);
    bool complete = false;
    const auto messages = qel::test::dlt::splitStored(content, &complete);
    EXPECT_TRUE(complete);
    ASSERT_EQ(size_t(kThreads) * kPerThread, messages.size());
    std::vector<int> next(kThreads, 0);
    for (size_t i = 0; i < messages.size(); ++i) {
        const int index = indexOf(messages[i]);
        ASSERT_GE(index, 0);
        ASSERT_EQ(i % 256, messages[i].mcnt) << "message " << i;
        ASSERT_EQ(textSizeOf(static_cast<unsigned int>(index)), messages[i].text().size());
        int& expected = next[static_cast<size_t>(index / 10000)];
        ASSERT_EQ(expected, index % 10000);
        ++expected;
    }
}

// More threads than cores, as on a head unit: threads preempted inside a record while the file
// moves on by windows must not keep each other waiting for a window to be given back (they all
// waited there for ever once two of them did). Every record arrives whole, in each thread's
// order.
TEST(LogFileStreamMapping, ThreadsSharingOneCoreNeverWaitForEachOther) {
    const auto result = qel::test::runInChild(
        []() -> int {
            cpu_set_t allowed;
            CPU_ZERO(&allowed);
            if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0)
                return 1;
            int cpu = 0;
            while (!CPU_ISSET(cpu, &allowed))
                ++cpu;
            CPU_ZERO(&allowed);
            CPU_SET(cpu, &allowed);
            if (::sched_setaffinity(0, sizeof allowed, &allowed) != 0)
                return 1;
            qel::base::os::AppendMapping::setGeometryForTesting(1 << 20, 1 << 16);
            TempDir dir;
            const std::string path = dir.file("out.dlt");
            constexpr int kThreads = 8;
            constexpr unsigned int kPerThread = 200000;
            constexpr int kIndexStride = 1000000;
            unsigned int lost = 0;
            {
                auto queue = LogContentQueue::create(4);
                LogFileStream stream(queue, path, true);
                EXPECT_TRUE(stream.isMapped());
                // Another busy thread on the core, as the rest of an application would be.
                std::atomic<bool> done{false};
                std::thread spinner([&] {
                    while (!done.load()) {
                    }
                });
                std::vector<std::thread> threads;
                for (int t = 0; t < kThreads; ++t) {
                    threads.emplace_back([&, t] {
                        for (unsigned int i = 0; i < kPerThread; ++i) {
                            // As on the record path, the whole record is made inside a section,
                            // so that a preemption is likely to come while the thread is in one.
                            qel::base::os::ReadSection section;
                            const std::string p =
                                piece(static_cast<unsigned int>(t * kIndexStride) + i, 40);
                            queue->write(p.data(), p.size());
                        }
                    });
                }
                for (std::thread& t : threads)
                    t.join();
                lost = stream.lostMessages();
                done.store(true);
                spinner.join();
            }
            unsigned int junk = 0;
            const auto messages = qel::test::dlt::messagesAsReadersFindThem(readFile(path), junk);
            EXPECT_EQ(0u, junk);
            EXPECT_EQ(0u, lost);
            EXPECT_EQ(size_t(kThreads) * kPerThread, messages.size());
            std::vector<int> last(kThreads, -1);
            for (const auto& m : messages) {
                const int index = indexOf(m);
                EXPECT_GE(index, 0);
                if (index < 0)
                    return 1;
                int& previous = last[static_cast<size_t>(index / kIndexStride)];
                EXPECT_GT(index % kIndexStride, previous);
                previous = index % kIndexStride;
            }
            return ::testing::Test::HasFailure() ? 1 : 0;
        },
        std::chrono::seconds(240));
    EXPECT_FALSE(result.timedOut) << "the writers waited for each other";
    EXPECT_EQ(0, result.status) << result.out << result.err;
}

// Pages of files the process has mapped (RssFile, and RssShmem for a file on tmpfs), in KiB.
long residentFileKiB() {
    const std::string status = readFile("/proc/self/status");
    long total = 0;
    for (const char* key : {"RssFile:", "RssShmem:"}) {
        const size_t at = status.find(key);
        if (at != std::string::npos)
            total += std::stol(status.substr(at + strlen(key)));
    }
    return total;
}

// A file far larger than the memory the output may hold of it: the pages the process keeps
// mapped (which top, cgroup limits and the OOM killer count against the application) stay
// within 32 MiB while it grows, and every record is in the file.
TEST(LogFileStreamMapping, ResidentPartOfTheFileStaysBounded) {
    TempDir dir;
    const std::string path = dir.file("out.dlt");
    constexpr uint64_t kFileBytes = uint64_t(160) << 20;
    constexpr long kBoundKiB = 32 * 1024;
    long most = 0;
    unsigned int records = 0;
    {
        auto queue = LogContentQueue::create(4);
        LogFileStream stream(queue, path, true);
        ASSERT_TRUE(stream.isMapped());
        const long before = residentFileKiB();
        const std::string p = piece(0, 1000);
        for (uint64_t written = 0; written < kFileBytes; written += p.size() + 20, ++records) {
            queue->write(p.data(), p.size());
            if (records % 1024 == 0)
                most = std::max(most, residentFileKiB() - before);
        }
        EXPECT_EQ(0u, stream.lostMessages());
    }
    EXPECT_LE(most, kBoundKiB) << "KiB of the file kept mapped";
    bool complete = false;
    EXPECT_EQ(records, qel::test::dlt::splitStored(readFile(path), &complete).size());
    EXPECT_TRUE(complete);
}

// The storage time is the record's own clock reading when that is fresh, and the framing time
// when the record has waited (replayed, kept while disconnected) or carries a clock of its own.
TEST(LogFileStreamMapping, StorageTimeIsTheRecordsOwnOrTheFramingTime) {
    TempDir dir;
    const std::string path = dir.file("out.dlt");
    uint64_t fresh = 0, framedFrom = 0, framedTo = 0;
    {
        auto queue = LogContentQueue::create(4);
        LogFileStream stream(queue, path, true);
        // Read after the stream's own reading: a record that took its clock reading before the
        // stream existed may be older than the stream allows.
        fresh = qel::base::os::clock::timestamp100us();
        const std::string own = piece(0, 30, static_cast<uint32_t>(fresh));
        queue->write(own.data(), own.size());
        framedFrom = qel::base::os::clock::monotonicMilliseconds();
        // Ten seconds old.
        const std::string waited = piece(1, 30, static_cast<uint32_t>(fresh - 100000));
        queue->write(waited.data(), waited.size());
        framedTo = qel::base::os::clock::monotonicMilliseconds();
    }
    const std::string content = readFile(path);
    ASSERT_EQ(2 * (16 + 4 + 18 + 6 + 30), content.size());
    auto storageMs = [&content](size_t at) {
        const auto* p = reinterpret_cast<const unsigned char*>(content.data() + at + 4);
        return uint64_t(qel::test::dlt::readLe32(p)) * 1000 +
               qel::test::dlt::readLe32(p + 4) / 1000;
    };
    EXPECT_EQ(fresh / 10, storageMs(0));
    const uint64_t second = storageMs(content.size() / 2);
    EXPECT_GE(second, framedFrom);
    EXPECT_LE(second, framedTo);
}

// --- FIFOs ------------------------------------------------------------------------------------

// Waits out the interval in which the stream does not look for a new reader.
void afterReopenInterval() {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
}

std::string readAvailable(int fd) {
    std::string out;
    char chunk[4096];
    ssize_t n;
    while ((n = ::read(fd, chunk, sizeof chunk)) > 0)
        out.append(chunk, static_cast<size_t>(n));
    return out;
}

class LogFileStreamFifo : public qel::test::CoreFixture {};

// Without a reader the stream must neither block in open nor when writing; the records are
// counted, and a reader that comes later gets the next ones. A reader that leaves must not
// kill the process with SIGPIPE.
void readerComingAndGoing() {
    TempDir dir("qel-fifo");
    const std::string path = dir.file("fifo");
    EXPECT_EQ(0, ::mkfifo(path.c_str(), 0600));
    auto queue = LogContentQueue::create(4);
    LogFileStream stream(queue, path, true);
    EXPECT_FALSE(stream.isOpen());
    for (unsigned int i = 0; i < 3; ++i)
        queue->write(piece(i, 30).data(), piece(i, 30).size());
    EXPECT_EQ(3u, stream.lostMessages());

    int reader = ::open(path.c_str(), O_RDONLY | O_NONBLOCK);
    afterReopenInterval();
    for (unsigned int i = 3; i < 5; ++i)
        queue->write(piece(i, 30).data(), piece(i, 30).size());
    bool complete = false;
    auto messages = qel::test::dlt::splitStored(readAvailable(reader), &complete);
    EXPECT_TRUE(complete);
    ASSERT_EQ(2u, messages.size());
    EXPECT_EQ(3, indexOf(messages[0]));
    EXPECT_EQ(4, indexOf(messages[1]));

    ::close(reader);
    queue->write(piece(5, 30).data(), piece(5, 30).size());
    EXPECT_EQ(4u, stream.lostMessages());

    reader = ::open(path.c_str(), O_RDONLY | O_NONBLOCK);
    afterReopenInterval();
    queue->write(piece(6, 30).data(), piece(6, 30).size());
    messages = qel::test::dlt::splitStored(readAvailable(reader), &complete);
    EXPECT_TRUE(complete);
    ASSERT_EQ(1u, messages.size());
    EXPECT_EQ(6, indexOf(messages[0]));
    ::close(reader);
}

TEST_F(LogFileStreamFifo, ReaderComingAndGoingNeitherBlocksNorKills) {
    const auto result = qel::test::runInChild(
        [] {
            readerComingAndGoing();
            return 0;
        },
        std::chrono::seconds(20));
    EXPECT_FALSE(result.timedOut) << "the stream blocked on a FIFO without reader";
    EXPECT_EQ(0, result.signal) << "killed by signal " << result.signal;
    EXPECT_EQ(0, result.status) << result.out << result.err;
}

// A reader that stops reading: messages that find no room are lost and counted, the rest
// arrive whole, and only the first message waits for room.
void stalledReader() {
    TempDir dir("qel-fifo");
    const std::string path = dir.file("fifo");
    EXPECT_EQ(0, ::mkfifo(path.c_str(), 0600));
    const int reader = ::open(path.c_str(), O_RDONLY | O_NONBLOCK);
    auto queue = LogContentQueue::create(4);
    LogFileStream stream(queue, path, true);
    EXPECT_TRUE(stream.isOpen());
    constexpr unsigned int kPieces = 3000;
    const auto start = std::chrono::steady_clock::now();
    for (unsigned int i = 0; i < kPieces; ++i) {
        const std::string p = piece(i, 50 + i % 200);
        queue->write(p.data(), p.size());
    }
    const auto spent = std::chrono::steady_clock::now() - start;
    EXPECT_LT(spent, std::chrono::seconds(5)) << "every lost message waited";
    EXPECT_GT(stream.lostMessages(), 0u);
    bool complete = false;
    const auto messages = qel::test::dlt::splitStored(readAvailable(reader), &complete);
    EXPECT_TRUE(complete);
    EXPECT_EQ(kPieces, messages.size() + stream.lostMessages());
    // Later, smaller messages may still find room: in order, with the counter of their frame.
    int previous = -1;
    for (const auto& m : messages) {
        const int index = indexOf(m);
        EXPECT_GT(index, previous);
        EXPECT_EQ(static_cast<unsigned int>(index) % 256, m.mcnt);
        previous = index;
    }
    ::close(reader);
}

TEST_F(LogFileStreamFifo, StalledReaderLosesWholeMessagesOnly) {
    const auto result = qel::test::runInChild(
        [] {
            stalledReader();
            return 0;
        },
        std::chrono::seconds(30));
    EXPECT_FALSE(result.timedOut);
    EXPECT_EQ(0, result.status) << result.out << result.err;
}

// --- Replacement while threads write -----------------------------------------------------------

// A new stream on the same file while a thread keeps writing: the old stream must not write
// into the file after the new one truncated it, so the file holds the new stream's messages
// only, whole, from counter 0 on.
TEST(LogFileStreamReplacement, SameFileWhileWritingHoldsOnlyTheNewStream) {
    TempDir dir;
    const std::string path = dir.file("out.dlt");
    auto queue = LogContentQueue::create(1000);
    auto first = std::make_unique<LogFileStream>(queue, path, true);
    std::atomic<bool> stop{false};
    std::atomic<unsigned int> written{0};
    std::thread writer([&] {
        for (unsigned int i = 0; !stop.load(); ++i) {
            queue->write(piece(i, 40).data(), piece(i, 40).size());
            written.store(i + 1);
        }
    });
    // The writer is inside the first stream's file, and then inside the second's.
    ASSERT_TRUE(qel::test::eventually([&] { return written.load() > 100; }));
    auto second = std::make_unique<LogFileStream>(queue, path, true);
    first.reset();
    const unsigned int atReplacement = written.load();
    ASSERT_TRUE(qel::test::eventually([&] { return written.load() > atReplacement + 100; }));
    stop = true;
    writer.join();
    second.reset();

    bool complete = false;
    const auto messages = qel::test::dlt::splitStored(readFile(path), &complete);
    EXPECT_TRUE(complete);
    ASSERT_FALSE(messages.empty());
    for (size_t i = 0; i < messages.size(); ++i)
        ASSERT_EQ(i % 256, messages[i].mcnt) << "message " << i;
    for (size_t i = 1; i < messages.size(); ++i)
        ASSERT_EQ(indexOf(messages[i - 1]) + 1, indexOf(messages[i]));
}

}  // namespace
