// Debian's dlt-control steering the server output, with dlt-receive watching the same stream:
// get log info lists every context with its name, set log level raises and lowers what the
// contexts log from their next record on, set default log level reaches the contexts without a
// level of their own, get software version shows the library's version record. qel-log --control
// is steered the same way.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <qel/base/log/ContextImplementation.h>
#include <qel/base/log/IContextLogging.h>
#include <qel/base/log/Logger.h>

#include "ControlViewer.h"
#include "NetworkPeers.h"

namespace {

using namespace qel::test::net;
using qel::base::log::ContextStandard;
using qel::base::log::Logger;
using qel::test::BackgroundProcess;
using qel::test::ChildOptions;
using qel::test::ChildResult;
using qel::test::readFile;
using qel::test::TempDir;
namespace control = qel::test::control;
namespace dlt = qel::test::dlt;

// Four characters, the length of a DLT id. One expected text in
// SetLogLevelRaisesAndLowersWhatAConnectedDltReceiveGets spells CTPA out, so a new id here has to
// be repeated there; the wildcard test takes its first two characters, giving "CT*".
constexpr const char* kApplication = "CTPA";
constexpr const char* kEcu = "CTPE";
constexpr const char* kDescription = "control peers";

// Both tools are required because the tests pair them: dlt-control changes something and
// dlt-receive shows its effect in the stream. The check is for execute permission, so a path that
// exists but cannot be run counts as not installed.
bool dltControlAvailable() {
    return ::access(QEL_DLT_CONTROL, X_OK) == 0 && dltReceiveAvailable();
}

// dlt-control against a server on this machine; it waits `waitMs` for an answer.
ChildResult dltControl(unsigned short port, std::vector<std::string> args, int waitMs = 300) {
    // The caller's arguments go between the fixed options and the host, which stays last as the
    // positional argument. With {"-d", "3"} and the default wait the call ends in: -p PORT -t 300
    // -d 3 127.0.0.1.
    std::vector<std::string> argv{QEL_DLT_CONTROL, "-p", std::to_string(port), "-t",
                                  std::to_string(waitMs)};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back("127.0.0.1");
    ChildOptions options;
    // Has to stay well above the longest waitMs in use, which is the 20000 of the version query;
    // otherwise the run would be ended before dlt-control gives up waiting by itself.
    options.timeout = 60s;
    return qel::test::runProgram(argv, options);
}

struct Listed {
    int level;
    int traceStatus;
    std::string name;
};

// dlt-control -j's list: "APID:<id> <description>" once, then "CTID:<id> <level> <trace status>
// <description>" per context.
std::map<std::string, Listed> listedBy(const std::string& out, std::string* application) {
    // Keyed by context id, so two lines with the same id leave one entry, the later one. Output
    // without context lines gives an empty map, which the caller takes as "no answer yet".
    std::map<std::string, Listed> contexts;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        // Keeps everything after the five characters of "APID:", that is the id, a blank and the
        // description, as in "CTPA control peers". Without such a line *application keeps its old
        // value; a null pointer skips this part.
        if (line.rfind("APID:", 0) == 0 && application)
            *application = line.substr(5);
        // "CTID:" and a four-character id fill offsets 0 to 8, so the numbers start at offset 9. A
        // line of at least 10 characters has something there to scan, and the substr(5, 4) below
        // gets a whole id.
        if (line.rfind("CTID:", 0) != 0 || line.size() < 10)
            continue;
        Listed l{};
        char name[2048] = {0};
        // Two conversions are enough: a context without a description is still listed, with an
        // empty name. The last conversion runs to the end of the line, so names with blanks
        // survive, and its width of 2047 leaves room for the terminator in the 2048 bytes.
        if (sscanf(line.c_str() + 9, " %d %d %2047[^\n]", &l.level, &l.traceStatus, name) >= 2) {
            l.name = name;
            contexts[line.substr(5, 4)] = l;
        }
    }
    return contexts;
}

// Runs the logger with its server output inside the test process, so a test can steer a context
// from outside with dlt-control and read the result directly from the ContextStandard object.
// SetUp creates the logger, opens the port and then finishes the initialisation; a failed or
// skipped SetUp keeps the test body from running, while TearDown still resets the logger.
class ControlPeers : public ::testing::Test {
protected:
    void SetUp() override {
        if (!dltControlAvailable())
            GTEST_SKIP() << "dlt-control or dlt-receive not installed";
        ASSERT_TRUE(Logger::create(kApplication, kDescription, kEcu, nullptr, 0xC00, 1024, 1000,
                                   true, false));
        m_Port = startServerOnFreePort();
        ASSERT_NE(m_Port, 0);
        ASSERT_TRUE(Logger::finishInit());
    }
    void TearDown() override { Logger::reset(false); }

    // dlt-receive connected and served.
    void watch(DltReceive& viewer) {
        // An ASSERT leaves only the function it stands in, and that function must return void,
        // which is why this helper hands nothing back. Waiting for isConnected() matters: records
        // written before the viewer is served would reach it through the queue instead of live.
        ASSERT_TRUE(viewer.start(m_Port));
        ASSERT_TRUE(eventually([] { return Logger::isConnected(); }));
    }

    // The id the library gave the context, which is what dlt-control expects after -c and what
    // listedBy() uses as key. Tests ask for it instead of fixing a text, as only the context's
    // name is chosen by them.
    static std::string idOf(ContextStandard& c) { return c.getAnchor()->m_Id; }

    // A member, so it exists before SetUp creates the logger and is destroyed only after TearDown
    // has reset it.
    MainSection m_Main{{{"socket_control", "on"}}};
    TempDir m_Dir{"qel-control-peers"};
    unsigned short m_Port = 0;
};

// Compares two views of the same registry: the instances read in the process and the list
// dlt-control prints. The three masks are chosen to give different levels: 0xC1F must be listed as
// 6, 0xC08 as 1 and 0xC00 as 0.
TEST_F(ControlPeers, GetLogInfoListsEveryContextOfTheProcessWithItsName) {
    ContextStandard loud("peers::control::Loud", 0xC1F, nullptr);
    ContextStandard quiet("peers::control::Quiet", 0xC08, nullptr);
    ContextStandard silent("peers::control::Silent", 0xC00, nullptr);
    // Every context the registry knows, as the list must show it.
    std::vector<qel::base::log::ContextImplementation*> instances;
    // A snapshot that also holds contexts other than the three above, if the registry has them.
    // The sizes are compared for equality later, so no context may be created or destroyed between
    // here and the last dlt-control run.
    Logger::getLoggingImplementation()->getInstances(instances);
    std::map<std::string, std::string> expected;
    for (auto* context : instances)
        expected.emplace(context->getAnchor()->m_Id, context->getAnchor()->m_Name);
    ASSERT_GE(expected.size(), 3U);

    // dlt-control waits a fixed time for the answer; on a busy machine a later run may be needed.
    std::map<std::string, Listed> listed;
    std::string application;
    ChildResult last;
    // Each attempt replaces both the result and the list, so the checks below see the output of
    // the one run that brought contexts. A single run waits 2 s for its answer, and the 120 s
    // cover many of them.
    ASSERT_TRUE(eventually(
        [&] {
            last = dltControl(m_Port, {"-j"}, 2000);
            listed = listedBy(last.out, &application);
            return !listed.empty();
        },
        120s))
        << last.out << last.err;
    EXPECT_EQ(last.status, 0);
    EXPECT_EQ(application, std::string(kApplication) + " " + kDescription);
    EXPECT_EQ(listed.size(), expected.size());
    for (const auto& [id, name] : expected) {
        SCOPED_TRACE(name);
        // Must come before the subscripts below: operator[] on a missing id would insert an empty
        // entry, and the failure would then read as a wrong name instead of a missing context.
        ASSERT_EQ(listed.count(id), 1U);
        EXPECT_EQ(listed[id].name, name);
        EXPECT_EQ(listed[id].traceStatus, 0);
    }
    EXPECT_EQ(listed[idOf(loud)].level, 6);
    EXPECT_EQ(listed[idOf(quiet)].level, 1);
    EXPECT_EQ(listed[idOf(silent)].level, 0);
}

// Takes one context through three states and checks the stream afterwards: its own mask 0xC0F
// (debug but not verbose), level 6 (verbose) and level 3 (warn). The second context has the same
// mask and is never addressed, so it shows that the change stays with the id given.
TEST_F(ControlPeers, SetLogLevelRaisesAndLowersWhatAConnectedDltReceiveGets) {
    ContextStandard steered("peers::control::Steered", 0xC0F, nullptr);
    ContextStandard bystander("peers::control::Bystander", 0xC0F, nullptr);
    DltReceive viewer(m_Dir, "viewer");
    watch(viewer);
    steered.verbose("verbose before");
    steered.debug("debug before");

    ChildResult r = dltControl(m_Port, {"-l", "6", "-a", kApplication, "-c", idOf(steered)});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // The exit of dlt-control does not tell that the level is in force, so the test polls the
    // context itself. Without this the first verbose records could be written under the old level
    // and be missing from the stream.
    ASSERT_TRUE(eventually([&] { return steered.isVerbose(); }));
    EXPECT_FALSE(bystander.isVerbose());
    for (int i = 0; i < 10; ++i)
        steered.verbose("verbose %d", i);
    bystander.verbose("bystander verbose");

    r = dltControl(m_Port, {"-l", "3", "-a", kApplication, "-c", idOf(steered)});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    ASSERT_TRUE(eventually([&] { return !steered.isDebug(); }));
    // The order of these two matters. One thread writes both, so once "warn after" has arrived a
    // "debug after" would have arrived ahead of it, and its absence below means it was not logged.
    steered.debug("debug after");
    steered.warn("warn after");
    ASSERT_TRUE(viewer.waitFor([](const auto& m) { return hasText(m, "warn after"); }));
    viewer.stop();

    bool complete = false;
    const auto all = ofApplication(viewer.messages(&complete), kApplication);
    EXPECT_TRUE(complete);
    EXPECT_TRUE(hasText(all, "debug before"));
    EXPECT_FALSE(hasText(all, "verbose before"));
    for (int i = 0; i < 10; ++i) {
        // indexOf() gives a negative number for a text that is not there, so this is asserted
        // before it becomes an index.
        const long at = indexOf(all, "verbose " + std::to_string(i));
        ASSERT_GE(at, 0) << i;
        EXPECT_EQ(all[static_cast<size_t>(at)].level(), 6);
        EXPECT_EQ(all[static_cast<size_t>(at)].ctid, idOf(steered));
    }
    EXPECT_FALSE(hasText(all, "bystander verbose"));
    EXPECT_FALSE(hasText(all, "debug after"));
    // dlt-receive asked nothing and got no answer; the first change is on record.
    for (const auto& m : viewer.messages())
        EXPECT_FALSE(control::isAnswer(m));
    // The lowering to level 3 may leave a record of its own, so only the first one is compared,
    // which belongs to the raise to level 6.
    const auto changes = textsStartingWith(all, "Control by viewer ");
    ASSERT_FALSE(changes.empty());
    EXPECT_NE(changes[0].find(": level 6 (verbose) for 1 context(s) of CTPA: " + idOf(steered) +
                              " 'peers::control::Steered'"),
              std::string::npos)
        << changes[0];
}

// Runs the same raise to level 6 with different addressing and compares which of the two contexts
// became verbose. The context wildcard is made from the first three characters of the second id,
// so that row needs ids that differ within those three; the last row gives neither -a nor -c and
// must reach both.
TEST_F(ControlPeers, SetLogLevelReachesAnApplicationAWildcardOrEveryContext) {
    ContextStandard first("peers::control::First", 0xC0F, nullptr);
    ContextStandard second("peers::control::Second", 0xC0F, nullptr);
    struct Case {
        const char* what;
        std::vector<std::string> args;
        bool firstVerbose, secondVerbose;
    } cases[] = {
        {"one context", {"-a", kApplication, "-c", idOf(first)}, true, false},
        {"a context wildcard", {"-c", idOf(second).substr(0, 3) + "*"}, false, true},
        {"the application", {"-a", kApplication}, true, true},
        {"an application wildcard",
         {"-a", std::string(kApplication).substr(0, 2) + "*"},
         true,
         true},
        {"every context", {}, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> args{"-l", "6"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const ChildResult r = dltControl(m_Port, args);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        // Both contexts are compared in one condition, so a case passes only at a moment when the
        // addressed one is raised and the other is not.
        ASSERT_TRUE(eventually([&] {
            return first.isVerbose() == c.firstVerbose && second.isVerbose() == c.secondVerbose;
        }));
        // Back to what the contexts' own masks say.
        std::vector<std::string> back{"-l", "-1", "-a", kApplication};
        // Level -1 takes the set level away again. Each case has to start with both contexts below
        // verbose, since a level left over from the case before would satisfy the next one without
        // any command having worked.
        EXPECT_EQ(dltControl(m_Port, back).status, 0);
        ASSERT_TRUE(eventually([&] { return !first.isVerbose() && !second.isVerbose(); }));
        EXPECT_TRUE(first.isDebug());
    }
}

// One context gets level 6 by its id, then the default is set to 3. The plain one must fall from
// verbose to warn while the other keeps its 6. The order counts: the context needs its own level
// before the default arrives.
TEST_F(ControlPeers, SetDefaultLogLevelReachesContextsWithoutALevelOfTheirOwn) {
    ContextStandard plain("peers::control::Plain", 0xC1F, nullptr);
    ContextStandard own("peers::control::Own", 0xC0F, nullptr);
    ASSERT_EQ(dltControl(m_Port, {"-l", "6", "-a", kApplication, "-c", idOf(own)}).status, 0);
    ASSERT_TRUE(eventually([&] { return own.isVerbose(); }));
    const ChildResult r = dltControl(m_Port, {"-d", "3"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // Once the plain context has changed, the default has been applied, so the check that the
    // other one is still verbose is made after the event and not before it.
    ASSERT_TRUE(eventually([&] { return !plain.isDebug(); }));
    EXPECT_TRUE(plain.isWarn());
    EXPECT_TRUE(own.isVerbose());
    ControlViewer viewer(m_Port);
    const control::Answer level =
        viewer.ask(control::request(control::kGetDefaultLogLevel), control::kGetDefaultLogLevel);
    // The value comes back as a single byte, here 3, the same number that was passed to -d.
    EXPECT_EQ(level.rest, "\x03");
}

TEST_F(ControlPeers, GetSoftwareVersionShowsTheLibrarysVersionRecord) {
    const ChildResult r = dltControl(m_Port, {"-k"}, 20000);
    EXPECT_EQ(r.status, 0) << r.err;
    const size_t at = r.out.find("LIBRARY: qel_logging | ");
    ASSERT_NE(at, std::string::npos) << r.out;
    // Cuts out the one line that holds the record, so a tag elsewhere in the output cannot satisfy
    // the check. If no newline follows, find() gives npos and substr() takes the rest of the text.
    const std::string line = r.out.substr(at, r.out.find('\n', at) - at);
    EXPECT_NE(line.find(" Tag:" + Logger::getVersionName()), std::string::npos) << line;
}

// dlt-viewer without a display (Qt's offscreen platform), connecting at start to the ECU of a
// project file, as a user's viewer connects: it asks for the version and the context list and
// sends its default level. Its settings and its file of received messages live in a HOME of the
// test's own.
class DltViewer {
public:
    // Keeps only the path; the directory and what belongs in it are made by start().
    explicit DltViewer(const TempDir& dir) : m_Home(dir.file("home")) {}

    // Prepares the home directory, parents before children, and launches the viewer last, because
    // it reads its settings and the project while starting. defaultLevel goes into the project's
    // loglevel, and with sendDefaultLogLevel set the viewer sends it to the server after
    // connecting.
    bool start(const std::string& ecu, unsigned short port, int defaultLevel) {
        ::mkdir(m_Home.c_str(), 0700);
        ::mkdir((m_Home + "/.dlt").c_str(), 0700);
        ::mkdir((m_Home + "/.dlt/config").c_str(), 0700);
        ::mkdir((m_Home + "/runtime").c_str(), 0700);
        // autoConnect makes the viewer connect without a click, which nobody could give it on the
        // offscreen platform.
        writeFile(m_Home + "/.dlt/config/config.ini",
                  "[startup]\nautoConnect=1\npluginsPath=0\nfilterCache=0\n");
        const std::string project = m_Home + "/control.dlp";
        writeFile(project,
                  "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<dltproject>\n<ecu>\n"
                  "<id>" +
                      ecu +
                      "</id>\n<description>under test</description>\n"
                      "<interface>0</interface>\n<hostname>127.0.0.1</hostname>\n"
                      "<ipport>" +
                      std::to_string(port) +
                      "</ipport>\n"
                      "<loglevel>" +
                      std::to_string(defaultLevel) +
                      "</loglevel>\n"
                      "<tracestatus>0</tracestatus>\n<verbosemode>1</verbosemode>\n"
                      "<timingpackets>0</timingpackets>\n"
                      "<sendgetloginfo>1</sendgetloginfo>\n"
                      "<sendDefaultLogLevel>1</sendDefaultLogLevel>\n"
                      "<sendGetSoftwareVersion>1</sendGetSoftwareVersion>\n"
                      "<updatedata>1</updatedata>\n"
                      "<sendserialheadertcp>0</sendserialheadertcp>\n"
                      "<synctoserialheadertcp>0</synctoserialheadertcp>\n"
                      "<autoReconnect>0</autoReconnect>\n</ecu>\n</dltproject>\n");
        // XDG_CACHE_HOME decides where the viewer keeps the file of received messages; received()
        // looks in the dlt-viewer directory below it, so the two paths have to change together.
        return m_Process.start({QEL_DLT_VIEWER, "-s", "-p", project}, m_Home + "/viewer.out",
                               {{"HOME", m_Home},
                                {"XDG_RUNTIME_DIR", m_Home + "/runtime"},
                                {"XDG_CONFIG_HOME", m_Home + "/.config"},
                                {"XDG_CACHE_HOME", m_Home + "/.cache"},
                                {"QT_QPA_PLATFORM", "offscreen"}});
    }
    void stop() { m_Process.stop(); }
    std::string output() const { return readFile(m_Home + "/viewer.out"); }

    // What the viewer stored of the connection, in the file it writes while it receives.
    std::vector<dlt::Message> received() const {
        // Reads everything again on each call, so it can be polled while the viewer runs. Until
        // the viewer has created its directory the result is empty, the same as for a connection
        // that brought nothing.
        std::vector<dlt::Message> out;
        const std::string dir = m_Home + "/.cache/dlt-viewer";
        DIR* d = ::opendir(dir.c_str());
        if (d == nullptr)
            return out;
        while (dirent* e = ::readdir(d)) {
            const std::string name = e->d_name;
            // Needs more than the four characters of the suffix, so an entry named just ".dlt" is
            // passed over. readdir() promises no order, so with several files the messages are in
            // order only within each file.
            if (name.size() > 4 && name.compare(name.size() - 4, 4, ".dlt") == 0) {
                for (auto& m : dlt::splitStored(readFile(dir + "/" + name)))
                    out.push_back(std::move(m));
            }
        }
        ::closedir(d);
        return out;
    }

private:
    static void writeFile(const std::string& path, const std::string& text) {
        FILE* f = fopen(path.c_str(), "w");
        if (f) {
            fputs(text.c_str(), f);
            fclose(f);
        }
    }

    std::string m_Home;
    BackgroundProcess m_Process;
};

// The context's mask 0xC0F leaves verbose off and the test sends no command itself, so isVerbose()
// can turn true only through the level 6 in the viewer's project. The second half reads the answer
// to the viewer's own request from the file it stored.
TEST_F(ControlPeers, DltViewerGetsTheContextTreeAndSetsItsDefaultLevel) {
    if (::access(QEL_DLT_VIEWER, X_OK) != 0)
        GTEST_SKIP() << "dlt-viewer not installed";
    ContextStandard viewed("peers::control::Viewed", 0xC0F, nullptr);
    DltViewer viewer(m_Dir);
    ASSERT_TRUE(viewer.start(kEcu, m_Port, 6));
    // The viewer's default level reaches the contexts without a level of their own.
    ASSERT_TRUE(eventually([&] { return viewed.isVerbose(); }, 120s)) << viewer.output();
    // Its context tree is filled from our answer: every context with its name.
    control::LogInfo listed;
    ASSERT_TRUE(eventually(
        [&] {
            // Goes through all stored messages on each poll and keeps the last matching answer.
            // Status 7 is the DLT form of the answer that includes descriptions, which the checks
            // below compare; other answers, such as the one with the version, are skipped.
            for (const auto& m : viewer.received()) {
                const control::Answer a = control::answerOf(m);
                if (a.valid && a.serviceId == control::kGetLogInfo && a.status == 7)
                    listed = control::logInfoOf(a);
            }
            return listed.complete;
        },
        120s))
        << viewer.output();
    viewer.stop();
    EXPECT_EQ(listed.application, kApplication);
    EXPECT_EQ(listed.applicationDescription, kDescription);
    bool found = false;
    // Looks for the one context by id, because the answer may list further contexts and its order
    // is not part of the check.
    for (const auto& c : listed.contexts) {
        if (c.id == idOf(viewed)) {
            found = true;
            EXPECT_EQ(c.description, "peers::control::Viewed");
        }
    }
    EXPECT_TRUE(found);
}

// --- qel-log --control -----------------------------------------------------------------------

class QelLogControl : public ::testing::Test {
protected:
    TempDir m_Dir{"qel-log-control"};
    // Chosen in the test process but opened by the qel-log child, so a test has to wait until
    // something listens there before it starts a client.
    const unsigned short m_Port = qel::test::freeLoopbackPort();
};

TEST_F(QelLogControl, ControlNeedsTheServerOutput) {
    // Three ways to name an output that is not a server, the last through a DLT.Logger option
    // instead of --output, must all end with status 2 and the same message. The --help row is the
    // counterpart: status 0, nothing on stderr and the option named on stdout.
    const struct {
        std::vector<std::string> args;
        int status;
        const char* says;
    } cases[] = {
        {{"--control", "--output", "file:" + m_Dir.file("x.dlt"), "x"},
         2,
         "qel-log: --control needs the server output (server:PORT)"},
        {{"--control", "--output", "callback", "x"},
         2,
         "qel-log: --control needs the server output (server:PORT)"},
        {{"--control", "--DLT.Logger=file " + m_Dir.file("y.dlt"), "x"},
         2,
         "qel-log: --control needs the server output (server:PORT)"},
        {{"--help"}, 0, ""},
    };
    for (const auto& c : cases) {
        std::vector<std::string> argv{QEL_LOG_TOOL};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const ChildResult r = qel::test::runProgram(argv);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(r.err, c.status == 0 ? "" : std::string(c.says) + "\n");
        if (c.status == 0) {
            EXPECT_NE(r.out.find("--control"), std::string::npos);
        }
    }
}

// Here the logger lives in another process, so the level cannot be read from a context object;
// everything is judged from the stream dlt-receive gets. The fifo lets the test decide when each
// input line is logged, one before the level changes and one after.
TEST_F(QelLogControl, DltControlLowersTheLevelOfARunningQelLog) {
    if (!dltControlAvailable())
        GTEST_SKIP() << "dlt-control or dlt-receive not installed";
    const std::string fifo = m_Dir.file("input");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    BackgroundProcess tool;
    const std::string out = m_Dir.file("tool.out");
    // The word "sh" becomes $0 and the fifo $1; after the shift "$@" is the qel-log command line.
    // exec replaces the shell, so the status wait() returns is that of qel-log. Opening the fifo
    // for reading blocks until the test opens its writing end, so neither side gets ahead of the
    // other.
    ASSERT_TRUE(tool.start({"/bin/sh",   "-c",        "f=$1; shift; exec \"$@\" < \"$f\"",
                            "sh",        fifo,        QEL_LOG_TOOL,
                            "--ecu",     "QCE1",      "--app",
                            "QCAP",      "--output",  "server:" + std::to_string(m_Port),
                            "--bind",    "127.0.0.1", "--control",
                            "--level",   "verbose",   "--context",
                            "ctl::Tool", "--linger",  "1"},
                           out));
    // Opens once qel-log reads it.
    const int input = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
    // The descriptor is opened close-on-exec because dlt-receive and dlt-control are started while
    // it is open. A copy of the writing end left in one of them would keep qel-log from seeing the
    // end of its input after the close() below.
    ASSERT_GE(input, 0);
    auto say = [&](const std::string& line) {
        const std::string text = line + "\n";
        // True only if the whole line, with the newline that ends it, went into the fifo.
        return ::write(input, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    };
    ASSERT_TRUE(eventually([&] { return listeningOn(m_Port); }));
    DltReceive viewer(m_Dir, "viewer");
    ASSERT_TRUE(viewer.start(m_Port));
    ASSERT_TRUE(say("verbose one"));
    ASSERT_TRUE(viewer.waitFor([](const auto& m) { return hasText(m, "verbose one"); }));
    // The id was assigned in the other process, so it is looked up in the received stream by the
    // context's name. This works only after a first record has arrived, and the length check stops
    // the test if no id was found.
    const std::string id = idOf(viewer.messages(), "ctl::Tool");
    ASSERT_EQ(id.size(), 4U);

    const ChildResult r = dltControl(m_Port, {"-l", "5", "-a", "QCAP", "-c", id});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // Logged once the level is set.
    ASSERT_TRUE(viewer.waitFor(
        [](const auto& m) { return !textsStartingWith(m, "Control by viewer ").empty(); }));
    // Written only after the change is on record; sent earlier, it could be logged while verbose
    // was still on.
    ASSERT_TRUE(say("verbose two"));
    ::close(input);
    EXPECT_EQ(tool.wait(60s), 0) << readFile(out);
    // The viewer is left to end by itself when qel-log closes the connection, instead of being
    // stopped. It has then read the stream to its end, so the absence of "verbose two" is not just
    // a matter of reading too early.
    ASSERT_TRUE(eventually([&] { return !viewer.running(); }, 60s));

    bool complete = false;
    const auto all = viewer.messages(&complete);
    EXPECT_TRUE(complete);
    EXPECT_TRUE(hasText(all, "verbose one"));
    EXPECT_FALSE(hasText(all, "verbose two"));
    const auto changes = textsStartingWith(all, "Control by viewer ");
    // Exactly one, as dlt-control was run once and dlt-receive sends no commands.
    ASSERT_EQ(changes.size(), 1U);
    EXPECT_NE(changes[0].find(": level 5 (debug) for 1 context(s) of QCAP: " + id + " 'ctl::Tool'"),
              std::string::npos)
        << changes[0];
}

}  // namespace
