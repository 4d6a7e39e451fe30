// Logging set up from configuration, as an application meets it: the installed headers and the
// shared library. Every initialisation runs in a forked process of its own, since it sets
// process-wide state once; what it did is checked inside that process (ids, masks, modes, the
// message logger, the records of a registered callback) or, for sockets and exit handlers, from
// the test process.
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/make_shared.hpp>
#include <boost/pointer_cast.hpp>

#include <qel/base/log/Context.h>
#include <qel/base/log/DltDaemonLogger.h>
#include <qel/base/log/DltLibraryLogger.h>
#include <qel/base/log/GlobalContextLogging.h>
#include <qel/base/log/LogAssertions.h>
#include <qel/base/log/LogHelper.h>
#include <qel/base/log/Logger.h>
#include <qel/base/log/ProcessState.h>
#include <qel/base/log/StartupLogger.h>
#include <qel/base/version/Tag.h>

#include "support/ChildProcess.h"
#include "support/DltMessages.h"
#include "support/Eventually.h"
#include "support/Ports.h"
#include "support/RecordingMessageLogger.h"
#include "support/ScopedEnv.h"
#include "support/TempDir.h"

namespace {

using namespace std::chrono_literals;
using namespace qel::base::log;
using qel::test::ChildResult;
using qel::test::readFile;
using qel::test::runInChild;
namespace dlt = qel::test::dlt;

// First part of the line written to stderr when the word in Logger is not known.
// DaemonGeniviAndUnknownWordsChooseTheirMessageLoggers appends the refused value and the accepted
// forms to it and compares the whole output, so a change of this wording in the library must be
// made here too.
constexpr const char* kFallbackLine =
    "given logger target not legal, use implicit the genivi dlt library as fallback";
// Every level, registered, no echo.
constexpr unsigned int kMask = 0xC1F;

// The messages the callback output handed over, in the forked process.
std::vector<std::string> g_Captured;
// Filled by captureOther alone. Tests that register two callbacks expect it to stay empty, which
// shows that the configured one was chosen. Like g_Captured it belongs to the forked process: what
// a child captures never reaches the test process, so checks on either must run inside the child.
std::vector<std::string> g_Other;

// The length is passed on because a DLT message is binary: a zero byte inside it would end a plain
// C string early.
void capture(const char* data, size_t length) {
    g_Captured.emplace_back(data, length);
}
void captureOther(const char* data, size_t length) {
    g_Other.emplace_back(data, length);
}

// Parses the raw messages in the order they were captured. A message that does not parse is
// recorded as a test failure but still gets an entry, so the result has as many elements as the
// input.
std::vector<dlt::Message> parsed(const std::vector<std::string>& messages) {
    std::vector<dlt::Message> out;
    for (const std::string& bytes : messages) {
        dlt::Message m;
        EXPECT_TRUE(dlt::parseMessage(reinterpret_cast<const unsigned char*>(bytes.data()),
                                      bytes.size(), m));
        out.push_back(m);
    }
    return out;
}

// The texts of the captured records, announcements left out.
std::vector<std::string> capturedTexts() {
    // Parses g_Captured anew on each call, so records that arrived since the last call are
    // included. Announcements are recognised by their context id CTXT.
    std::vector<std::string> out;
    for (const dlt::Message& m : parsed(g_Captured))
        if (m.ctid != "CTXT")
            out.push_back(m.text());
    return out;
}

// Compares whole texts; a record that merely contains the text does not count.
bool hasText(const std::vector<std::string>& texts, const std::string& text) {
    for (const std::string& t : texts)
        if (t == text)
            return true;
    return false;
}

// Searching backwards from position 0 can match at the very start and nowhere else, so a prefix
// found later in a text is not counted. For "VERSION [", the text "VERSION [1/2] x" adds 1 and "my
// VERSION [" adds 0.
size_t countPrefix(const std::vector<std::string>& texts, const std::string& prefix) {
    size_t n = 0;
    for (const std::string& t : texts)
        n += t.rfind(prefix, 0) == 0;
    return n;
}

// Runs `body` after initialising from `text` in a process of its own; the callback "capture"
// is registered first.
ChildResult initialisedChild(const std::string& text, const std::function<void()>& body) {
    // The name has to be registered before the initialisation, which looks it up while it acts on
    // LogCallback. The body returns void so that it can use the ASSERT_ macros; they leave a
    // function with a plain return and would not compile in this lambda, which returns int.
    return runInChild([&] {
        LogHelper::registerCallback("capture", &capture);
        LogHelper::initializeLoggingFromString(text, "");
        body();
        return 0;
    });
}

using qel::test::eventually;

// A listening socket on 127.0.0.1 that nobody accepts from until the test asks: a client
// connects and writes into the backlog.
class Backlog {
public:
    // Binds to port 0, so the kernel picks a free port, and getsockname reads back which one it
    // was. If any step fails m_Port stays 0, which is why the tests check port() before they use
    // it.
    Backlog() {
        m_Socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (::bind(m_Socket, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
            ::listen(m_Socket, 4) == 0 &&
            ::getsockname(m_Socket, reinterpret_cast<sockaddr*>(&a), &len) == 0)
            m_Port = ntohs(a.sin_port);
    }
    ~Backlog() { ::close(m_Socket); }
    unsigned short port() const { return m_Port; }
    // What the first client wrote until `wanted` arrived, it closed, or 20 s passed.
    std::string firstClientBytes(const std::string& wanted) {
        // A listening socket becomes readable when a connection waits in its backlog. If none
        // comes within 20 s the result is empty and the caller's search for its text fails,
        // instead of the test hanging in accept.
        pollfd p{m_Socket, POLLIN, 0};
        if (::poll(&p, 1, 20000) != 1)
            return std::string();
        // The client may have written and exited long before this call. Its connection and the
        // bytes it sent stay in the kernel until they are read here.
        const int client = ::accept4(m_Socket, nullptr, nullptr, SOCK_CLOEXEC);
        std::string bytes;
        char buffer[4096];
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        // Searches everything received so far, not just the latest read, so a text split over two
        // reads is found as well.
        while (bytes.find(wanted) == std::string::npos &&
               std::chrono::steady_clock::now() < deadline) {
            pollfd c{client, POLLIN, 0};
            // Waits in steps of 100 ms so that the deadline above is looked at again even when the
            // client sends nothing.
            if (::poll(&c, 1, 100) != 1)
                continue;
            const ssize_t n = ::read(client, buffer, sizeof buffer);
            // Zero means the client closed the connection and a negative value an error; either
            // way the caller gets what had arrived until then.
            if (n <= 0)
                break;
            bytes.append(buffer, static_cast<size_t>(n));
        }
        ::close(client);
        return bytes;
    }

private:
    int m_Socket = -1;
    unsigned short m_Port = 0;
};

// Connects to 127.0.0.1:port and reads until `wanted` has arrived or two seconds passed.
std::string readFromServer(unsigned short port, const std::string& wanted) {
    // Called from the child that runs the server output, so one process holds both ends of the
    // connection. A connection that fails gives an empty string, which the caller's search for its
    // text then reports.
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    std::string bytes;
    if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        char buffer[4096];
        // Bounds the whole read, however many pieces arrive; the 100 ms poll below keeps a silent
        // server from holding the loop past it for long.
        const auto deadline = std::chrono::steady_clock::now() + 2s;
        while (bytes.find(wanted) == std::string::npos &&
               std::chrono::steady_clock::now() < deadline) {
            pollfd p{s, POLLIN, 0};
            if (::poll(&p, 1, 100) != 1)
                continue;
            const ssize_t n = ::read(s, buffer, sizeof buffer);
            if (n <= 0)
                break;
            bytes.append(buffer, static_cast<size_t>(n));
        }
    }
    ::close(s);
    return bytes;
}

// A storage header begins with the four bytes 'D', 'L', 'T' and 1. For input shorter than four
// bytes compare uses what is there and finds it unequal, so an empty string answers false and
// needs no check of its own.
bool startsWithStorageHeader(const std::string& bytes) {
    return bytes.compare(0, 4, "DLT\x01") == 0;
}

// Null both when no message logger is set and when it is of another type, so a test for null
// covers either case. The pointer owns nothing: use it only while the logger still holds that
// message logger.
template <typename T>
T* messageLoggerAs() {
    return dynamic_cast<T*>(Logger::getMessageLogger().get());
}

}  // namespace

// Every key read with its type and default, each case in a process of its own.
TEST(LogHelperSettings, KeysAreReadWithTheirTypesAndDefaults) {
    // Each check runs inside the child after its text was loaded. For ContainerSize, a number that
    // is too large (70000) and a word that is no number (many) both give the default 10024; the
    // value is neither clamped nor cut.
    const struct {
        const char* config;
        std::function<void()> check;
    } cases[] = {
        {"",
         [] {
             EXPECT_EQ(state::outputMask(), 0u);
             EXPECT_EQ(state::logContainerMaxSize(), 10024);
             EXPECT_EQ(state::ecuId(), "ECU?");
             EXPECT_EQ(state::applicationId(), "?");
             // The modes as the cases below show them: None and FALSE give 0, Once gives 1, ALL
             // and true give 2. A word that is none of these, such as sometimes, gives 1, the same
             // as a missing key.
             EXPECT_EQ(assertionMode(), 1);
             EXPECT_FALSE(dumpCallStackOnAssertion());
             // The initialisation created the logger, and owns it, even though no output was
             // configured.
             EXPECT_TRUE(LogHelper::s_LoggerOwner);
             // Without Logger and LogCallback no output starts; records stay buffered.
             EXPECT_FALSE(Logger::getMessageLogger());
         }},
        {"[DLT]\nECU=EC77\nApplication=AP77\nOutput=100\n",
         [] {
             EXPECT_EQ(state::ecuId(), "EC77");
             EXPECT_EQ(state::applicationId(), "AP77");
             // Hexadecimal: 100 is the echo bit alone.
             EXPECT_EQ(state::outputMask(), 0x100u);
         }},
        {"[DLT]\nOutput=0xC0f\nContainerSize=2048\n",
         [] {
             // The prefix 0x is optional and the digits may mix upper and lower case: 0xC0f here
             // and 100 in the case before are both read as hexadecimal.
             EXPECT_EQ(state::outputMask(), 0xC0Fu);
             EXPECT_EQ(state::logContainerMaxSize(), 2048);
         }},
        {"[DLT]\nContainerSize=70000\n", [] { EXPECT_EQ(state::logContainerMaxSize(), 10024); }},
        {"[DLT]\nContainerSize=many\n", [] { EXPECT_EQ(state::logContainerMaxSize(), 10024); }},
        {"[DLT]\nDebugAssertions=ALL\n", [] { EXPECT_EQ(assertionMode(), 2); }},
        {"[DLT]\nDebugAssertions=true\n", [] { EXPECT_EQ(assertionMode(), 2); }},
        {"[DLT]\nDebugAssertions=Once\n", [] { EXPECT_EQ(assertionMode(), 1); }},
        {"[DLT]\nDebugAssertions=sometimes\n", [] { EXPECT_EQ(assertionMode(), 1); }},
        {"[DLT]\nDebugAssertions=None\n", [] { EXPECT_EQ(assertionMode(), 0); }},
        {"[DLT]\nDebugAssertions=FALSE\n", [] { EXPECT_EQ(assertionMode(), 0); }},
        {"[DLT]\nDumpCallStackOnAssertion=yes\n", [] { EXPECT_TRUE(dumpCallStackOnAssertion()); }},
        {"[dlt]\nDUMPCALLSTACKONASSERTION=1\napplication=LOWR\n",
         [] {
             // Section and key names are found whatever their letter case: this text writes the
             // section as dlt, one key in capitals and the other in small letters.
             EXPECT_TRUE(dumpCallStackOnAssertion());
             EXPECT_EQ(state::applicationId(), "LOWR");
         }},
    };
    for (const auto& c : cases) {
        ChildResult r = initialisedChild(c.config, c.check);
        // The configuration text goes into the message because all cases share this line; without
        // it a failure would not say which case it was.
        EXPECT_EQ(r.status, 0) << "config:\n" << c.config << r.out << r.err;
    }
}

// DumpCallStackOnAssertion left out keeps the setting the process had.
TEST(LogHelperSettings, MissingStackSwitchKeepsTheCurrentSetting) {
    ChildResult r = runInChild([] {
        // The switch must be set before the initialisation, so initialisedChild cannot be used.
        // True is the telling value: a process that never set it has false, so a missing key read
        // as false would show.
        setDumpCallStackOnAssertion(true);
        LogHelper::initializeLoggingFromString("[DLT]\nApplication=KEEP\n", "");
        EXPECT_TRUE(dumpCallStackOnAssertion());
        return 0;
    });
    EXPECT_EQ(r.status, 0) << r.out << r.err;
}

// Records buffered before the initialisation come first and in order, then the new ones; the
// context definitions (every entry of Context) apply to them.
TEST(LogHelperSettings, ContextDefinitionsAndTheStartupReplay) {
    ChildResult r = runInChild([] {
        // Both contexts exist before any logger does, so the two records of early below are held
        // back until the initialisation has an output for them. Nothing is logged through hushed
        // before its definition applies.
        ContextStandard early("helper::Early", kMask, nullptr);
        ContextStandard hushed("helper::Hushed", kMask, nullptr);
        early.warn("before %d", 1);
        early.debug("before %d", 2);
        LogHelper::registerCallback("capture", &capture);
        // Context+= adds a second definition beside the first. If it replaced the first,
        // helper::Hushed would keep kMask and its error would show up in the result.
        LogHelper::initializeLoggingFromString(
            "[DLT]\nOutput=c00\nLogCallback=capture\nContext=helper::Hushed 0\n"
            "Context+=helper::Loud 0xC1F\n",
            "");
        // Created with 0xC00, which has no level bits, after the definitions were loaded. Its
        // debug record can appear only because the configured 0xC1F takes the place of the mask
        // given here.
        ContextStandard loud("helper::Loud", 0xC00, nullptr);
        early.error("after %d", 3);
        hushed.error("hushed %d", 4);
        loud.debug("loud %d", 5);
        std::vector<std::string> texts;
        // Keeps the records this test wrote; others that the initialisation may log are passed
        // over, so they cannot disturb the comparison of the order.
        for (const std::string& t : capturedTexts())
            if (t.rfind("before", 0) == 0 || t.rfind("after", 0) == 0 ||
                t.rfind("hushed", 0) == 0 || t.rfind("loud", 0) == 0)
                texts.push_back(t);
        EXPECT_EQ(texts, (std::vector<std::string>{"before 1", "before 2", "after 3", "loud 5"}));
        return 0;
    });
    EXPECT_EQ(r.status, 0) << r.out << r.err;
}

// The words of Logger, each case in a process of its own.
TEST(LogHelperOutputs, FileWordStartsAFileWithStorageHeadersUnlessTheFlagSaysNo) {
    // The directory is made in the test process before the children are forked, so the files
    // outlive them and can be read here after they have ended.
    qel::test::TempDir dir("qel-helper");
    const struct {
        std::string logger;
        bool storageHeaders;
    } cases[] = {
        {"file " + dir.file("a.dlt"), true},
        {"FILE " + dir.file("b.dlt") + " true", true},
        {"  file   " + dir.file("c.dlt") + "   ", true},
        {"file " + dir.file("d.dlt") + " off", false},
    };
    for (const auto& c : cases) {
        // The body leaves through exit and does not come back to initialisedChild, so it has to
        // turn failed expectations into the exit status itself.
        ChildResult r = initialisedChild("[DLT]\nLogger=" + c.logger + "\n", [] {
            ContextStandard context("helper::File", kMask, nullptr);
            context.debug("to the file");
            // The exit handler drops the logger, which completes the file.
            exit(::testing::Test::HasFailure() ? 1 : 0);
        });
        ASSERT_EQ(r.status, 0) << c.logger << r.out << r.err;
        // Cuts the path out of the value, from the first slash to the end of the first ".dlt". In
        // "file /t/a.dlt off" the slash is at 5 and ".dlt" at 9, so 9 - 5 + 4 = 8 characters give
        // "/t/a.dlt". This needs an absolute directory whose own name does not contain ".dlt".
        const std::string path =
            c.logger.substr(c.logger.find('/'), c.logger.find(".dlt") - c.logger.find('/') + 4);
        const std::string bytes = readFile(path);
        EXPECT_EQ(startsWithStorageHeader(bytes), c.storageHeaders) << c.logger;
        EXPECT_NE(bytes.find("to the file"), std::string::npos) << c.logger;
        // splitStored finds the messages by their storage headers, so the file written with the
        // flag off is checked for its text alone.
        if (c.storageHeaders) {
            bool complete = false;
            EXPECT_FALSE(dlt::splitStored(bytes, &complete).empty());
            EXPECT_TRUE(complete) << c.logger;
        }
    }
}

// The listener is open before the child is forked, and the kernel completes a connection without
// an accept. The child can therefore connect and write while the test process is still waiting for
// it to end.
TEST(LogHelperOutputs, ClientWordTakesHostAndPortAfterAColonAndTheFlag) {
    Backlog server;
    ASSERT_NE(server.port(), 0);
    ChildResult r = initialisedChild(
        "[DLT]\nLogger=client 127.0.0.1:" + std::to_string(server.port()) + " true\n", [] {
            ContextStandard context("helper::Client", kMask, nullptr);
            context.debug("to the server");
            // Leaving sooner could end the process with the record still on its way. The three
            // conditions cover the stages in turn: a connection exists, the queue is empty, and
            // nothing is waiting to be written to the socket.
            EXPECT_TRUE(eventually([] {
                return Logger::isConnected() && Logger::getLogQueueSize() == 0 &&
                       Logger::getPendingMessages() == 0;
            }));
        });
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    const std::string bytes = server.firstClientBytes("to the server");
    // The flag true in the value asks for the storage headers, so the stream has to begin with
    // one.
    EXPECT_TRUE(startsWithStorageHeader(bytes));
    EXPECT_NE(bytes.find("to the server"), std::string::npos);
}

// A value of Logger that a typo made: a known word with a missing or malformed argument starts
// no output (never a port nobody chose) and says which value and which forms, on one line.
TEST(LogHelperOutputs, MalformedArgumentsStartNoOutputAndSayWhy) {
    // Covers a missing port, a word, a number beyond 65535, trailing characters, port 0, a flag
    // that is no flag, an empty or missing part of HOST:PORT, and one argument too many. Unlike an
    // unknown word, none of these falls back to the library logger.
    const char* const values[] = {
        "server",       "server abc",        "server 99999",         "server 56099x",
        "server 0",     "server 3490 maybe", "server 3490 true more", "client 127.0.0.1",
        "client :3490", "client host:0",     "ipc-client host",       "ipc-client h:1 more",
        "file",         "file /tmp/x sure",  "genivi extra",          "daemon /x/dlt more",
    };
    for (const char* value : values) {
        ChildResult r = initialisedChild(std::string("[DLT]\nOutput=0\nLogger=") + value + "\n",
                                         [] { EXPECT_FALSE(Logger::getMessageLogger()); });
        EXPECT_EQ(r.status, 0) << value << r.out << r.err;
        // "Logger '" has 8 characters, so the comparison covers the start of the line up to the
        // end of the value: 12 characters for "file". What the message says after the value is
        // left open, apart from the forms checked below.
        EXPECT_EQ(std::string("Logger '") + value, r.err.substr(0, strlen(value) + 8)) << r.err;
        EXPECT_NE(std::string::npos, r.err.find("(valid: server PORT [FLAG], client HOST:PORT"))
            << r.err;
        // Exactly one line break, the one that ends the message, so the reason and the list of
        // forms share a line.
        EXPECT_EQ(1, std::count(r.err.begin(), r.err.end(), '\n')) << r.err;
    }
}

// A misspelt key is named with the known key it resembles; a key far from every known one is
// only named.
TEST(LogHelperSettings, UnknownKeysOfTheSectionAreReported) {
    // The reports do not follow the order of the text: Colour is expected first although Loger is
    // set before it. Loger lacks one letter of Logger and gets the hint; Colour resembles no known
    // key closely enough.
    ChildResult r = initialisedChild("[DLT]\nOutput=0\nLoger=genivi\nColour=red\n", [] {});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(
        "unknown key 'Colour' in section DLT ignored\n"
        "unknown key 'Loger' in section DLT ignored, did you mean 'Logger'?\n",
        r.err);
}

// The record is logged before anybody connects, so the test passes only if the output keeps it for
// a client that comes later. No flag is given: for server that means no storage headers, while for
// file it means that they are written.
TEST(LogHelperOutputs, ServerWordIgnoresLetterCaseAndServesWithoutStorageHeaders) {
    const unsigned short port = qel::test::freeLoopbackPort();
    ASSERT_NE(port, 0);
    ChildResult r = initialisedChild("[DLT]\nLogger=Server " + std::to_string(port) + "\n", [port] {
        ContextStandard context("helper::Server", kMask, nullptr);
        context.debug("to the viewer");
        const std::string bytes = readFromServer(port, "to the viewer");
        EXPECT_NE(bytes.find("to the viewer"), std::string::npos);
        EXPECT_FALSE(startsWithStorageHeader(bytes));
        // Parsing starts at the first byte received, so it succeeds only if a message begins right
        // there, with nothing in front of it.
        dlt::Message first;
        EXPECT_TRUE(dlt::parseMessage(reinterpret_cast<const unsigned char*>(bytes.data()),
                                      bytes.size(), first));
    });
    EXPECT_EQ(r.status, 0) << r.out << r.err;
}

// Looks for the text of the record in the raw stream and leaves the framing of the collector's
// protocol unchecked.
TEST(LogHelperOutputs, IpcClientWordConnectsToTheCollector) {
    Backlog collector;
    ASSERT_NE(collector.port(), 0);
    ChildResult r = initialisedChild(
        "[DLT]\nLogger=ipc-client 127.0.0.1:" + std::to_string(collector.port()) + "\n", [] {
            ContextStandard context("helper::IPC", kMask, nullptr);
            context.debug("to the collector");
            // The child stays until its socket has taken the record; the collector reads it
            // from the connection afterwards.
            EXPECT_TRUE(eventually([] {
                return Logger::isConnected() && Logger::getLogQueueSize() == 0 &&
                       Logger::getPendingMessages() == 0;
            }));
        });
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(std::string::npos, collector.firstClientBytes("to the collector").find("to the collector"));
}

TEST(LogHelperOutputs, DaemonGeniviAndUnknownWordsChooseTheirMessageLoggers) {
    // Changed in the test process before the fork, so every child below starts without a
    // DLT_PIPE_DIR of the surrounding environment.
    qel::test::ScopedEnv noPipeDir("DLT_PIPE_DIR", std::nullopt);
    // Output 0 for the library logger: it leaves libdlt alone. The daemon logger opens its FIFO
    // only with 0x400.
    const struct {
        // Pasted into the text behind "Logger=", so a value may run on into further lines. The
        // daemon case does so and sets Output twice, to 0 before Logger and to 400 after it.
        std::string logger;
        std::function<void()> check;
        std::string err;
    } cases[] = {
        {"daemon /nonexistent/qel-helper/dlt\nOutput=400",
         [] {
             auto* daemon = messageLoggerAs<DltDaemonLogger>();
             ASSERT_NE(daemon, nullptr);
             // The pipe does not exist, yet the daemon logger is chosen and keeps the configured
             // path: a missing pipe is no reason to fall back to another output.
             EXPECT_EQ(daemon->pipePath(), "/nonexistent/qel-helper/dlt");
         },
         ""},
        {"genivi", [] { EXPECT_NE(messageLoggerAs<DltLibraryLogger>(), nullptr); }, ""},
        {"GENIVI", [] { EXPECT_NE(messageLoggerAs<DltLibraryLogger>(), nullptr); }, ""},
        // An unknown word keeps its fallback, and the line names the value and the forms.
        {"udp 3490", [] { EXPECT_NE(messageLoggerAs<DltLibraryLogger>(), nullptr); },
         std::string(kFallbackLine) + ": Logger 'udp 3490' names none of server PORT [FLAG], "
                                      "client HOST:PORT [FLAG], file PATH [FLAG], ipc-client "
                                      "HOST:PORT, daemon [PIPE], genivi\n"},
        {"flie /tmp/x.dlt", [] { EXPECT_NE(messageLoggerAs<DltLibraryLogger>(), nullptr); },
         std::string(kFallbackLine) + ": Logger 'flie /tmp/x.dlt' names none of server PORT "
                                      "[FLAG], client HOST:PORT [FLAG], file PATH [FLAG], "
                                      "ipc-client HOST:PORT, daemon [PIPE], genivi\n"},
        {"", [] { EXPECT_FALSE(Logger::getMessageLogger()); }, ""},
    };
    for (const auto& c : cases) {
        ChildResult r = initialisedChild("[DLT]\nOutput=0\nLogger=" + c.logger + "\n", c.check);
        EXPECT_EQ(r.status, 0) << c.logger << r.out << r.err;
        // Compares all of stderr, so the known words and the empty value must stay silent and an
        // unknown word must give its one line and nothing more.
        EXPECT_EQ(r.err, c.err) << c.logger;
    }
}

// The library logger is built with the configured application id and description.
TEST(LogHelperOutputs, GeniviWordRegistersTheConfiguredApplication) {
    qel::test::TempDir dir("qel-helper-dlt");
    // Points libdlt at an empty directory of the test instead of the machine's own pipe directory.
    // It has to be set before the fork so that the child inherits it.
    qel::test::ScopedEnv pipeDir("DLT_PIPE_DIR", dir.path());
    ChildResult r = initialisedChild("[DLT]\nOutput=c00\nLogger=genivi\nApplication=GENV\n", [] {
        auto* library = messageLoggerAs<DltLibraryLogger>();
        ASSERT_NE(library, nullptr);
        EXPECT_TRUE(library->isRegistered());
    });
    EXPECT_EQ(r.status, 0) << r.out << r.err;
}

// With both keys set the callback gets the record and the file is not even created. The file is
// looked for after the child has ended, so one created late would be noticed too.
TEST(LogHelperOutputs, CallbackWinsOverLogger) {
    qel::test::TempDir dir("qel-helper");
    const std::string path = dir.file("never.dlt");
    ChildResult r = initialisedChild("[DLT]\nLogger=file " + path + "\nLogCallback=capture\n", [] {
        ContextStandard context("helper::Both", kMask, nullptr);
        context.debug("to the callback");
        EXPECT_TRUE(hasText(capturedTexts(), "to the callback"));
    });
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(::access(path.c_str(), F_OK), 0) << "the file output was started too";
}

// The IPC log server runs beside the output; a port the system would pick is none.
TEST(LogHelperOutputs, IPCServerRunsBesideTheOutput) {
    // The other three values start no collector: 0 is a number but no port to listen on, and
    // neither many nor an empty value is a number.
    const unsigned short port = qel::test::freeLoopbackPort();
    const struct {
        std::string value;
        bool collecting;
    } cases[] = {{std::to_string(port), true}, {"0", false}, {"many", false}, {"", false}};
    for (const auto& c : cases) {
        const bool collecting = c.collecting;
        ChildResult r = initialisedChild(
            "[main]\nsocket_bind_address=127.0.0.1\n[DLT]\nLogCallback=capture\n"
            "Logger-IPC-Server=" +
                c.value + "\n",
            [collecting] {
                EXPECT_EQ(Logger::isCollecting(), collecting);
                // A value that starts no collector does not stop the rest of the initialisation:
                // the callback output runs in all four cases.
                EXPECT_TRUE(Logger::getMessageLogger());
            });
        EXPECT_EQ(r.status, 0) << c.value << r.out << r.err;
    }
}

// The configuration chooses among the callbacks registered in code, never an address.
TEST(LogHelperCallbacks, OnlyRegisteredNamesAreAccepted) {
    // The part of the message that follows the quoted value. With it the line for nosuch reads
    // "LogCallback 'nosuch' is not a callback registered with ...".
    const std::string refusedLine =
        " is not a callback registered with LogHelper::registerCallback, no callback output "
        "started\n";
    // Blanks around the name are dropped, but letter case counts, unlike in the words of Logger:
    // Capture is refused. A long value is shown by its first 64 characters and three dots, so the
    // message stays short whatever was configured.
    const struct {
        std::string value;
        bool accepted;
        std::string shownAs;
    } cases[] = {
        {"capture", true, ""},
        {"  capture  ", true, ""},
        {"Capture", false, "'Capture'"},
        {"nosuch", false, "'nosuch'"},
        // Addresses, as the plain form of the setting would have taken them.
        {"4198400", false, "'4198400'"},
        {"0x7f12a4c01000", false, "'0x7f12a4c01000'"},
        {std::string(100, 'x'), false, "'" + std::string(64, 'x') + "...'"},
    };
    for (const auto& c : cases) {
        const bool accepted = c.accepted;
        // Registers two callbacks, which initialisedChild does not do. With the second one
        // present, g_Other would show a value that reached the wrong callback.
        ChildResult r = runInChild([&c, accepted] {
            LogHelper::registerCallback("capture", &capture);
            LogHelper::registerCallback("other", &captureOther);
            LogHelper::initializeLoggingFromString("[DLT]\nLogCallback=" + c.value + "\n", "");
            ContextStandard context("helper::Callback", kMask, nullptr);
            context.debug("record");
            EXPECT_EQ(hasText(capturedTexts(), "record"), accepted);
            // A refused name leaves the process without a message logger; no other registered
            // callback is taken in its place.
            EXPECT_EQ(static_cast<bool>(Logger::getMessageLogger()), accepted);
            EXPECT_TRUE(g_Other.empty());
            return 0;
        });
        EXPECT_EQ(r.status, 0) << c.value << r.out << r.err;
        EXPECT_EQ(r.err, c.accepted ? "" : "LogCallback " + c.shownAs + refusedLine) << c.value;
    }
}

// A value from a command line may hold any byte: the refusal stays one line.
TEST(LogHelperCallbacks, RefusalOfAHostileValueIsOneLine) {
    ChildResult r = runInChild([] {
        // Holds a line break and an escape character, which written out as they are could split
        // the message or act on a terminal. Each is replaced by one question mark, so
        // "a\nb\x1b[2Jc" is shown as a?b?[2Jc.
        std::string setting = "--DLT.LogCallback=a\nb\x1b[2Jc";
        char program[] = "helper";
        char* argv[] = {program, &setting[0]};
        LogHelper::initializeLoggingFromCommandLine(2, argv, "");
        EXPECT_FALSE(Logger::getMessageLogger());
        return 0;
    });
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.err,
              "LogCallback 'a?b?[2Jc' is not a callback registered with "
              "LogHelper::registerCallback, no callback output started\n");
}

TEST(LogHelperCallbacks, RegistrationRules) {
    ChildResult r = runInChild([] {
        // An empty name could never be chosen, since an empty LogCallback means that no callback
        // is wanted, and a null callback could not be called. Both are refused when they are
        // registered, not when the configuration is read.
        EXPECT_FALSE(LogHelper::registerCallback("", &capture));
        EXPECT_FALSE(LogHelper::registerCallback("none", nullptr));
        // Registered again, a name gets the new callback.
        EXPECT_TRUE(LogHelper::registerCallback("sink", &captureOther));
        // Replacing succeeds like a first registration. The record must reach capture and not
        // captureOther, which had the name first.
        EXPECT_TRUE(LogHelper::registerCallback("sink", &capture));
        LogHelper::initializeLoggingFromString("[DLT]\nLogCallback=sink\n", "");
        ContextStandard context("helper::Sink", kMask, nullptr);
        context.debug("record");
        EXPECT_TRUE(hasText(capturedTexts(), "record"));
        EXPECT_TRUE(g_Other.empty());
        return 0;
    });
    EXPECT_EQ(r.status, 0) << r.out << r.err;
}

// An empty LogCallback names no callback: a later setting can take back an included one, and
// Logger decides.
TEST(LogHelperCallbacks, EmptyValueLeavesTheChoiceToLogger) {
    qel::test::TempDir dir("qel-helper");
    const std::string path = dir.file("chosen.dlt");
    ChildResult r = initialisedChild("[DLT]\nLogCallback=\nLogger=file " + path + "\n", [] {
        EXPECT_TRUE(Logger::getMessageLogger());
        // The callback named capture is registered in this child as well, so an empty list shows
        // that the empty value did not select it.
        EXPECT_TRUE(g_Captured.empty());
    });
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // An empty value is a legal choice, not a mistake, so nothing is reported.
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(::access(path.c_str(), F_OK), 0);
}

TEST(LogHelperPrinting, PrintVersionAndPrintConfigLogTheirRecords) {
    ChildResult r = initialisedChild(
        "[main]\nPrintVersion=true\n[DLT]\nLogCallback=capture\nPrintConfig=yes\nApplication="
        "PRNT\n",
        [] {
            // The records are already there when the initialisation returns, so no waiting is
            // needed before they are looked at.
            const std::vector<std::string> texts = capturedTexts();
            const unsigned int count = qel::base::version::Tag::getCount();
            ASSERT_GE(count, 2u);
            // One record for each version tag. The check for at least two tags above makes sure
            // that a version which printed a single tag would be noticed.
            EXPECT_EQ(countPrefix(texts, "VERSION ["), count);
            // The record counts from 1 while Tag::get counts from 0: with two tags, tag 0 is
            // printed as "VERSION [1/2]" and its description.
            const std::string first =
                "VERSION [1/" + std::to_string(count) + "] " +
                qel::base::version::Tag::describe(qel::base::version::Tag::get(0));
            EXPECT_TRUE(hasText(texts, first)) << first;
            // A setting is printed as section, key and its values in quotes inside braces. The
            // keys that control the printing are listed as well, as the next check shows.
            EXPECT_TRUE(hasText(texts, "DLT.Application = {\"PRNT\"}"));
            EXPECT_TRUE(hasText(texts, "main.PrintVersion = {\"true\"}"));
        });
    EXPECT_EQ(r.status, 0) << r.out << r.err;

    // The counterpart without PrintVersion and PrintConfig: neither kind of record may appear
    // unless it is asked for.
    ChildResult quiet = initialisedChild("[DLT]\nLogCallback=capture\n", [] {
        const std::vector<std::string> texts = capturedTexts();
        EXPECT_EQ(countPrefix(texts, "VERSION ["), 0u);
        EXPECT_EQ(countPrefix(texts, "DLT."), 0u);
    });
    EXPECT_EQ(quiet.status, 0) << quiet.out << quiet.err;
}

// A second initialisation after an output was started only warns (and still prints).
TEST(LogHelperLifecycle, SecondInitialisationWarnsAndKeepsTheOutput) {
    ChildResult r = initialisedChild("[DLT]\nLogCallback=capture\nApplication=ONCE\n", [] {
        // Holding a shared pointer keeps the first message logger alive, so a replacement could
        // not be given the same address and pass the comparison below by accident.
        const boost::shared_ptr<IMessageLogger> first = Logger::getMessageLogger();
        LogHelper::initializeLoggingFromString("[DLT]\nApplication=TWCE\n[main]\nPrintVersion=1\n",
                                               "");
        EXPECT_EQ(Logger::getMessageLogger(), first);
        EXPECT_EQ(state::applicationId(), "ONCE");
        const std::vector<std::string> texts = capturedTexts();
        // The text has to match the logged one letter for letter, its spelling included.
        EXPECT_TRUE(hasText(texts, "initializeLogging() ignored, already initilized (fully)"));
        // Comes from the second text, whose PrintVersion is followed although its Application is
        // not taken over.
        EXPECT_GE(countPrefix(texts, "VERSION ["), 2u);
    });
    EXPECT_EQ(r.status, 0) << r.out << r.err;
}

// A registry installed while nothing was buffered: the initialisation stops after its warning.
TEST(LogHelperLifecycle, InitialisationAfterABareRegistryWarnsAndCreatesNothing) {
    ChildResult r = runInChild([] {
        // Installs a registry without creating a logger. The initialisation takes this as already
        // set up and stops, so afterwards there is no logger and nothing for LogHelper to own.
        Logger::setLoggingImplementation(boost::make_shared<GlobalContextLogging>());
        LogHelper::initializeLogging("");
        EXPECT_FALSE(GetLogger());
        EXPECT_FALSE(LogHelper::s_LoggerOwner);
        auto startup = boost::dynamic_pointer_cast<StartupLogger>(GetStartupMessageLogger());
        EXPECT_TRUE(startup);
        // The lambda returns int, so ASSERT_TRUE cannot be used; the early return keeps the null
        // pointer from being used below.
        if (!startup)
            return 1;
        auto recorder = boost::make_shared<qel::test::RecordingMessageLogger>();
        // With no output the warning is still in the startup buffer. Flushing it into the recorder
        // makes it visible to the test.
        startup->flush(recorder);
        bool warned = false;
        // Looks through all flushed records, since the warning need not be the only one that was
        // buffered. Text and level must match in the same record.
        for (const auto& call : recorder->calls())
            warned = warned ||
                     (call.text == "initializeLogging() ignored, already initilized (startup)" &&
                      call.level == 3);
        EXPECT_TRUE(warned);
        return 0;
    });
    EXPECT_EQ(r.status, 0) << r.out << r.err;
}

// An application that created the logger itself keeps its choice of output: Logger is not
// acted on, and the exit handler leaves its logger alone.
TEST(LogHelperLifecycle, ApplicationsOwnLoggerIsKept) {
    qel::test::TempDir dir("qel-helper");
    const std::string path = dir.file("not-started.dlt");
    ChildResult r = runInChild([&path]() -> int {
        // Done before the initialisation, which then finds a logger that is not its own: it keeps
        // the ids given here, does not become the owner and does not start the file output.
        Logger::create("OWNL", "own logger", "OWNE", nullptr, 0xC00, 1024, 100, true, false);
        LogHelper::initializeLoggingFromString(
            "[DLT]\nApplication=CONF\nLogger=file " + path + "\n", "");
        EXPECT_FALSE(LogHelper::s_LoggerOwner);
        EXPECT_EQ(state::applicationId(), "OWNL");
        EXPECT_FALSE(Logger::getMessageLogger());
        exit(GetLogger() ? 0 : 3);
    });
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(::access(path.c_str(), F_OK), 0);
}

namespace {

// Registered before the initialisation, so it runs after the initialisation's exit handler.
void reportLoggerAtExit() {
    ::_exit(!GetLogger() && !Logger::getLoggingImplementation() ? 7 : 8);
}

}  // namespace

TEST(LogHelperLifecycle, ExitHandlerDropsTheLoggerItCreated) {
    qel::test::TempDir dir("qel-helper");
    const std::string path = dir.file("exit.dlt");
    ChildResult r = runInChild([&path]() -> int {
        ::atexit(&reportLoggerAtExit);
        // Its exit handler is registered after reportLoggerAtExit. Handlers run in reverse order,
        // so the logger is dropped first and the report looks at the result.
        LogHelper::initializeLoggingFromString("[DLT]\nLogger=file " + path + "\n", "");
        // Once per process, however often the entry points run.
        LogHelper::initializeLoggingFromString("", "");
        LogHelper::initializeLogging("");
        // exit does not unwind the stack, so this context still exists when the handler drops the
        // logger. Contexts that outlive the logger must not disturb the shutdown.
        ContextStandard context("helper::Exit", kMask, nullptr);
        context.debug("last record");
        exit(0);
    });
    // The report ends the process through _exit, and its status replaces the 0 given to exit. 7
    // means that both the logger and its implementation were gone, 8 that one of them was left,
    // and 0 that the report never ran.
    EXPECT_EQ(r.status, 7) << r.out << r.err;
    // _exit flushes no buffers, so the record can be in the file only because dropping the logger
    // wrote it out.
    EXPECT_NE(readFile(path).find("last record"), std::string::npos);
}

// The entry points: what each loads, and the name of the calling thread.
TEST(LogHelperEntryPoints, FileAndCommandLineAndTheThreadName) {
    qel::test::TempDir dir("qel-helper");
    const std::string config =
        dir.write("app.cfg", "# from a file\n[DLT]\nApplication=FILE\nLogCallback=capture\n");
    // Searches the payloads for the name and skips announcements. It reads g_Captured, so it must
    // be called inside the child that captured the records.
    auto threadNamed = [](const std::string& name) {
        for (const dlt::Message& m : parsed(g_Captured))
            if (m.payload.find(name) != std::string::npos && m.ctid != "CTXT")
                return true;
        return false;
    };

    ChildResult fromFile = runInChild([&] {
        LogHelper::registerCallback("capture", &capture);
        LogHelper::initializeLoggingFromFile(config, "file-thread");
        EXPECT_EQ(state::applicationId(), "FILE");
        EXPECT_TRUE(threadNamed("file-thread"));
        return 0;
    });
    EXPECT_EQ(fromFile.status, 0) << fromFile.out << fromFile.err;

    // A file that cannot be read leaves the defaults.
    ChildResult missing = runInChild([&] {
        // Registers no callback because no output is going to start: without a readable file the
        // application id is the default and the logger is created all the same.
        LogHelper::initializeLoggingFromFile(dir.file("missing.cfg"), "");
        EXPECT_EQ(state::applicationId(), "?");
        EXPECT_TRUE(LogHelper::s_LoggerOwner);
        return 0;
    });
    EXPECT_EQ(missing.status, 0) << missing.out << missing.err;

    // An empty name asks for the default, so both ways to name the thread are tried, each in a
    // child of its own.
    for (const std::string name : {"", "given-name"}) {
        ChildResult fromCommandLine = runInChild([&] {
            LogHelper::registerCallback("capture", &capture);
            // The strings own the characters that argv points to, so args must stay unchanged
            // while argv is in use. The program's name comes first, as in a real command line, and
            // the settings follow as --SECTION.KEY=VALUE.
            std::vector<std::string> args = {"/opt/bin/prog-name", "--DLT.Application=CMDL",
                                             "--DLT.LogCallback=capture"};
            std::vector<char*> argv;
            for (std::string& a : args)
                argv.push_back(&a[0]);
            LogHelper::initializeLoggingFromCommandLine(static_cast<int>(argv.size()), argv.data(),
                                                        name);
            EXPECT_EQ(state::applicationId(), "CMDL");
            // Without a name the program's name names the thread.
            EXPECT_TRUE(threadNamed(name.empty() ? "/opt/bin/prog-name" : name));
            return 0;
        });
        EXPECT_EQ(fromCommandLine.status, 0) << fromCommandLine.out << fromCommandLine.err;
    }
}
