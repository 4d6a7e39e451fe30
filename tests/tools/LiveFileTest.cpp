// Files the library's file output is writing, or that a killed writer left: qel-dlt-decode
// --follow shows each record once as it is stored, waits at places not written yet, passes a
// hole a stopped writer left and shows its records if they come after all, and moves on to
// the file of a fresh run; reading such a file afterwards names its holes as what they are.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <qel/base/log/Context.h>
#include <qel/base/log/Logger.h>

#include "support/ChildProcess.h"
#include "support/DltBuilder.h"
#include "support/Eventually.h"
#include "support/TempDir.h"

namespace {

using namespace qel::base::log;
using qel::test::BackgroundProcess;
using qel::test::ChildOptions;
using qel::test::ChildResult;
using qel::test::eventually;
using qel::test::readFile;
using qel::test::runProgram;
using qel::test::TempDir;
namespace b = qel::test::build;

const std::string kTool = QEL_DLT_DECODE;
const char* const kHoleText = "slots reserved by a writer that stopped before filling them";

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        out.push_back(line);
    return out;
}

// Lines whose payload (after the context column) is `text`, with the text at the line's end.
size_t countShown(const std::string& output, const std::string& text) {
    size_t n = 0;
    for (const auto& line : lines(output))
        if (line.size() > text.size() &&
            line.compare(line.size() - text.size() - 1, std::string::npos, " " + text) == 0)
            ++n;
    return n;
}

// A process writing through the library's file output, told by the test what to write.
class Writer {
public:
    explicit Writer(const std::string& path) {
        int commands[2];
        if (::pipe(commands) != 0)
            return;
        const pid_t parent = ::getpid();
        m_Pid = ::fork();
        if (m_Pid == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (::getppid() != parent)
                ::_exit(9);
            ::close(commands[1]);
            ::_exit(serve(path, commands[0]));
        }
        ::close(commands[0]);
        m_Commands = commands[1];
    }
    ~Writer() {
        kill();
        if (m_Commands >= 0)
            ::close(m_Commands);
    }

    // Each command is one line: "text T" writes the record T; "threads K" starts K threads
    // that write "thread k i" for i = 0, 1, ... until the process ends; "exit" ends the output
    // and the process.
    void send(const std::string& command) {
        const std::string line = command + "\n";
        EXPECT_EQ(static_cast<ssize_t>(line.size()), ::write(m_Commands, line.data(), line.size()));
    }
    // Ends the output properly; the exit status, -1 when it did not exit.
    int exit() {
        send("exit");
        return wait();
    }
    void kill() {
        if (m_Pid > 0) {
            ::kill(m_Pid, SIGKILL);
            wait();
        }
    }

private:
    int wait() {
        int status = 0;
        pid_t ended = -1;
        do {
            ended = m_Pid > 0 ? ::waitpid(m_Pid, &status, 0) : -1;
        } while (ended < 0 && errno == EINTR);
        if (ended != m_Pid)
            return -1;
        m_Pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    static int serve(const std::string& path, int commands) {
        if (!Logger::create("LIVE", "live file", "LVE1", nullptr, 0x400, 1024, 100, true, false) ||
            !Logger::startFile(path, true) || !Logger::finishInit())
            return 2;
        static ContextStandard log("live::Writer", 0xD1F, nullptr);
        std::string pending;
        char buffer[256];
        std::vector<std::thread> threads;
        for (;;) {
            const ssize_t n = ::read(commands, buffer, sizeof buffer);
            if (n <= 0)
                return 3;
            pending.append(buffer, static_cast<size_t>(n));
            size_t end;
            while ((end = pending.find('\n')) != std::string::npos) {
                const std::string command = pending.substr(0, end);
                pending.erase(0, end + 1);
                if (command.compare(0, 5, "text ") == 0) {
                    log.debug("%s", command.substr(5).c_str());
                } else if (command.compare(0, 8, "threads ") == 0) {
                    for (int k = 0; k < std::stoi(command.substr(8)); ++k)
                        threads.emplace_back([k] {
                            for (unsigned i = 0;; ++i)
                                log.debug("thread %d %u", k, i);
                        });
                } else if (command == "exit") {
                    Logger::reset(false);
                    return 0;
                }
            }
        }
    }

    pid_t m_Pid = -1;
    int m_Commands = -1;
};

class Follower {
public:
    Follower(const TempDir& dir, const std::string& path) : m_Out(dir.file("follow.out")) {
        EXPECT_TRUE(m_Tool.start({kTool, "--follow", path}, m_Out));
    }
    std::string output() const { return readFile(m_Out); }
    bool shows(const std::string& text) const {
        return eventually([&] { return countShown(output(), text) > 0; });
    }
    bool says(const std::string& text) const {
        return eventually([&] { return output().find(text) != std::string::npos; });
    }
    void pause() { m_Tool.signal(SIGSTOP); }
    void resume() { m_Tool.signal(SIGCONT); }
    // Interrupts the tool; what it wrote, summary included.
    std::string stop() {
        EXPECT_EQ(0, m_Tool.stop());
        return output();
    }

private:
    std::string m_Out;
    BackgroundProcess m_Tool;
};

TEST(DecodeLiveFile, FollowShowsEachRecordOnceAsTheFileOutputStoresIt) {
    TempDir dir("qel-follow");
    const std::string path = dir.file("live.dlt");
    Writer writer(path);
    ASSERT_TRUE(eventually([&] { return ::access(path.c_str(), F_OK) == 0; }));
    Follower follower(dir, path);
    for (int i = 0; i < 20; ++i) {
        writer.send("text record " + std::to_string(i));
        ASSERT_TRUE(follower.shows("record " + std::to_string(i))) << follower.output();
    }
    EXPECT_EQ(0, writer.exit());
    const std::string out = follower.stop();
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(1u, countShown(out, "record " + std::to_string(i))) << i << "\n" << out;
    EXPECT_NE(std::string::npos, out.find(" records shown, no problems")) << out;
}

TEST(DecodeLiveFile, FollowPassesAHoleWithRecordsBehindItAndShowsItsRecordIfItComes) {
    // As the file output leaves it: its places handed out in order, each filled with the
    // storage pattern last; the place of the fourth record not filled yet; zeros ahead.
    TempDir dir("qel-follow-hole");
    b::Header h;
    std::string records[6];
    for (int i = 0; i < 6; ++i) {
        h.counter = static_cast<uint8_t>(i);
        records[i] = b::stored(b::textRecord(h, "record " + std::to_string(i)));
    }
    std::string file = records[0] + records[1] + records[2];
    const size_t slot = file.size();
    file += std::string(records[3].size(), '\0') + records[4] + records[5];
    file += std::string(65536, '\0');
    const std::string path = dir.write("holed.dlt", file);
    Follower follower(dir, path);
    ASSERT_TRUE(follower.shows("record 2"));
    // Passed once it stays unfilled with whole records behind it.
    ASSERT_TRUE(follower.shows("record 5")) << follower.output();
    EXPECT_EQ(0u, countShown(follower.output(), "record 3"));
    EXPECT_TRUE(follower.says(std::to_string(records[3].size()) + " zero bytes at offset " +
                              std::to_string(slot) + ": " + kHoleText))
        << follower.output();
    // A slow writer fills it after all: pattern last.
    const int fd = ::open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(
        static_cast<ssize_t>(records[3].size() - 4),
        ::pwrite(fd, records[3].data() + 4, records[3].size() - 4, static_cast<off_t>(slot + 4)));
    ASSERT_EQ(4, ::pwrite(fd, records[3].data(), 4, static_cast<off_t>(slot)));
    ::close(fd);
    ASSERT_TRUE(follower.shows("record 3")) << follower.output();
    const std::string out = follower.stop();
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(1u, countShown(out, "record " + std::to_string(i))) << i << "\n" << out;
    EXPECT_NE(std::string::npos, out.find("6 messages, 6 records shown, no problems")) << out;
}

// A fresh run of the writer replaces the file: in place (the file output truncates the file it
// opens) or by renaming the old one away (kept files). The records the old run stored that the
// tool had not read yet are shown, then the new run's, each once.
TEST(DecodeLiveFile, FollowMovesOnToTheFileOfAFreshRun) {
    for (const bool renamed : {false, true}) {
        const std::string how = renamed ? "renamed away" : "rewritten in place";
        TempDir dir("qel-follow-replaced");
        const std::string path = dir.file("live.dlt");
        auto old = std::make_unique<Writer>(path);
        ASSERT_TRUE(eventually([&] { return ::access(path.c_str(), F_OK) == 0; }));
        Follower follower(dir, path);
        for (int i = 0; i < 5; ++i)
            old->send("text old " + std::to_string(i));
        ASSERT_TRUE(follower.shows("old 4")) << how;
        // The tool is held while the old run ends and the new one starts.
        follower.pause();
        if (renamed) {
            for (int i = 5; i < 10; ++i)
                old->send("text old " + std::to_string(i));
        }
        EXPECT_EQ(0, old->exit()) << how;
        if (renamed) {
            ASSERT_EQ(0, ::rename(path.c_str(), (path + ".1").c_str()));
        }
        Writer fresh(path);
        for (int i = 0; i < 5; ++i)
            fresh.send("text new " + std::to_string(i));
        // Stored before the tool reads on.
        fresh.send("text flushed");
        ASSERT_TRUE(
            eventually([&] { return readFile(path).find("flushed") != std::string::npos; }));
        follower.resume();
        ASSERT_TRUE(follower.shows("new 4")) << how << "\n" << follower.output();
        const std::string out = follower.stop();
        const int oldShown = renamed ? 10 : 5;
        for (int i = 0; i < oldShown; ++i)
            EXPECT_EQ(1u, countShown(out, "old " + std::to_string(i))) << how << " " << i << "\n"
                                                                       << out;
        for (int i = 0; i < 5; ++i)
            EXPECT_EQ(1u, countShown(out, "new " + std::to_string(i))) << how << " " << i;
        EXPECT_LT(out.find(" old 4"), out.find(" new 0")) << how;
        EXPECT_EQ(std::string::npos, out.find("junk")) << how << "\n" << out;
        EXPECT_EQ(std::string::npos, out.find("truncated")) << how << "\n" << out;
    }
}

// Threads whose records get their places in the file at once: a writer killed among them
// leaves places never filled (holes), never junk. Following the file, and reading it after, each
// thread's records come in order, once each, and the holes are named as such.
TEST(DecodeLiveFile, AKilledWritersFileHasHolesButNoJunk) {
    TempDir dir("qel-follow-killed");
    const std::string path = dir.file("live.dlt");
    auto writer = std::make_unique<Writer>(path);
    ASSERT_TRUE(eventually([&] { return ::access(path.c_str(), F_OK) == 0; }));
    Follower follower(dir, path);
    writer->send("threads 4");
    ASSERT_TRUE(follower.says(" thread 3 200")) << follower.output();
    writer->kill();
    const std::string killed = readFile(path);
    Writer fresh(path);
    fresh.send("text after the restart");
    ASSERT_TRUE(follower.shows("after the restart")) << follower.output();
    const std::string out = follower.stop();

    ChildOptions options;
    const std::string stored = dir.write("killed.dlt", killed);
    const ChildResult read = runProgram({kTool, stored}, options);
    EXPECT_EQ(0, read.status);
    for (const std::string* text : {&out, &read.err}) {
        EXPECT_EQ(std::string::npos, text->find("junk")) << *text;
        EXPECT_EQ(std::string::npos, text->find("truncated")) << *text;
        EXPECT_EQ(std::string::npos, text->find("malformed")) << *text;
    }
    if (read.err.find(" hole") != std::string::npos) {
        EXPECT_NE(std::string::npos, read.err.find(kHoleText)) << read.err;
    }
    for (const std::string* shown : {&out, &read.out}) {
        std::map<int, long> last;
        for (const auto& line : lines(*shown)) {
            const size_t at = line.find(" thread ");
            if (at == std::string::npos || line.find("live::Writer") == std::string::npos)
                continue;
            int thread = -1;
            long i = -1;
            std::istringstream(line.substr(at + 8)) >> thread >> i;
            EXPECT_TRUE(last.count(thread) == 0 || last[thread] < i) << line;
            last[thread] = i;
        }
        EXPECT_EQ(4u, last.size());
    }
}

// Reading a killed writer's file afterwards: its holes are what the summary says they are.
TEST(DecodeLiveFile, HolesAreNamedInTheSummary) {
    TempDir dir("qel-holes");
    b::Header h;
    const std::string record = b::stored(b::textRecord(h, "hello"));
    const struct {
        int slots;
        const char* summary;
    } cases[] = {
        {1,
         "1 hole of 68 zero bytes (slots reserved by a writer that stopped before filling "
         "them)"},
        {3,
         "1 hole of 204 zero bytes (slots reserved by a writer that stopped before filling "
         "them)"},
    };
    ASSERT_EQ(68u, record.size());
    for (const auto& k : cases) {
        const std::string file =
            record + std::string(68 * size_t(k.slots), '\0') + record + std::string(131072, '\0');
        const ChildResult r = runProgram({kTool, dir.write("holed.dlt", file)});
        EXPECT_EQ(0, r.status);
        EXPECT_EQ(2u, lines(r.out).size());
        EXPECT_NE(std::string::npos,
                  r.err.find("2 messages, 2 records shown, " + std::string(k.summary)))
            << r.err;
    }
}

}  // namespace
