// Thread names: a worker thread of the library announces its name in an NThreadName.ThreadName
// record, and the decoder shows that name on the records the thread writes afterwards.
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include <qel/base/log/Context.h>
#include <qel/base/log/Logger.h>
#include "os/IThread.h"

#include "DecodedFile.h"
#include "support/ChildProcess.h"
#include "support/TempDir.h"

namespace {

using qel::base::log::ContextStandard;
using qel::base::log::Logger;

TEST(DecodeThreadNames, RecordsOfANamedWorkerCarryItsName) {
    qel::test::TempDir dir("qel-decode-threads");
    const std::string path = dir.file("threads.dlt");
    const auto written = qel::test::runInChild([&] {
        if (!Logger::create("THRD", "threads", "THE1", nullptr, 0x400, 1024, 100, true, false) ||
            !Logger::startFile(path, true) || !Logger::finishInit())
            return 2;
        ContextStandard log("threads::Worker", 0xD1F, nullptr);
        log.debug("from the main thread");
        std::atomic<bool> started{false};
        auto worker = qel::base::os::IThread::create("decode-worker");
        // The name is announced by start() after the thread exists; the worker waits for it.
        worker->start(
            [&] {
                while (!started)
                    std::this_thread::yield();
                log.debug("from the worker");
                return false;
            },
            {});
        started = true;
        worker->join();
        worker->stop();
        Logger::reset(false);
        return 0;
    });
    ASSERT_EQ(0, written.status) << written.err;

    const qel::test::DecodedFile file(qel::test::readFile(path));
    const auto records = file.of("threads::Worker");
    ASSERT_EQ(2u, records.size());
    EXPECT_EQ("from the main thread", records[0].text);
    EXPECT_EQ("", records[0].thread);
    EXPECT_EQ("from the worker", records[1].text);
    EXPECT_EQ("decode-worker", records[1].thread);
    EXPECT_NE(std::string::npos, records[1].line.find(" debug [decode-worker] from the worker"));
    bool announced = false;
    for (const auto& r : file.records)
        announced = announced || (r.message == "NThreadName.ThreadName" &&
                                  r.line.find("name: \"decode-worker\"") != std::string::npos);
    EXPECT_TRUE(announced);
}

}  // namespace
