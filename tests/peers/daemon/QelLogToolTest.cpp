// The qel-log tool, run as a program: its error paths, and what it writes, judged by dlt-convert,
// a private dlt-daemon and the test's own message splitter.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/ChildProcess.h"
#include "support/PrivateDaemon.h"
#include "support/TempDir.h"

namespace {

using qel::test::ChildOptions;
using qel::test::ChildResult;
using qel::test::PrivateDaemon;
using qel::test::readFile;
namespace dlt = qel::test::dlt;

// The count in "qel-log: <count> records were lost: ..."; -1 when the line says something else.
long lostCount(const std::string& err) {
    const std::string prefix = "qel-log: ";
    if (err.rfind(prefix, 0) != 0 || err.find(" records were lost: ") == std::string::npos)
        return -1;
    return std::stol(err.substr(prefix.size()));
}

class QelLogToolTest : public ::testing::Test {
protected:
    // Runs qel-log with the arguments, `input` on standard input and DLT_PIPE_DIR = pipeDir
    // (unset when empty); standard output and error are kept.
    ChildResult run(const std::vector<std::string>& args, const std::string& input = "",
                    const std::string& pipeDir = "", const std::string& stdoutPath = "") {
        std::vector<std::string> argv{QEL_LOG_TOOL};
        argv.insert(argv.end(), args.begin(), args.end());
        ChildOptions options;
        options.input = input;
        options.env["DLT_PIPE_DIR"] =
            pipeDir.empty() ? std::nullopt : std::optional<std::string>(pipeDir);
        options.stdoutPath = stdoutPath;
        return qel::test::runProgram(argv, options);
    }

    // Records of one context (the library's own left out), split by the test itself: its id is
    // the one the context's announcement gives with its name.
    static std::vector<dlt::Message> recordsOf(const std::vector<dlt::Message>& all,
                                               const std::string& context) {
        std::string id;
        for (const auto& m : all)
            if (m.ctid == "CTXT" && m.args.size() > 1 && m.args[0].bytes == context)
                id = m.args[1].bytes;
        std::vector<dlt::Message> out;
        for (const auto& m : all)
            if (!id.empty() && m.ctid == id)
                out.push_back(m);
        return out;
    }
    static std::vector<dlt::Message> recordsOf(const std::string& file,
                                               const std::string& context) {
        bool complete = false;
        auto all = dlt::splitStored(readFile(file), &complete);
        EXPECT_TRUE(complete);
        return recordsOf(all, context);
    }

    qel::test::TempDir m_TempDir{"qel-log-test"};
    const std::string m_Dir = m_TempDir.path();
};

TEST_F(QelLogToolTest, BadCommandLinesFailWithOneLine) {
    const struct {
        std::vector<std::string> args;
        const char* says;
    } cases[] = {
        {{"--frobnicate", "x"}, "unknown option '--frobnicate'"},
        {{"--level", "info", "x"}, "bad level 'info'"},
        {{"--level"}, "option --level needs a value"},
        {{"--count", "0", "x"}, "bad count '0'"},
        {{"--count=-3", "x"}, "bad count '-3'"},
        {{"--count", "12abc", "x"}, "bad count '12abc'"},
        {{"--output", "tcp:1", "x"}, "bad output 'tcp:1'"},
        {{"--output", "file:", "x"}, "bad output 'file:'"},
        {{"--app", "", "x"}, "--app needs a non-empty value"},
        {{"--ecu", "ECU12", "x"}, "--ecu 'ECU12' is longer than the 4 characters of a DLT id"},
    };
    for (const auto& c : cases) {
        ChildResult r = run(c.args);
        EXPECT_EQ(r.status, 2) << c.says;
        EXPECT_EQ(r.err.rfind(std::string("qel-log: ") + c.says, 0), 0u) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_EQ(r.out, "");
    }
}

TEST_F(QelLogToolTest, UnusableOutputsFail) {
    ChildResult noDir = run({"--output", "file:" + m_Dir + "/missing/x.dlt", "text"});
    EXPECT_EQ(noDir.status, 1);
    EXPECT_NE(noDir.err.find("cannot write file"), std::string::npos) << noDir.err;
    EXPECT_EQ(std::count(noDir.err.begin(), noDir.err.end(), '\n'), 1) << noDir.err;

    // No daemon reads the FIFO of this directory.
    ChildResult noDaemon = run({"--output", "daemon", "text"}, "", m_Dir);
    EXPECT_EQ(noDaemon.status, 1);
    EXPECT_NE(noDaemon.err.find("cannot open DLT daemon FIFO '" + m_Dir + "/dlt'"),
              std::string::npos)
        << noDaemon.err;
    EXPECT_EQ(std::count(noDaemon.err.begin(), noDaemon.err.end(), '\n'), 1) << noDaemon.err;
}

TEST_F(QelLogToolTest, HelpExitsZero) {
    ChildResult r = run({"--help"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("Usage: qel-log"), std::string::npos);
}

TEST_F(QelLogToolTest, FileOutputAsDltConvertShowsIt) {
    const std::string file = m_Dir + "/out.dlt";
    ChildResult r = run({"--output", "file:" + file, "--ecu", "TEC5", "--app", "TOOL", "--context",
                         "qel::test::Tool", "--level", "warn", "--count", "2", "one", "two words"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");

    auto msgs = recordsOf(file, "qel::test::Tool");
    ASSERT_EQ(msgs.size(), 4u);
    const char* texts[] = {"one", "one", "two words", "two words"};
    for (size_t i = 0; i < msgs.size(); ++i) {
        EXPECT_EQ(msgs[i].text(), texts[i]);
        EXPECT_EQ(msgs[i].level(), 3);
        EXPECT_EQ(msgs[i].apid, "TOOL");
        EXPECT_EQ(msgs[i].ecu, "TEC5");
        EXPECT_EQ(msgs[i].ctid, msgs[0].ctid);
    }

    if (::access(QEL_DLT_CONVERT, X_OK) != 0)
        GTEST_SKIP() << "dlt-convert missing";
    const std::string shown = m_Dir + "/shown.txt";
    std::string cmd =
        std::string("TZ=UTC '") + QEL_DLT_CONVERT + "' -a '" + file + "' > '" + shown + "' 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    std::istringstream lines(readFile(shown));
    std::string line;
    std::vector<std::string> records;
    while (std::getline(lines, line))
        if (line.find(" TOOL " + msgs[0].ctid + " log warn V ") != std::string::npos)
            records.push_back(line);
    ASSERT_EQ(records.size(), 4u) << readFile(shown);
    EXPECT_NE(records[0].find("TEC5 TOOL"), std::string::npos) << records[0];
    EXPECT_NE(records[0].find("[one "), std::string::npos) << records[0];
    EXPECT_NE(records[3].find("[two words "), std::string::npos) << records[3];
}

// A context name longer than a message can carry through every output is cut at a character
// boundary: the records and their announcement arrive, and the run succeeds.
TEST_F(QelLogToolTest, OverlongContextNameIsCutAndTheRunSucceeds) {
    const std::string file = m_Dir + "/long.dlt";
    std::string name = "qel::test::";
    while (name.size() < 70000)
        name += "\xc3\xa4";  // a two-byte character
    ChildResult r = run({"--output", "file:" + file, "--context", name, "long named"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const std::string cut = name.substr(0, 1023);  // 1024 would split a character
    auto msgs = recordsOf(file, cut);
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(msgs[0].text(), "long named");
}

// The library never logs an empty text, so an empty line gives no record.
TEST_F(QelLogToolTest, StandardInputLinesBecomeRecords) {
    const std::string file = m_Dir + "/in.dlt";
    ChildResult r = run({"--output=file:" + file, "--level=verbose"}, "first line\n\nthird line\n");
    ASSERT_EQ(r.status, 0) << r.err;
    auto msgs = recordsOf(file, "qel-log");
    ASSERT_EQ(msgs.size(), 2u);
    EXPECT_EQ(msgs[0].text(), "first line");
    EXPECT_EQ(msgs[1].text(), "third line");
    EXPECT_EQ(msgs[1].level(), 6);
}

TEST_F(QelLogToolTest, CallbackOutputPrintsEachMessageAsHex) {
    ChildResult r = run({"--output", "callback", "--level", "error", "--", "--not-an-option"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::istringstream lines(r.out);
    std::string line;
    std::vector<dlt::Message> all;
    while (std::getline(lines, line)) {
        ASSERT_EQ(line.size() % 2, 0u) << line;
        std::string bytes;
        for (size_t i = 0; i < line.size(); i += 2)
            bytes += static_cast<char>(std::stoi(line.substr(i, 2), nullptr, 16));
        dlt::Message m;
        ASSERT_TRUE(dlt::parseMessage(reinterpret_cast<const unsigned char*>(bytes.data()),
                                      bytes.size(), m))
            << line;
        EXPECT_EQ(m.size, bytes.size()) << "one message per line";
        all.push_back(m);
    }
    auto msgs = recordsOf(all, "qel-log");
    ASSERT_EQ(msgs.size(), 1u) << r.out;
    EXPECT_EQ(msgs[0].text(), "--not-an-option");
    EXPECT_EQ(msgs[0].level(), 2);
    EXPECT_EQ(msgs[0].apid, "QLOG");
}

TEST_F(QelLogToolTest, DaemonOutputReachesARealDaemon) {
    PrivateDaemon daemon;
    if (!PrivateDaemon::toolsAvailable())
        GTEST_SKIP() << "dlt-daemon/dlt-receive missing";
    ASSERT_TRUE(daemon.start()) << daemon.error();
    // Found through DLT_PIPE_DIR, then through the path given with the output.
    ChildResult viaEnv = run({"--output", "daemon:/nonexistent/dlt", "--app", "TOOL", "--ecu",
                              "TEC5", "--count", "3", "through DLT_PIPE_DIR"},
                             "", daemon.dir());
    ASSERT_EQ(viaEnv.status, 0) << viaEnv.err;
    ChildResult viaPath = run({"--output", "daemon:" + daemon.fifo(), "--app", "TOOL", "--ecu",
                               "TEC5", "--level", "fatal", "through the path"});
    ASSERT_EQ(viaPath.status, 0) << viaPath.err;
    ASSERT_TRUE(daemon.waitFor([](const std::vector<dlt::Message>& msgs) {
        for (const auto& m : msgs)
            if (m.apid == "TOOL" && m.text() == "through the path")
                return true;
        return false;
    }));
    auto msgs = recordsOf(daemon.received("TOOL"), "qel-log");
    ASSERT_EQ(msgs.size(), 4u);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(msgs[i].text(), "through DLT_PIPE_DIR");
        EXPECT_EQ(msgs[i].level(), 5);
        EXPECT_EQ(msgs[i].ecu, "TEC5");
    }
    EXPECT_EQ(msgs[3].level(), 1);
}

// A FIFO of the test's own that a reader in this process reads while qel-log runs.
class FifoReader {
public:
    explicit FifoReader(const std::string& path) : m_Path(path) {
        if (::mkfifo(path.c_str(), 0600) == 0)
            m_Fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (m_Fd >= 0)
            ::fcntl(m_Fd, F_SETPIPE_SZ, 4096);
    }
    ~FifoReader() { close(); }
    bool ok() const { return m_Fd >= 0; }
    // Reads what is there now; false when nothing was.
    bool readSome() {
        char buf[512];
        ssize_t n = ::read(m_Fd, buf, sizeof(buf));
        if (n <= 0)
            return false;
        m_Bytes.append(buf, static_cast<size_t>(n));
        return true;
    }
    void close() {
        if (m_Fd >= 0)
            ::close(m_Fd);
        m_Fd = -1;
    }
    const std::string& bytes() const { return m_Bytes; }

private:
    std::string m_Path;
    int m_Fd = -1;
    std::string m_Bytes;
};

// The daemon's FIFO does not block. A reader slower than the tool fills it; the tool waits for
// room and delivers every record.
TEST_F(QelLogToolTest, DaemonOutputWaitsForASlowReader) {
    FifoReader reader(m_Dir + "/dlt");
    ASSERT_TRUE(reader.ok());
    const int count = 300;
    ChildResult r;
    std::atomic<bool> done{false};
    std::thread tool([&] {
        r = run({"--output", "daemon:" + m_Dir + "/dlt", "--count", std::to_string(count),
                 std::string(200, 'w')});
        done = true;
    });
    // Whenever the FIFO is empty the reader waits a moment: slower than the tool.
    for (;;) {
        if (reader.readSome())
            continue;
        if (done)
            break;
        ::usleep(500);
    }
    tool.join();
    while (reader.readSome()) {
    }
    EXPECT_EQ(r.status, 0) << r.err;
    bool complete = false;
    auto msgs = recordsOf(dlt::splitUserWrites(reader.bytes(), &complete), "qel-log");
    EXPECT_TRUE(complete);
    EXPECT_EQ(msgs.size(), static_cast<size_t>(count));
}

// A daemon that stops reading: the run fails instead of reporting success.
TEST_F(QelLogToolTest, StuckDaemonFifoFailsTheRun) {
    FifoReader reader(m_Dir + "/dlt");
    ASSERT_TRUE(reader.ok());
    ChildResult r = run({"--output", "daemon", "--count", "100", std::string(200, 's')}, "", m_Dir);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("records were lost: the DLT daemon FIFO stayed full"), std::string::npos)
        << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
}

// A daemon that dies while the tool writes leaves the FIFO without reader: the tool says so
// instead of blaming a full FIFO, and does not wait for room that never comes.
TEST_F(QelLogToolTest, DaemonThatStopsReadingIsNamed) {
    FifoReader reader(m_Dir + "/dlt");
    ASSERT_TRUE(reader.ok());
    const int count = 20000;
    ChildResult r;
    std::thread tool([&] {
        r = run({"--output", "daemon", "--count", std::to_string(count), std::string(100, 'd')}, "",
                m_Dir);
    });
    // Two FIFO-fulls: the library's own first messages and then records of the tool.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (reader.bytes().size() < 8192 && std::chrono::steady_clock::now() < deadline) {
        if (!reader.readSome())
            ::usleep(200);
    }
    reader.close();
    const auto closed = std::chrono::steady_clock::now();
    tool.join();
    EXPECT_LT(std::chrono::steady_clock::now() - closed, std::chrono::seconds(2))
        << "the tool waited for a reader that had gone";
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("records were lost: the DLT daemon stopped reading its FIFO"),
              std::string::npos)
        << r.err;
    EXPECT_GT(lostCount(r.err), 0);
    EXPECT_LT(lostCount(r.err), count);
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
}

// Outputs that fail to write: the run exits 1 with the number of records lost instead of 0.
TEST_F(QelLogToolTest, FileOutputOnAFullDeviceFailsTheRun) {
    const int count = 50;
    ChildResult r =
        run({"--output", "file:/dev/full", "--count", std::to_string(count), "to a full device"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(lostCount(r.err), count) << r.err;
    EXPECT_NE(r.err.find("writing file '/dev/full' failed"), std::string::npos) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
}

TEST_F(QelLogToolTest, CallbackOutputOnAFailingStandardOutputFailsTheRun) {
    const int count = 50;
    ChildResult r = run({"--output", "callback", "--count", std::to_string(count), "to stdout"}, "",
                        "", "/dev/full");
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(lostCount(r.err), count) << r.err;
    EXPECT_NE(r.err.find("writing standard output failed"), std::string::npos) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
}

// A file system that fills up during the run: some records reach the file, the rest are counted.
// A small tmpfs mounted in a mount namespace of the tool's own; where that is not permitted, a
// file size limit (RLIMIT_FSIZE, with SIGXFSZ ignored) fills the file the same way.
TEST_F(QelLogToolTest, FileSystemThatFillsUpFailsTheRun) {
    const std::string mountPoint = m_Dir + "/small";
    ASSERT_EQ(::mkdir(mountPoint.c_str(), 0700), 0);
    const std::string file = mountPoint + "/out.dlt";
    const int count = 2000;
    const std::string tool = std::string("'") + QEL_LOG_TOOL + "' --output 'file:" + file +
                             "' --count " + std::to_string(count) + " " + std::string(100, 'f');
    const bool namespaces = ::access("/usr/bin/unshare", X_OK) == 0 &&
                            qel::test::runProgram({"/usr/bin/unshare", "-m", "true"}).status == 0;
    const std::string script =
        namespaces ? "mount -t tmpfs -o size=16k tmpfs '" + mountPoint + "' && exec " + tool
                   : "ulimit -f 32 && trap '' XFSZ && exec " + tool;
    std::vector<std::string> argv{"/bin/sh", "-c", script};
    if (namespaces)
        argv.insert(argv.begin(), {"/usr/bin/unshare", "-m"});
    ChildResult r = qel::test::runProgram(argv);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_GT(lostCount(r.err), 0) << r.err;
    EXPECT_LT(lostCount(r.err), count) << "nothing reached the file: " << r.err;
    EXPECT_NE(r.err.find("writing file '" + file + "' failed"), std::string::npos) << r.err;
}

}  // namespace
