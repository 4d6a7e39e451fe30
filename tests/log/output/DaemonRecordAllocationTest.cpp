// The daemon output composes every record in its own buffer: no heap allocation per record or
// per argument once the logger exists. The test program counts operator new, so it runs on its
// own.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include <gtest/gtest.h>
#include <boost/make_shared.hpp>

#include <qel/base/log/DltDaemonLogger.h>
#include <qel/base/log/ProcessState.h>

#include "support/CountingNew.h"
#include "support/ScopedEnv.h"
#include "support/TempDir.h"

namespace {

using qel::base::log::Anchor;
using qel::base::log::DltDaemonLogger;
using qel::base::log::DltTender;
using qel::base::log::EMessageLogInfo;

TEST(DaemonRecordAllocation, RecordsOfEveryKindAllocateNothing) {
    qel::base::log::state::setOutputMask(0xC0F);
    qel::test::ScopedEnv pipeDir("DLT_PIPE_DIR", std::nullopt);
    qel::test::TempDir dir("qel-alloc");
    const std::string fifo = dir.file("dlt");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // The reader is opened before the logger: a non-blocking open for reading succeeds on a FIFO
    // without a writer, whereas a non-blocking open for writing fails while nobody has it open for
    // reading.
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    DltDaemonLogger logger(fifo, "", "");
    ASSERT_TRUE(logger.isOpen());
    auto anchor = boost::make_shared<Anchor>("qel::test::Allocation", "ALLO");
    DltTender tender;
    tender.set_process_id(1);
    tender.set_thread_id(2);
    const std::string text = "value 17 of 100";
    const std::string note = "max 3 per second";
    const std::string data(200, 'd');
    const std::string definition = "qel::*=0x1f";

    const auto oneOfEach = [&] {
        logger.LogMessage(anchor, text, "", EMessageLogInfo::DEBUG, 1, tender);
        logger.LogMessage(anchor, text, note, EMessageLogInfo::WARN, 2, tender);
        logger.LogMessage(anchor, 0x1234u, data, EMessageLogInfo::DEBUG, 3, tender);
        logger.LogContext(anchor, 0xD0F, definition, 4, tender);
    };
    char sink[65536];
    oneOfEach();  // first use of process-wide values
    // Empties the pipe, so that the bytes counted below come from the measured records. The
    // non-blocking read ends the loop once nothing is left.
    while (::read(reader, sink, sizeof sink) > 0) {
    }
    const unsigned long before = qel::test::newCalls();
    for (int i = 0; i < 100; ++i)
        oneOfEach();
    // Taken straight after the loop, before the checks, whose own allocations would otherwise be
    // counted. The pipe is not read meanwhile, so it has to hold all 400 records.
    const unsigned long news = qel::test::newCalls() - before;
    size_t received = 0;
    for (ssize_t n; (n = ::read(reader, sink, sizeof sink)) > 0;)
        received += static_cast<size_t>(n);
    ::close(reader);
    EXPECT_EQ(news, 0u) << "allocations in 400 records";
    EXPECT_EQ(logger.lostMessages(), 0u);
    // A lower bound: a record with a two-character text already takes 48 bytes, and the shortest
    // text here has 15 characters.
    EXPECT_GT(received, 400u * 48u);
}

}  // namespace
