// Start operations that cannot start their output: they return false, leave the output that was
// there before in place and say why in one line on standard error. Each case runs in a process
// of its own, since an output is process-wide.
#include <fcntl.h>
#include <sched.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/make_shared.hpp>

#include <qel/base/log/Context.h>
#include <qel/base/log/Logger.h>
#include <qel/base/log/ProcessState.h>

#include "support/ChildProcess.h"
#include "support/DltMessages.h"
#include "support/ScopedEnv.h"
#include "support/TempDir.h"

namespace {

using namespace qel::base::log;
using qel::test::ChildResult;
using qel::test::runInChild;
namespace dlt = qel::test::dlt;

constexpr int kSkipped = 77;

// The texts of the records the callback output handed over, in the child.
std::vector<std::string> g_Texts;

void capture(const char* data, size_t length) {
    dlt::Message m;
    if (dlt::parseMessage(reinterpret_cast<const unsigned char*>(data), length, m) &&
        m.ctid != "CTXT")
        g_Texts.push_back(m.text());
}

bool captured(const std::string& prefix) {
    return std::any_of(g_Texts.begin(), g_Texts.end(),
                       [&](const std::string& t) { return t.rfind(prefix, 0) == 0; });
}

// A read-only file system on `dir` in a mount namespace of the child's own.
bool readOnlyMount(const std::string& dir) {
    return ::unshare(CLONE_NEWNS) == 0 &&
           ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
           ::mount("tmpfs", dir.c_str(), "tmpfs", MS_RDONLY, "size=64k") == 0;
}

struct FailingStart {
    const char* what;
    // Prepares what the start operation meets; false when the child cannot (the case skips).
    std::function<bool()> prepare;
    std::function<bool()> start;
    // The line on standard error.
    std::string says;
    unsigned int outputMask = 0xC0F;
};

}  // namespace

TEST(StartFailure, OutputBeforeStaysAndTheReasonIsOneLine) {
    qel::test::TempDir dir("qel-start");
    const std::string file = dir.write("file", "x");
    const std::string fifo = dir.file("dlt");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string reader = dir.file("reader");
    ASSERT_EQ(::mkfifo(reader.c_str(), 0600), 0);
    const int readerFd = ::open(reader.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(readerFd, 0);
    const std::string link = dir.file("link");
    ASSERT_EQ(::symlink(reader.c_str(), link.c_str()), 0);
    const std::string readOnly = dir.file("ro");
    ASSERT_EQ(::mkdir(readOnly.c_str(), 0700), 0);
    const std::string daemonHint =
        " cannot be opened (is dlt-daemon running? DLT_PIPE_DIR names the directory of its FIFO); "
        "no daemon output started\n";
    auto noFile = [](const std::string& path, const char* why) {
        return "startFile: cannot write '" + path + "' (" + why + "); no file output started\n";
    };
    auto always = [] { return true; };

    const FailingStart cases[] = {
        {"file in a missing directory", always,
         [&] { return Logger::startFile(dir.file("missing/x.dlt"), true); },
         noFile(dir.file("missing/x.dlt"), strerror(ENOENT))},
        {"file that is a directory", always, [&] { return Logger::startFile(dir.path(), true); },
         noFile(dir.path(), strerror(EISDIR))},
        {"file below a file", always, [&] { return Logger::startFile(file + "/x.dlt", true); },
         noFile(file + "/x.dlt", strerror(ENOTDIR))},
        {"file on a read-only file system", [&] { return readOnlyMount(readOnly); },
         [&] { return Logger::startFile(readOnly + "/x.dlt", true); },
         noFile(readOnly + "/x.dlt", strerror(EROFS))},
        {"file without a name", always, [] { return Logger::startFile("", true); },
         noFile("", strerror(ENOENT))},
        {"daemon FIFO missing", always, [&] { return Logger::startDaemon(dir.file("none")); },
         "startDaemon: FIFO " + dir.file("none") + " (does not exist)" + daemonHint},
        {"daemon FIFO that is a file", always, [&] { return Logger::startDaemon(file); },
         "startDaemon: FIFO " + file + " (is not a FIFO)" + daemonHint},
        {"daemon FIFO without reader", always, [&] { return Logger::startDaemon(fifo); },
         "startDaemon: FIFO " + fifo + " (has no reader)" + daemonHint},
        {"daemon FIFO behind a link", always, [&] { return Logger::startDaemon(link); },
         "startDaemon: FIFO " + link + " (is a symbolic link)" + daemonHint},
        {"daemon output without 0x400", always, [&] { return Logger::startDaemon(reader); },
         "startDaemon: the output mask lacks 0x400 (register with the DLT output), which the "
         "daemon output needs; no daemon output started\n",
         0x80F},
        {"no message logger", always,
         [] { return Logger::startAnyLogger(boost::shared_ptr<IMessageLogger>()); },
         "startAnyLogger: no message logger given; nothing started\n"},
    };
    qel::test::ScopedEnv noPipeDir("DLT_PIPE_DIR", std::nullopt);
    for (const auto& c : cases) {
        for (const bool outputBefore : {true, false}) {
            const ChildResult r = runInChild([&] {
                if (!c.prepare())
                    return kSkipped;
                if (!Logger::create("STRT", "start", "ECS1", nullptr, c.outputMask, 1024, 100, true,
                                    false))
                    return 2;
                if (outputBefore && !Logger::startCallback(&capture))
                    return 3;
                const boost::shared_ptr<IMessageLogger> before = Logger::getMessageLogger();
                ContextStandard context("start::failure", 0xC1F, nullptr);
                EXPECT_FALSE(c.start());
                EXPECT_EQ(Logger::getMessageLogger(), before);
                EXPECT_EQ(Logger::isConnected(), outputBefore);
                context.warn("after the failed start");
                EXPECT_EQ(captured("after the failed start"), outputBefore);
                Logger::reset(false);
                return 0;
            });
            if (r.status == kSkipped) {
                std::cout << "skipped: " << c.what << " (no mount namespace)\n";
                continue;
            }
            EXPECT_EQ(r.status, 0) << c.what << (outputBefore ? "" : ", no output before") << "\n"
                                   << r.out << r.err;
            EXPECT_EQ(r.err, c.says) << c.what;
        }
    }
    ::close(readerFd);
}

// The record of a failed file start goes into the output that stays.
TEST(StartFailure, FailedFileStartIsAlsoARecordInTheOutputThatStays) {
    qel::test::TempDir dir("qel-start");
    const std::string path = dir.file("missing/x.dlt");
    const ChildResult r = runInChild([&] {
        if (!Logger::create("STRT", "start", "ECS1", nullptr, 0xC0F, 1024, 100, true, false) ||
            !Logger::startCallback(&capture))
            return 2;
        Logger::startFile(path, true);
        EXPECT_TRUE(captured("startFile: cannot write '" + path + "'"));
        Logger::reset(false);
        return 0;
    });
    EXPECT_EQ(r.status, 0) << r.out << r.err;
}
