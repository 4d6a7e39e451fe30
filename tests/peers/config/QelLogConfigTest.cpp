// qel-log set up from configuration: which of its own options, the configuration and its
// defaults wins, the callback chosen by name, the collector named by Logger-IPC-Server, the
// genivi output's wait for libdlt, and the runs that must fail with one line.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/ChildProcess.h"
#include "support/DltMessages.h"
#include "support/Eventually.h"
#include "support/Ports.h"
#include "support/PrivateDaemon.h"
#include "support/TempDir.h"

namespace {

using namespace std::chrono_literals;
using qel::test::BackgroundProcess;
using qel::test::ChildOptions;
using qel::test::ChildResult;
using qel::test::PrivateDaemon;
using qel::test::readFile;
namespace dlt = qel::test::dlt;

// An empty pipeDir becomes nullopt, which unsets DLT_PIPE_DIR in the child, so a value inherited
// from the shell that started the tests cannot steer qel-log to some other daemon. Tests that
// involve a daemon or its absence pass a directory instead.
ChildResult run(const std::vector<std::string>& args, const std::string& pipeDir = "") {
    std::vector<std::string> argv{QEL_LOG_TOOL};
    argv.insert(argv.end(), args.begin(), args.end());
    ChildOptions options;
    options.env["DLT_PIPE_DIR"] =
        pipeDir.empty() ? std::nullopt : std::optional<std::string>(pipeDir);
    return qel::test::runProgram(argv, options);
}

// The lines of standard error that qel-log wrote itself (libdlt writes lines of its own).
std::vector<std::string> toolLines(const std::string& err) {
    std::vector<std::string> out;
    std::istringstream lines(err);
    // rfind with position 0 can only match at the start of the line, so a libdlt line that merely
    // mentions the prefix further in is dropped.
    for (std::string line; std::getline(lines, line);)
        if (line.rfind("qel-log: ", 0) == 0)
            out.push_back(line);
    return out;
}

// The records of the text `text` in a file with storage headers.
std::vector<dlt::Message> recordsWith(const std::string& path, const std::string& text) {
    // The text must match as a whole. Records the library writes about itself land in the same
    // file, so the tests count matches here and not the records of the file.
    std::vector<dlt::Message> out;
    for (const dlt::Message& m : dlt::splitStored(readFile(path)))
        if (m.text() == text)
            out.push_back(m);
    return out;
}

using qel::test::eventually;

// GoogleTest builds a new fixture for each test, so every test gets its own directory and no file
// of one test is seen by another.
class QelLogConfiguration : public ::testing::Test {
protected:
    qel::test::TempDir m_Dir{"qel-log-config"};
};

}  // namespace

TEST_F(QelLogConfiguration, OptionsWinOverTheConfigurationWhichWinsOverTheDefaults) {
    const std::string configured = m_Dir.file("configured.dlt");
    // The configuration sets all three values the table checks: ECU, application id and output. A
    // case that overrides one of them shows that the other two still come from the file.
    const std::string config = m_Dir.write(
        "app.cfg", "[DLT]\nECU=CFGE\nApplication=CFGA\nLogger=file " + configured + "\n");
    const struct {
        std::vector<std::string> args;
        std::string file;
        std::string ecu;
        std::string apid;
    } cases[] = {
        {{"--config", config}, configured, "CFGE", "CFGA"},
        // Settings come after the file.
        {{"--DLT.ECU=SETE", "--config", config}, configured, "SETE", "CFGA"},
        // qel-log's own options win over both.
        {{"--config", config, "--DLT.ECU=SETE", "--ecu", "OPTE", "--app", "OPTA"},
         configured,
         "OPTE",
         "OPTA"},
        {{"--config", config, "--output", "file:" + m_Dir.file("explicit.dlt")},
         m_Dir.file("explicit.dlt"),
         "CFGE",
         "CFGA"},
        // What the configuration leaves open keeps qel-log's defaults.
        {{"--DLT.Logger=file " + m_Dir.file("defaults.dlt")},
         m_Dir.file("defaults.dlt"),
         "ECU1",
         "QLOG"},
    };
    // Three cases write the same configured file. It is removed before each run so that its
    // records are those of this case alone, and so that the access check below means something:
    // without the removal, the file left by the third case would make the fourth fail.
    for (const auto& c : cases) {
        ::unlink(configured.c_str());
        std::vector<std::string> args = c.args;
        args.push_back("chosen record");
        ChildResult r = run(args);
        ASSERT_EQ(r.status, 0) << c.file << ": " << r.err;
        EXPECT_EQ(r.err, "");
        const auto records = recordsWith(c.file, "chosen record");
        // This has to be an ASSERT, because records[0] is read next and would not exist if the
        // output had stayed empty.
        ASSERT_EQ(records.size(), 1u) << c.file;
        EXPECT_EQ(records[0].ecu, c.ecu);
        EXPECT_EQ(records[0].apid, c.apid);
        // A replaced output must not be opened at all. With --output file:explicit.dlt the
        // configured file must not even exist afterwards, empty or not.
        if (c.file != configured) {
            EXPECT_NE(::access(configured.c_str(), F_OK), 0) << "the configured output started";
        }
    }
}

// The sample configuration of examples/config works as it stands.
TEST_F(QelLogConfiguration, SampleConfigurationWorks) {
    const std::string file = m_Dir.file("sample.dlt");
    // --output keeps the run inside the test's directory whatever output the sample names, while
    // the ids are still taken from the sample. PrintConfig makes the settings appear as records in
    // that same file, which the last check relies on.
    ChildResult r = run({"--config", QEL_SAMPLE_CONFIG, "--output", "file:" + file,
                         "--DLT.PrintConfig=true", "sample record"});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto records = recordsWith(file, "sample record");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].apid, "BKUP");
    EXPECT_EQ(records[0].ecu, "ECU7");
    EXPECT_EQ(recordsWith(file, "DLT.AppDescription = {\"nightly backup\"}").size(), 1u);
}

TEST_F(QelLogConfiguration, CallbackIsChosenByItsNameOnly) {
    ChildResult chosen = run({"--DLT.LogCallback=hex", "--context", "peer::Hex", "hex record"});
    ASSERT_EQ(chosen.status, 0) << chosen.err;
    bool found = false;
    std::istringstream lines(chosen.out);
    // The callback prints one message per line, two hex digits per byte, so "6869" turns back into
    // "hi". The message header comes before the text, hence the search within the decoded bytes.
    // The result is accumulated because other messages may precede or follow the wanted one.
    for (std::string line; std::getline(lines, line);) {
        std::string bytes;
        for (size_t i = 0; i + 1 < line.size(); i += 2)
            bytes += static_cast<char>(std::stoi(line.substr(i, 2), nullptr, 16));
        found = found || bytes.find("hex record") != std::string::npos;
    }
    EXPECT_TRUE(found) << chosen.out;

    // An address where a name belongs is refused; nothing is started, the run fails.
    ChildResult address = run({"--DLT.LogCallback=0x401000", "text"});
    EXPECT_EQ(address.status, 1);
    EXPECT_EQ(address.out, "");
    // The whole of standard error is compared: first the library's line with the refused value,
    // then the tool's line with the remedy.
    EXPECT_EQ(address.err,
              "LogCallback '0x401000' is not a callback registered with "
              "LogHelper::registerCallback, no callback output started\n"
              "qel-log: the configured LogCallback names no callback of qel-log (use "
              "LogCallback=hex)\n");

    // An explicit --output wins over a configured callback.
    const std::string file = m_Dir.file("instead.dlt");
    const std::string config = m_Dir.write("callback.cfg", "[DLT]\nLogCallback=hex\n");
    // The empty standard output shows that the hex callback did not run beside the file output;
    // the record in the file shows where it went.
    ChildResult replaced = run({"--config", config, "--output", "file:" + file, "filed"});
    EXPECT_EQ(replaced.status, 0) << replaced.err;
    EXPECT_EQ(replaced.out, "");
    EXPECT_EQ(recordsWith(file, "filed").size(), 1u);
}

TEST_F(QelLogConfiguration, BadConfigurationsFailWithOneLine) {
    // Status 2 goes with arguments and settings refused as they are written, status 1 with an
    // output that does not come up. The two Output cases belong to the latter: neither 0 nor 100
    // contains the bit 0x400, whether 100 is read as decimal (0x64) or as hex.
    const struct {
        std::vector<std::string> args;
        int status;
        const char* says;
    } cases[] = {
        {{"--config", m_Dir.file("missing.cfg"), "x"}, 2, "cannot read configuration file"},
        {{"--config"}, 2, "option --config needs a value"},
        {{"--config="}, 2, "--config needs a non-empty value"},
        {{"--DLT.Logger=daemon", "--DLT.Logger-IPC-Server=4000", "x"},
         2,
         "--collect needs an output that takes the collected records"},
        {{"--DLT.Logger=genivi", "--collect", "4000", "x"},
         2,
         "--collect needs an output that takes the collected records"},
        {{"--DLT.Logger=genivi", "--DLT.Output=100", "x"},
         1,
         "the genivi output cannot register with libdlt: the output mask (Output) lacks 0x400"},
        {{"--DLT.Output=0", "--DLT.Logger=daemon", "x"},
         1,
         "the daemon output opens no FIFO: the output mask (Output) lacks 0x400"},
        {{"--DLT.Logger=server 56099x", "x"}, 2, "Logger 'server 56099x' has no port"},
        {{"--DLT.Logger=server", "x"}, 2, "Logger 'server' needs a port"},
        {{"--DLT.Logger=client localhost", "x"}, 2, "Logger 'client localhost' has no HOST:PORT"},
        {{"--DLT.=x", "x"}, 2, "setting '--DLT.=x' needs a section and a key"},
        {{"--.Logger=x", "x"}, 2, "setting '--.Logger=x' needs a section and a key"},
    };
    for (const auto& c : cases) {
        // The test's directory holds no FIFO, so the daemon and genivi cases cannot reach a daemon
        // that happens to run on the machine.
        ChildResult r = run(c.args, m_Dir.path());
        EXPECT_EQ(r.status, c.status) << c.says << ": " << r.err;
        // Only the start of the message is fixed, so it may go on with details. The newline count
        // below covers all of standard error, so a second line from the library would fail the
        // case too.
        EXPECT_EQ(r.err.rfind(std::string("qel-log: ") + c.says, 0), 0u) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }
}

// An output that does not start: the library's line says why, qel-log's what it gave up.
TEST_F(QelLogConfiguration, ConfiguredFileThatCannotBeWrittenFails) {
    // The parent directories do not exist and the tool is expected not to create them.
    const std::string path = m_Dir.file("no/such/dir.dlt");
    ChildResult r = run({"--DLT.Logger=file " + path, "x"}, m_Dir.path());
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.err, "startFile: cannot write '" + path +
                         "' (No such file or directory); no file output started\n"
                         "qel-log: cannot write file '" +
                         path + "'\n");
}

TEST_F(QelLogConfiguration, HelpNamesTheConfiguration) {
    ChildResult r = run({"--help"});
    EXPECT_EQ(r.status, 0);
    for (const char* text : {"--config FILE", "--SECTION.KEY=VALUE", "--output genivi",
                             "DLT.Logger", "DLT.LogCallback=hex", "Logger-IPC-Server"})
        EXPECT_NE(r.out.find(text), std::string::npos) << text;
}

// libdlt keeps what the daemon does not take in a buffer of its own; without a daemon the tool
// says so and fails.
TEST_F(QelLogConfiguration, GeniviWithoutDaemonFails) {
    // The linger time bounds how long the tool waits for libdlt to hand over its records, and the
    // same 0.2 s must show up in the message.
    ChildResult r = run({"--DLT.Logger=genivi", "--linger", "0.2", "undelivered"}, m_Dir.path());
    EXPECT_EQ(r.status, 1);
    const std::vector<std::string> lines = toolLines(r.err);
    ASSERT_EQ(lines.size(), 1u) << r.err;
    // The number of bytes still held stands between the two checked parts and is left open.
    EXPECT_EQ(lines[0].rfind("qel-log: libdlt still held ", 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find(" bytes of records for the DLT daemon after 0.2 s"), std::string::npos)
        << lines[0];
}

TEST_F(QelLogConfiguration, GeniviAsAnOptionReachesTheDaemon) {
    if (!PrivateDaemon::toolsAvailable())
        GTEST_SKIP() << "dlt-daemon/dlt-receive missing";
    PrivateDaemon daemon;
    ASSERT_TRUE(daemon.start()) << daemon.error();
    ChildResult r =
        run({"--output", "genivi", "--app", "GOPT", "--count", "50", "numbered"}, daemon.dir());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(toolLines(r.err).empty()) << r.err;
    auto numbered = [&] {
        size_t n = 0;
        // sizeof "numbered" is 9, so the expected text includes the terminating null character. A
        // comparison with the plain literal would have 8 characters and never match.
        for (const dlt::Message& m : daemon.received("GOPT"))
            n += m.text() == std::string("numbered", sizeof "numbered");
        return n;
    };
    // Records may still be on their way through the daemon after the tool has exited, so the count
    // is polled until it is exactly 50.
    EXPECT_TRUE(eventually([&] { return numbered() == 50; })) << numbered();
}

// Logger-IPC-Server makes the run a collector, as --collect does.
TEST_F(QelLogConfiguration, CollectorNamedByTheConfiguration) {
    const std::string collected = m_Dir.file("collected.dlt");
    unsigned short port = 0;
    BackgroundProcess collector;
    // A port that was free when asked for can be taken before the collector binds it, so another
    // candidate is tried, up to ten times. Port 0 means that no collector is up yet.
    for (int attempt = 0; attempt < 10 && port == 0; ++attempt) {
        const unsigned short candidate = qel::test::freeLoopbackPort();
        ASSERT_TRUE(
            collector.start({QEL_LOG_TOOL, "--bind", "127.0.0.1", "--DLT.Logger=file " + collected,
                             "--DLT.Logger-IPC-Server=" + std::to_string(candidate)},
                            m_Dir.file("collector.out")));
        // The wait ends when the collector announces itself or when it exits, so a failed bind
        // does not cost the full ten seconds. The second running() check tells the two apart. The
        // announcement names the candidate port, so one for a different port does not count.
        if (eventually(
                [&] {
                    return !recordsWith(collected,
                                        "qel-log collects IPC log records on "
                                        "port " +
                                            std::to_string(candidate))
                                .empty() ||
                           !collector.running();
                },
                10s) &&
            collector.running())
            port = candidate;
    }
    ASSERT_NE(port, 0) << readFile(m_Dir.file("collector.out"));

    ChildResult client = run({"--app", "SEND", "--output",
                              "ipc-client:127.0.0.1:" + std::to_string(port), "collected record"});
    EXPECT_EQ(client.status, 0) << client.err;
    EXPECT_TRUE(eventually([&] { return !recordsWith(collected, "collected record").empty(); }));
    // The collector is stopped before the final count, so no further record can be added to the
    // file while it is read.
    EXPECT_EQ(collector.stop(), 0) << readFile(m_Dir.file("collector.out"));
    const auto records = recordsWith(collected, "collected record");
    ASSERT_EQ(records.size(), 1u);
    // The collected record keeps the application id of the sender; the collector itself was
    // started without --app.
    EXPECT_EQ(records[0].apid, "SEND");

    // A port that is taken fails the run.
    unsigned short busy = 0;
    // The socket stays open until the run has ended, which keeps the port occupied. The file
    // output of that run is usable, so the port is the only reason left to fail.
    const int taken = qel::test::listenOnLoopback(busy, 1);
    ASSERT_GE(taken, 0);
    const std::string takenPort = std::to_string(busy);
    ChildResult refused = run({"--bind", "127.0.0.1", "--DLT.Logger=file " + m_Dir.file("x.dlt"),
                               "--DLT.Logger-IPC-Server=" + takenPort, "x"});
    ::close(taken);
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err, "qel-log: cannot collect on port " + takenPort +
                               " of 127.0.0.1 (in use, or not a local address?)\n");
}
