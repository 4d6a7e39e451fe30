// Framing of the file and callback streams: storage header, HTYP, counter and LEN in front of
// each piece, one write per message.
#include <gtest/gtest.h>

#include <stdio.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <qel/base/log/ProcessState.h>
#include "log/LogCallbackStream.h"
#include "log/LogContentQueue.h"
#include "log/LogFileStream.h"

namespace {

using namespace qel::base::log;
using Bytes = std::vector<unsigned char>;

std::string tempPath(const char* stem) {
    // The process id keeps test processes that run at the same time from sharing a file.
    return std::string("/tmp/qel_") + stem + "_" + std::to_string(getpid()) + ".dlt";
}

Bytes readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(LogFileStream, WritesStorageHeaderPrefixAndPiece) {
    const std::string path = tempPath("filestream");
    // The ECU id is process-wide, so it is put back after the write. "FS" is shorter than the
    // four-byte field and thus shows the zero padding.
    const std::string previousEcu = state::ecuId();
    state::setEcuId("FS");
    {
        // The inner scope destroys the stream before the file is read back.
        auto queue = LogContentQueue::create(4);
        LogFileStream stream(queue, path, true);
        ASSERT_TRUE(stream.isOpen());
        queue->write("0123456789", 10);
        EXPECT_EQ(0u, stream.queueSize());
    }
    state::setEcuId(previousEcu);
    const Bytes file = readFile(path);
    // Storage header, prefix and piece. This must be an ASSERT, because the ranges below would run
    // past the end of a shorter file.
    ASSERT_EQ(16u + 4 + 10, file.size());
    EXPECT_EQ(Bytes({0x44, 0x4C, 0x54, 0x01}), Bytes(file.begin(), file.begin() + 4));
    EXPECT_EQ(Bytes({'F', 'S', 0, 0}), Bytes(file.begin() + 12, file.begin() + 16));
    // LEN is stored high byte first and counts the 4 prefix bytes and the 10 of the piece, but not
    // the storage header.
    EXPECT_EQ(Bytes({0x15, 0x00, 0x00, 14}), Bytes(file.begin() + 16, file.begin() + 20));
    EXPECT_EQ(Bytes({'0', '1'}), Bytes(file.begin() + 20, file.begin() + 22));
    unlink(path.c_str());
}

TEST(LogFileStream, WithoutStorageHeaderAndTruncatesAnExistingFile) {
    const std::string path = tempPath("truncate");
    {
        std::ofstream old(path, std::ios::binary);
        old << std::string(100, 'o');
    }
    {
        auto queue = LogContentQueue::create(4);
        LogFileStream stream(queue, path, false);
        queue->write("ab", 2);
    }
    // LEN is 4 + 2. Appending instead of truncating would leave the 100 old bytes in front.
    EXPECT_EQ(Bytes({0x15, 0x00, 0x00, 0x06, 'a', 'b'}), readFile(path));
    unlink(path.c_str());
}

TEST(LogFileStream, UnopenableFileWritesNothing) {
    auto queue = LogContentQueue::create(4);
    LogFileStream stream(queue, "/nonexistent-dir/x.dlt", true);
    EXPECT_FALSE(stream.isOpen());
    queue->write("ab", 2);
    // The piece is dropped, not kept for later, so a stream without a file does not fill the
    // queue.
    EXPECT_EQ(0u, queue->queueSize());
}

// collect() has no parameter for a target, so it finds the vector here. The pointer must be set
// before the first write.
std::vector<Bytes>* g_Messages = nullptr;
void collect(const char* data, size_t length) {
    g_Messages->push_back(Bytes(data, data + length));
}

TEST(LogCallbackStream, CounterStartsAtZeroAndWrapsAfter255) {
    std::vector<Bytes> messages;
    g_Messages = &messages;
    auto queue = LogContentQueue::create(4);
    LogCallbackStream stream(queue, &collect, false);
    // 257 is the smallest count that shows the wrap: message 255 carries 255 and message 256
    // carries 0 again.
    for (int i = 0; i < 257; ++i)
        queue->write("p", 1);
    g_Messages = nullptr;
    ASSERT_EQ(257u, messages.size());
    EXPECT_EQ(0, messages[0][1]);
    EXPECT_EQ(255, messages[255][1]);
    EXPECT_EQ(0, messages[256][1]);
    EXPECT_EQ(Bytes({0x15, 0x00, 0x00, 0x05, 'p'}), messages[0]);
}

}  // namespace
