// The qel-log tool, run as a program: its error paths, and what it writes, judged by dlt-convert,
// a private dlt-daemon and the test's own message splitter.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/PrivateDaemon.h"

namespace {

using qel::test::PrivateDaemon;
namespace dlt = qel::test::dlt;

struct Result {
    int status = -1;
    std::string out;
    std::string err;
};

std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

class QelLogToolTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/qel-log-test-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        m_Dir = tmpl;
    }
    void TearDown() override {
        std::error_code ignored;
        std::filesystem::remove_all(m_Dir, ignored);
    }

    // Runs argv[0] with the arguments, `input` on standard input and DLT_PIPE_DIR = pipeDir
    // (unset when empty); standard output and error are kept.
    Result run(const std::vector<std::string>& args, const std::string& input = "",
               const std::string& pipeDir = "") {
        const std::string in = m_Dir + "/stdin", out = m_Dir + "/stdout", err = m_Dir + "/stderr";
        std::ofstream(in, std::ios::binary) << input;
        std::vector<std::string> argv{QEL_LOG_TOOL};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<char*> cargs;
        for (auto& a : argv)
            cargs.push_back(const_cast<char*>(a.c_str()));
        cargs.push_back(nullptr);
        pid_t pid = ::fork();
        if (pid == 0) {
            if (pipeDir.empty())
                ::unsetenv("DLT_PIPE_DIR");
            else
                ::setenv("DLT_PIPE_DIR", pipeDir.c_str(), 1);
            int fi = ::open(in.c_str(), O_RDONLY);
            int fo = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            int fe = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (fi < 0 || fo < 0 || fe < 0)
                ::_exit(126);
            ::dup2(fi, 0);
            ::dup2(fo, 1);
            ::dup2(fe, 2);
            ::execv(cargs[0], cargs.data());
            ::_exit(127);
        }
        Result r;
        int status = 0;
        if (pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status))
            r.status = WEXITSTATUS(status);
        r.out = readAll(out);
        r.err = readAll(err);
        return r;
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
        auto all = dlt::splitStored(readAll(file), &complete);
        EXPECT_TRUE(complete);
        return recordsOf(all, context);
    }

    std::string m_Dir;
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
    };
    for (const auto& c : cases) {
        Result r = run(c.args);
        EXPECT_EQ(r.status, 2) << c.says;
        EXPECT_EQ(r.err.rfind(std::string("qel-log: ") + c.says, 0), 0u) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_EQ(r.out, "");
    }
}

TEST_F(QelLogToolTest, UnusableOutputsFail) {
    Result noDir = run({"--output", "file:" + m_Dir + "/missing/x.dlt", "text"});
    EXPECT_EQ(noDir.status, 1);
    EXPECT_NE(noDir.err.find("cannot write file"), std::string::npos) << noDir.err;
    EXPECT_EQ(std::count(noDir.err.begin(), noDir.err.end(), '\n'), 1) << noDir.err;

    // No daemon reads the FIFO of this directory.
    Result noDaemon = run({"--output", "daemon", "text"}, "", m_Dir);
    EXPECT_EQ(noDaemon.status, 1);
    EXPECT_NE(noDaemon.err.find("cannot open DLT daemon FIFO '" + m_Dir + "/dlt'"),
              std::string::npos)
        << noDaemon.err;
    EXPECT_EQ(std::count(noDaemon.err.begin(), noDaemon.err.end(), '\n'), 1) << noDaemon.err;
}

TEST_F(QelLogToolTest, HelpExitsZero) {
    Result r = run({"--help"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("usage: qel-log"), std::string::npos);
}

TEST_F(QelLogToolTest, FileOutputAsDltConvertShowsIt) {
    const std::string file = m_Dir + "/out.dlt";
    Result r = run({"--output", "file:" + file, "--ecu", "TEC5", "--app", "TOOL", "--context",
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
    std::istringstream lines(readAll(shown));
    std::string line;
    std::vector<std::string> records;
    while (std::getline(lines, line))
        if (line.find(" TOOL " + msgs[0].ctid + " log warn V ") != std::string::npos)
            records.push_back(line);
    ASSERT_EQ(records.size(), 4u) << readAll(shown);
    EXPECT_NE(records[0].find("TEC5 TOOL"), std::string::npos) << records[0];
    EXPECT_NE(records[0].find("[one "), std::string::npos) << records[0];
    EXPECT_NE(records[3].find("[two words "), std::string::npos) << records[3];
}

// The library never logs an empty text, so an empty line gives no record.
TEST_F(QelLogToolTest, StandardInputLinesBecomeRecords) {
    const std::string file = m_Dir + "/in.dlt";
    Result r = run({"--output=file:" + file, "--level=verbose"}, "first line\n\nthird line\n");
    ASSERT_EQ(r.status, 0) << r.err;
    auto msgs = recordsOf(file, "qel-log");
    ASSERT_EQ(msgs.size(), 2u);
    EXPECT_EQ(msgs[0].text(), "first line");
    EXPECT_EQ(msgs[1].text(), "third line");
    EXPECT_EQ(msgs[1].level(), 6);
}

TEST_F(QelLogToolTest, CallbackOutputPrintsEachMessageAsHex) {
    Result r = run({"--output", "callback", "--level", "error", "--", "--not-an-option"});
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
    Result viaEnv = run({"--output", "daemon:/nonexistent/dlt", "--app", "TOOL", "--ecu", "TEC5",
                         "--count", "3", "through DLT_PIPE_DIR"},
                        "", daemon.dir());
    ASSERT_EQ(viaEnv.status, 0) << viaEnv.err;
    Result viaPath = run({"--output", "daemon:" + daemon.fifo(), "--app", "TOOL", "--ecu", "TEC5",
                          "--level", "fatal", "through the path"});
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

// The daemon's FIFO does not block. A reader slower than the tool fills it; the tool waits for
// room and delivers every record.
TEST_F(QelLogToolTest, DaemonOutputWaitsForASlowReader) {
    const std::string fifo = m_Dir + "/dlt";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    ASSERT_GE(::fcntl(reader, F_SETPIPE_SZ, 4096), 4096);
    const int count = 300;
    const std::string text(200, 'w');
    pid_t pid = ::fork();
    if (pid == 0) {
        ::execl(QEL_LOG_TOOL, QEL_LOG_TOOL, "--output", ("daemon:" + fifo).c_str(), "--count",
                std::to_string(count).c_str(), text.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ASSERT_GT(pid, 0);
    // Reads until the tool has exited and the FIFO is empty; before the tool opens its end and
    // whenever the FIFO is empty, reads return at once and the reader waits a moment.
    std::string bytes;
    char buf[512];
    int status = 0;
    bool exited = false;
    for (;;) {
        ssize_t n = ::read(reader, buf, sizeof(buf));
        if (n > 0) {
            bytes.append(buf, n);
            continue;
        }
        if (exited)
            break;
        exited = ::waitpid(pid, &status, WNOHANG) == pid;
        if (!exited)
            ::usleep(500);
    }
    ::close(reader);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    bool complete = false;
    auto msgs = recordsOf(dlt::splitUserWrites(bytes, &complete), "qel-log");
    EXPECT_TRUE(complete);
    EXPECT_EQ(msgs.size(), static_cast<size_t>(count));
}

// A daemon that stops reading: the run fails instead of reporting success.
TEST_F(QelLogToolTest, StuckDaemonFifoFailsTheRun) {
    const std::string fifo = m_Dir + "/dlt";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    ASSERT_GE(::fcntl(reader, F_SETPIPE_SZ, 4096), 4096);
    Result r = run({"--output", "daemon", "--count", "100", std::string(200, 's')}, "", m_Dir);
    ::close(reader);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("records were lost: the DLT daemon FIFO stayed full"), std::string::npos)
        << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
}

}  // namespace
