// An application's view of the memory statistics: only the installed headers, only the shared
// library. Every declaration of those headers is used once, so that one the library does not
// export fails to link here.

#include <cstdint>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include <qel/base/memory/AllocStatistic.h>
#include <qel/base/memory/AllocStatisticLog.pb.h>
#include <qel/base/memory/AllocStatisticText.h>
#include <qel/base/memory/GlobalAllocCounts.h>
#include <qel/base/memory/GlobalAlloc_GLibC.h>
#include <qel/base/memory/MemoryStatisticBase.h>

namespace {

using NAllocStatisticLog::AllocStatisticBuffer;
using NAllocStatisticLog::AllocStatisticDump;
using qel::base::memory::AllocStatistic;
using qel::base::memory::MemoryStatisticBase;

// A statistic source of the application's own, over a record it keeps itself.
class PoolStatistic : public MemoryStatisticBase {
public:
    PoolStatistic() : MemoryStatisticBase("Pool") {}

    bool report(AllocStatisticDump& dump, int arg) override {
        AllocStatisticBuffer buffer;
        if (!fill(buffer, arg)) {
            return false;
        }
        dump.add_buffers()->CopyFrom(buffer);
        return true;
    }
    bool fill(AllocStatisticBuffer& buffer, int /*arg*/) override {
        buffer.set_name(getName());
        return m_Record.fill(buffer, "pool");
    }

    AllocStatistic m_Record;
};

TEST(MemoryPublicInterface, ApplicationReportsThroughEveryInstalledDeclaration) {
    PoolStatistic pool;
    AllocStatisticDump dump;
    EXPECT_FALSE(pool.report(dump, 0));
    int block = 0;
    pool.m_Record.recordAlloc(&block, 64);
    pool.m_Record.recordFree(&block, 16);
    ASSERT_TRUE(pool.report(dump, 0));

    MemoryStatisticBase plain("plain");
    AllocStatisticBuffer nothing;
    EXPECT_FALSE(plain.report(dump, 0));
    EXPECT_FALSE(plain.fill(nothing, 0));

    // This process allocates through the library, so the global record has counted already.
    auto& global = qel::base::memory::detail::GlobalAlloc_GLibC::instance();
    EXPECT_EQ(global.getName(), "GlobalAlloc");
    ASSERT_TRUE(global.report(dump, 0));
    AllocStatisticBuffer globalFill;
    ASSERT_TRUE(global.fill(globalFill, 0));
    QelAllocCounts counts;
    qel_memory_global_counts(&counts);
    EXPECT_GE(counts.allocCount, globalFill.alloc_count());
    EXPECT_GT(counts.allocBytes, 0u);

    ASSERT_GE(dump.buffers_size(), 2);
    std::ostringstream text;
    EXPECT_TRUE(qel::base::memory::writeAllocStatistic(text, dump.buffers(0)));
    text << '|' << dump.buffers(1);
    const std::string line = text.str();
    EXPECT_EQ(line.rfind("Name: Pool; Instance: ", 0), 0u) << line;
    EXPECT_NE(line.find("Seq: 2; Alloc: #1, 64 bytes; Free: #1, 16 bytes; Active: 48 bytes; "
                        "Event: pool; |Name: GlobalAlloc; Absolute; "),
              std::string::npos)
        << line;
}

}  // namespace
