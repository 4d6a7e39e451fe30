// The callback stream: framing of each piece for the application's callback, and a replaced
// callback while threads write.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "log/output/LogCallbackStream.h"
#include "log/output/LogContentQueue.h"

#include "support/Eventually.h"

namespace {

using namespace qel::base::log;
using Bytes = std::vector<unsigned char>;

std::vector<Bytes>* g_Messages = nullptr;
void collect(const char* data, size_t length) {
    g_Messages->push_back(Bytes(data, data + length));
}

TEST(LogCallbackStream, CounterStartsAtZeroAndWrapsAfter255) {
    std::vector<Bytes> messages;
    g_Messages = &messages;
    auto queue = LogContentQueue::create(4);
    LogCallbackStream stream(queue, &collect, false);
    for (int i = 0; i < 257; ++i)
        queue->write("p", 1);
    g_Messages = nullptr;
    ASSERT_EQ(257u, messages.size());
    EXPECT_EQ(0, messages[0][1]);
    EXPECT_EQ(255, messages[255][1]);
    EXPECT_EQ(0, messages[256][1]);
    EXPECT_EQ(Bytes({0x15, 0x00, 0x00, 0x05, 'p'}), messages[0]);
}

std::atomic<unsigned int> g_OldCalls{0};
std::atomic<unsigned int> g_NewCalls{0};
void countOld(const char*, size_t) {
    g_OldCalls.fetch_add(1);
}
void countNew(const char*, size_t) {
    g_NewCalls.fetch_add(1);
}

// Once a new stream is attached and the old one destroyed, the old callback is never called
// again, while threads keep writing.
TEST(LogCallbackStreamReplacement, ReplacedCallbackIsNeverCalledAgainWhileThreadsWrite) {
    auto queue = LogContentQueue::create(10);
    auto old = std::make_unique<LogCallbackStream>(queue, &countOld, false);
    std::atomic<bool> stop{false};
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t) {
        writers.emplace_back([&] {
            while (!stop.load())
                queue->write("piece", 5);
        });
    }
    ASSERT_TRUE(qel::test::eventually([] { return g_OldCalls.load() > 100; }));
    LogCallbackStream replacement(queue, &countNew, false);
    old.reset();
    const unsigned int oldCalls = g_OldCalls.load();
    ASSERT_TRUE(qel::test::eventually([] { return g_NewCalls.load() > 100; }));
    stop = true;
    for (std::thread& t : writers)
        t.join();
    EXPECT_EQ(oldCalls, g_OldCalls.load());
}

}  // namespace
