// Every output word of the setting Logger, chosen the four ways a process chooses it: an
// application initialising from a configuration file and from its command line (config_init_app),
// and qel-log with --config and with --DLT.KEY=VALUE settings. Each case is judged at its real
// peer: dlt-convert and the test's splitter for files, dlt-receive for the server, a private
// dlt-daemon with dlt-receive for the daemon and genivi outputs, a plain listener for the client
// output and a collecting qel-log for the IPC client. The application's records written before
// the initialisation must arrive first, in order, wherever the output is.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "support/ChildProcess.h"
#include "support/DltMessages.h"
#include "support/Eventually.h"
#include "support/LoopbackPeer.h"
#include "support/Ports.h"
#include "support/PrivateDaemon.h"
#include "support/TempDir.h"

namespace {

using namespace std::chrono_literals;
using qel::test::BackgroundProcess;
using qel::test::PrivateDaemon;
using qel::test::readFile;
namespace dlt = qel::test::dlt;

// Runs one case for each pair of output word and launcher, 6 x 4 = 24, and compares what the peer
// received with what the process was told to log. startPeer() prepares the peer and returns the
// Logger setting, launch() hands that setting to the process, and atPeer() reads the messages back
// from wherever the word sends them. The peer comes first except for the server word, where the
// launched process listens and the receiver connects to it afterwards. Records are polled while
// the process runs and read once more after it has ended, and that last reading is the one judged.
enum class Word { FILE, SERVER, CLIENT, IPC_CLIENT, DAEMON, GENIVI };
// The order counts: apid() uses the enumerator's value as an index into its table of ids.
enum class Launcher { APP_FILE, APP_COMMAND_LINE, TOOL_CONFIG, TOOL_SETTINGS };

// Used only to build the names of the test cases, where a hyphen is not allowed; the setting
// itself spells the IPC word "ipc-client" in startPeer().
const char* wordName(Word w) {
    switch (w) {
        case Word::FILE:
            return "file";
        case Word::SERVER:
            return "server";
        case Word::CLIENT:
            return "client";
        case Word::IPC_CLIENT:
            return "ipcClient";
        case Word::DAEMON:
            return "daemon";
        case Word::GENIVI:
            return "genivi";
    }
    return "";
}

const char* launcherName(Launcher l) {
    switch (l) {
        case Launcher::APP_FILE:
            return "AppFile";
        case Launcher::APP_COMMAND_LINE:
            return "AppCommandLine";
        case Launcher::TOOL_CONFIG:
            return "ToolConfig";
        case Launcher::TOOL_SETTINGS:
            return "ToolSettings";
    }
    return "";
}

// The two kinds differ in more than their arguments: the application also logs the "early"
// records, names its thread "peer-main" and can wait for the stop file, while qel-log does none of
// this.
bool isApp(Launcher l) {
    return l == Launcher::APP_FILE || l == Launcher::APP_COMMAND_LINE;
}

using qel::test::eventually;

// A TCP server on 127.0.0.1 that keeps every byte its clients send, connection after connection.
class Listener {
public:
    // Listening starts in the constructor so that port() can go into the setting before the client
    // is launched.
    Listener() { m_Peer.listen(); }
    unsigned short port() const { return m_Peer.port(); }
    // Connections are joined in the order of their index, so a client that connects again still
    // yields one byte sequence for splitStored().
    std::string bytes() const {
        std::string all;
        for (size_t c = 0; c < m_Peer.connections(); ++c)
            all += m_Peer.bytes(c);
        return all;
    }

private:
    qel::test::LoopbackPeer m_Peer;
};

// libdlt sends strings with their terminating zero.
std::string textOf(const dlt::Message& m) {
    std::string text = m.text();
    if (!text.empty() && text.back() == '\0')
        text.pop_back();
    return text;
}

class ConfigInitAtPeers : public ::testing::TestWithParam<std::tuple<Word, Launcher>> {
protected:
    // Skips only the cases whose peer cannot exist without the external tools. A missing
    // dlt-convert does not skip the file case; it only drops the second reading at the end of the
    // test.
    void SetUp() override {
        if (needsDaemon() && !PrivateDaemon::toolsAvailable())
            GTEST_SKIP() << "dlt-daemon/dlt-receive missing";
        if (word() == Word::SERVER && ::access(QEL_DLT_RECEIVE, X_OK) != 0)
            GTEST_SKIP() << "dlt-receive missing";
    }

    Word word() const { return std::get<0>(GetParam()); }
    Launcher launcher() const { return std::get<1>(GetParam()); }
    bool needsDaemon() const { return word() == Word::DAEMON || word() == Word::GENIVI; }
    // For these words the application is held back by the stop file, so that it does not exit
    // before the test has seen the records at the peer.
    bool isNetwork() const {
        return word() == Word::SERVER || word() == Word::CLIENT || word() == Word::IPC_CLIENT;
    }
    // One application id per launcher, so that a collector or daemon tells the runs apart.
    std::string apid() const {
        // Indexed by Launcher, so a new launcher needs an entry at the same position. DLT
        // application ids have at most four characters.
        static const char* const ids[] = {"CFAF", "CFAC", "CFTC", "CFTS"};
        return ids[static_cast<int>(launcher())];
    }

    // Starts the peer; the value of the setting Logger that names it.
    std::string startPeer() {
        switch (word()) {
            case Word::FILE:
                return "file " + m_Dir.file("out.dlt");
            case Word::SERVER:
                // Nothing is started here: the launched process opens this port itself, and
                // connectReceiver() uses the same number later.
                m_Port = qel::test::freeLoopbackPort();
                return "server " + std::to_string(m_Port);
            case Word::CLIENT:
                m_Listener = std::make_unique<Listener>();
                return "client 127.0.0.1:" + std::to_string(m_Listener->port()) + " true";
            case Word::IPC_CLIENT:
                return "ipc-client 127.0.0.1:" + std::to_string(startCollector());
            case Word::DAEMON:
            case Word::GENIVI: {
                PrivateDaemon::Options options;
                // Deliberately unlike the "CFE5" in settings(), so that a message shows whether
                // its ECU id came from the process or from the daemon.
                options.ecuId = "CFD5";
                // ASSERT macros need a function returning void, so the failure is only recorded
                // here and the test stops at its HasFailure() check.
                if (!m_Daemon.start(options))
                    ADD_FAILURE() << m_Daemon.error();
                return word() == Word::DAEMON ? "daemon" : "genivi";
            }
        }
        return "";
    }

    // qel-log --collect on a loopback port into a file; its port once it logged its startup
    // record (0 when it did not start).
    unsigned short startCollector() {
        // Another process can take the port between the search and the collector's bind, so each
        // attempt asks for a new one.
        for (int attempt = 0; attempt < 10; ++attempt) {
            const unsigned short port = qel::test::freeLoopbackPort();
            m_Collector = std::make_unique<BackgroundProcess>();
            // If the tool cannot even be started, another port will not help, so the loop is left
            // at once.
            if (!m_Collector->start({QEL_LOG_TOOL, "--bind", "127.0.0.1", "--collect",
                                     std::to_string(port), "--output", "file:" + collectedFile()},
                                    m_Dir.file("collector.out")))
                break;
            // The condition also becomes true when the collector has died, so a lost port does not
            // cost the full 10 seconds. That is why the result alone does not prove success and
            // running() is asked again below.
            const bool up = eventually(
                [&] {
                    for (const auto& m : dlt::splitStored(readFile(collectedFile())))
                        if (m.text().rfind("qel-log collects IPC log records", 0) == 0)
                            return true;
                    return !m_Collector->running();
                },
                10s);
            if (up && m_Collector->running())
                return port;
        }
        ADD_FAILURE() << "collector did not start: " << readFile(m_Dir.file("collector.out"));
        return 0;
    }
    std::string collectedFile() const { return m_Dir.file("collected.dlt"); }

    // dlt-receive connected to the server output (tried again until the server listens).
    void connectReceiver() {
        // The process may not listen yet when dlt-receive first tries, and the tool then ends. The
        // outer loop starts a new one for each attempt, the inner one waits until that attempt is
        // decided, and only a real connection ends the outer loop early.
        const bool connected = eventually(
            [&] {
                m_Receiver = std::make_unique<BackgroundProcess>();
                m_Receiver->start({QEL_DLT_RECEIVE, "-a", "-o", m_Dir.file("received.dlt"), "-p",
                                   std::to_string(m_Port), "127.0.0.1"},
                                  m_Dir.file("receive.out"));
                // Connected, or gone because nobody listens yet (then it is started again).
                eventually([&] {
                    return qel::test::connectedTo(m_Receiver->pid(), m_Port) ||
                           !m_Receiver->running();
                });
                return qel::test::connectedTo(m_Receiver->pid(), m_Port);
            },
            15s);
        EXPECT_TRUE(connected) << readFile(m_Dir.file("receive.out"));
    }

    // One list serves both the configuration file and the command line, so the launchers are
    // compared with equal settings.
    std::vector<std::pair<std::string, std::string>> settings(const std::string& logger) const {
        return {{"Application", apid()},
                {"AppDescription", "configuration peer"},
                {"ECU", "CFE5"},
                {"Output", "c00"},
                {"Logger", logger}};
    }

    // Starts the application or qel-log in the background.
    void launch(const std::string& logger) {
        std::vector<std::string> argv;
        const auto keys = settings(logger);
        if (launcher() == Launcher::APP_FILE || launcher() == Launcher::TOOL_CONFIG) {
            // The stream is local to this block, so the file is flushed and closed before the
            // process that reads it is started.
            std::ofstream file(m_Dir.file("app.cfg"));
            file << "# written by the test\n[DLT]\n";
            for (const auto& [key, value] : keys)
                file << key << " = " << value << "\n";
        }
        if (launcher() == Launcher::APP_FILE)
            argv = {QEL_CONFIG_INIT_APP, "file", m_Dir.file("app.cfg")};
        if (launcher() == Launcher::APP_COMMAND_LINE)
            argv = {QEL_CONFIG_INIT_APP, "cmdline"};
        if (launcher() == Launcher::TOOL_CONFIG)
            argv = {QEL_LOG_TOOL, "--config", m_Dir.file("app.cfg")};
        if (launcher() == Launcher::TOOL_SETTINGS)
            argv = {QEL_LOG_TOOL};
        // A pair such as ECU and CFE5 becomes "--DLT.ECU=CFE5". Each pair is one element of argv,
        // so a value with blanks, such as the Logger setting, needs no quoting.
        if (launcher() == Launcher::APP_COMMAND_LINE || launcher() == Launcher::TOOL_SETTINGS)
            for (const auto& [key, value] : keys)
                argv.push_back("--DLT." + key + "=" + value);
        if (!isApp(launcher())) {
            // The same context name as the application's, so that the check for the announced
            // "peer::App" holds for all launchers.
            argv.insert(argv.end(), {"--context", "peer::App"});
            // A server output serves this long after the last record, for the viewer to come.
            if (word() == Word::SERVER)
                argv.insert(argv.end(), {"--linger", "3"});
            argv.insert(argv.end(), {"record 1", "record 2", "record 3"});
        }
        std::map<std::string, std::optional<std::string>> env;
        // Without a private daemon the variable points into the case's own directory, which keeps
        // the process away from the pipes of a daemon that may run on the machine.
        env["DLT_PIPE_DIR"] = needsDaemon() ? std::optional<std::string>(m_Daemon.dir())
                                            : std::optional<std::string>(m_Dir.path());
        if (isApp(launcher()) && isNetwork())
            env["CONFIG_APP_STOP_FILE"] = stopFile();
        // A failed ASSERT leaves only launch(), so the test has to ask HasFailure() after the
        // call.
        ASSERT_TRUE(m_Process.start(argv, m_Dir.file("process.out"), env));
    }
    std::string stopFile() const { return m_Dir.file("stop"); }

    // Everything the peer has of this run's application.
    std::vector<dlt::Message> atPeer() const {
        // The whole source is read and split again on each call, which lets the test poll it while
        // it grows.
        std::vector<dlt::Message> all;
        switch (word()) {
            case Word::FILE:
                all = dlt::splitStored(readFile(m_Dir.file("out.dlt")));
                break;
            case Word::SERVER:
                all = dlt::splitStored(readFile(m_Dir.file("received.dlt")));
                break;
            case Word::CLIENT:
                all = dlt::splitStored(m_Listener->bytes());
                break;
            case Word::IPC_CLIENT:
                all = dlt::splitStored(readFile(collectedFile()));
                break;
            case Word::DAEMON:
            case Word::GENIVI:
                all = m_Daemon.received();
                break;
        }
        std::vector<dlt::Message> out;
        // Messages of other applications are dropped here, among them the collector's own startup
        // record, which shares the file with the collected ones.
        for (auto& m : all)
            if (m.apid == apid())
                out.push_back(std::move(m));
        return out;
    }
    // Keeps the texts that begin with "early " or "record ", in order of arrival. ThreadName
    // records and context announcements also carry the application's id and would otherwise spoil
    // the comparison.
    static std::vector<std::string> recordTexts(const std::vector<dlt::Message>& messages) {
        std::vector<std::string> out;
        for (const auto& m : messages) {
            const std::string text = textOf(m);
            if (text.rfind("early ", 0) == 0 || text.rfind("record ", 0) == 0)
                out.push_back(text);
        }
        return out;
    }
    // Six texts for the application, three for qel-log, which has no static initialiser writing
    // early records.
    std::vector<std::string> expectedTexts() const {
        std::vector<std::string> out;
        if (isApp(launcher()))
            out = {"early 1", "early 2", "early 3"};
        out.insert(out.end(), {"record 1", "record 2", "record 3"});
        return out;
    }

    // Declared first and so destroyed last: the processes and the daemon are gone before the
    // directory holding their files is released.
    qel::test::TempDir m_Dir{"qel-config-peers"};
    PrivateDaemon m_Daemon;
    unsigned short m_Port = 0;
    std::unique_ptr<Listener> m_Listener;
    std::unique_ptr<BackgroundProcess> m_Collector;
    std::unique_ptr<BackgroundProcess> m_Receiver;
    BackgroundProcess m_Process;
};

TEST_P(ConfigInitAtPeers, RecordsReachThePeerInOrder) {
    const std::string logger = startPeer();
    // Failures inside the helpers do not end the test by themselves, so it stops here when there
    // is no usable peer.
    ASSERT_FALSE(HasFailure());
    launch(logger);
    ASSERT_FALSE(HasFailure());
    if (word() == Word::SERVER)
        connectReceiver();

    const std::vector<std::string> expected = expectedTexts();
    // Waits for at least the expected number, so surplus records do not keep it waiting; they are
    // caught by the exact comparison further down.
    const bool arrived =
        eventually([&] { return recordTexts(atPeer()).size() >= expected.size(); });
    // Created even if the records did not arrive, since the application would otherwise wait its
    // full 60 seconds. It must come after the polling and before the wait for the process, which
    // depends on it. An empty file is enough because the application only tests that it exists.
    if (isApp(launcher()) && isNetwork())
        ::close(::creat(stopFile().c_str(), 0600));
    const int status = m_Process.wait(60s);
    EXPECT_EQ(status, 0) << readFile(m_Dir.file("process.out"));
    // Judged only now, when the process has ended and its output file is complete enough to
    // explain a failure.
    EXPECT_TRUE(arrived) << readFile(m_Dir.file("process.out"));
    // The collector does not end with its client, so it is stopped before its file is read for the
    // last time.
    if (word() == Word::IPC_CLIENT)
        m_Collector->stop();
    // The receiver is not stopped but given up to 10 seconds to end after the server has gone, so
    // that it can still write what it received.
    if (word() == Word::SERVER && m_Receiver)
        m_Receiver->wait(10s);

    // Read anew because the polling may have stopped before late or repeated records arrived.
    const std::vector<dlt::Message> messages = atPeer();
    EXPECT_EQ(recordTexts(messages), expected) << readFile(m_Dir.file("process.out"));
    // The initialisation named the calling thread: its ThreadName record carries the name.
    const std::string threadName = isApp(launcher()) ? "peer-main" : "qel-log";
    bool named = false;
    // The payload is binary protobuf, but strings are stored in it as plain bytes, so a search
    // finds the name without parsing.
    for (const auto& m : messages)
        named = named || m.payload.find(threadName) != std::string::npos;
    EXPECT_TRUE(named) << "no ThreadName record with " << threadName;
    // libdlt's messages carry the ECU id the daemon gives them.
    if (word() != Word::GENIVI) {
        // This includes the daemon word: its messages keep the id from the settings although the
        // daemon itself runs as "CFD5".
        for (const auto& m : messages)
            EXPECT_EQ(m.ecu, "CFE5");
    }
    if (word() == Word::GENIVI) {
        // libdlt registered the contexts under their ids and announced them under "CTXT".
        bool announced = false;
        for (const auto& m : messages)
            announced = announced || (m.ctid == "CTXT" && textOf(m) == "peer::App");
        EXPECT_TRUE(announced);
    }
    // A second reading of the same file by an independent tool, so that a mistake shared by the
    // logger and the test's own splitter would show.
    if (word() == Word::FILE && ::access(QEL_DLT_CONVERT, X_OK) == 0) {
        const std::string shown = m_Dir.file("shown.txt");
        const std::string cmd = std::string("TZ=UTC '") + QEL_DLT_CONVERT + "' -a '" +
                                m_Dir.file("out.dlt") + "' > '" + shown + "' 2>&1";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
        std::istringstream lines(readFile(shown));
        std::vector<std::string> texts;
        for (std::string line; std::getline(lines, line);) {
            // A line counts only if it has the ECU and application ids side by side, such as "
            // CFE5 CFAF ", and an opening bracket before the text. Other lines, such as messages
            // of the tool on stderr, are passed over.
            const size_t at = line.find(" CFE5 " + apid() + " ");
            const size_t open = line.find('[');
            if (at == std::string::npos || open == std::string::npos)
                continue;
            // The text must follow the bracket directly and end with a blank. For "record 1" nine
            // characters are compared, so "record 10" would not be taken for it.
            for (const std::string& text : expected)
                if (line.compare(open + 1, text.size() + 1, text + " ") == 0)
                    texts.push_back(text);
        }
        EXPECT_EQ(texts, expected) << readFile(shown);
    }
}

INSTANTIATE_TEST_SUITE_P(
    EveryWord, ConfigInitAtPeers,
    ::testing::Combine(::testing::Values(Word::FILE, Word::SERVER, Word::CLIENT, Word::IPC_CLIENT,
                                         Word::DAEMON, Word::GENIVI),
                       ::testing::Values(Launcher::APP_FILE, Launcher::APP_COMMAND_LINE,
                                         Launcher::TOOL_CONFIG, Launcher::TOOL_SETTINGS)),
    [](const ::testing::TestParamInfo<std::tuple<Word, Launcher>>& info) {
        // Gives names such as "fileAppFile". They must be unique and hold only letters, digits and
        // underscores, or the test framework rejects them.
        return std::string(wordName(std::get<0>(info.param))) +
               launcherName(std::get<1>(info.param));
    });

}  // namespace
