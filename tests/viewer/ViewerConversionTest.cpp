// What the real dlt-viewer shows with the plugin: files converted by the viewer itself
// (scripts/dlt-viewer-convert.sh runs its headless -s -u -c conversion with the plugin loaded
// from the build tree). The demo file, a file with every record kind the library writes next
// to records of libdlt, and files cut short or with junk between their messages. Skipped when
// dlt-viewer is not installed or the plugin was not built.
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <dlt/dlt.h>
#include <gtest/gtest.h>

#include <qel/base/log/Context.h>
#include <qel/base/log/IMessageLogger.h>
#include <qel/base/log/KPIMonitor.h>
#include <qel/base/log/Limiters.h>
#include <qel/base/log/Logger.h>
#include <qel/base/log/PerfLog.pb.h>
#include <qel/base/memory/AllocStatisticLog.pb.h>
#include <qel/base/os/ThreadName.pb.h>
#include "os/IThread.h"

#include "dltdecode/StreamSplitter.h"
#include "support/ChildProcess.h"
#include "support/DltBuilder.h"
#include "support/RecordKinds.h"
#include "support/ScopedEnv.h"
#include "support/TempDir.h"
#include "tools/HostileInputs.h"
#include "tools/PeakMemory.h"

namespace {

namespace b = qel::test::build;
using namespace qel::base::log;
using qel::test::ChildOptions;
using qel::test::ChildResult;
using qel::test::readFile;
using qel::test::runInChild;
using qel::test::runProgram;
using qel::test::TempDir;

// Paths handed in by the build. kViewer or kPlugin is empty when that part is not available, which
// is what SKIP_WITHOUT_VIEWER tests.
const std::string kScript = std::string(QEL_SOURCE_DIR) + "/scripts/dlt-viewer-convert.sh";
const std::string kViewer = QEL_DLT_VIEWER;
const std::string kPlugin = QEL_VIEWER_PLUGIN;
const std::string kDecode = QEL_DLT_DECODE;
const std::string kDemoDescriptors = QEL_TEST_DEMO_DESCRIPTORS;
// The tender's type id, as dlt-viewer shows the first half of the tender pair without the
// plugin.
const std::string kTenderTypeId = "3770892856";

// A macro because GTEST_SKIP returns from the function it stands in: inside a helper function it
// would leave only the helper, and the test would go on without a viewer.
#define SKIP_WITHOUT_VIEWER()                                                                    \
    do {                                                                                         \
        if (kViewer.empty())                                                                     \
            GTEST_SKIP() << "dlt-viewer is not installed (package dlt-viewer, scripts/deps.sh)"; \
        if (kPlugin.empty())                                                                     \
            GTEST_SKIP() << "the dlt-viewer plugin was not built (it needs Qt 5 and "            \
                            "dlt-viewer-dev, scripts/deps.sh)";                                  \
    } while (0)

// A newline at the end adds no empty line, and a last line without one still counts: "a\nb\n" and
// "a\nb" both give two lines.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        out.push_back(line);
    return out;
}

// One line of the viewer's conversion: index, date, time, timestamp, count, ECU, application,
// context, session, type, level, mode, number of arguments, payload.
struct Shown {
    // The line as the viewer wrote it, kept even if it cannot be split; the fields below then stay
    // empty.
    std::string line;
    std::string ecu, app, context, level, arguments, payload;
};

// Cuts 13 fields at single spaces and takes all that is left as the payload, whose own spaces are
// therefore kept. A line with fewer than 13 spaces is not an error here: it comes back with only
// its raw text, and the checks of the caller fail on it.
Shown parseShown(const std::string& line) {
    std::vector<std::string> fields;
    size_t at = 0;
    while (fields.size() < 13) {
        const size_t space = line.find(' ', at);
        if (space == std::string::npos)
            break;
        fields.push_back(line.substr(at, space - at));
        at = space + 1;
    }
    Shown s;
    s.line = line;
    if (fields.size() == 13) {
        s.ecu = fields[5];
        s.app = fields[6];
        s.context = fields[7];
        s.level = fields[10];
        s.arguments = fields[12];
        s.payload = line.substr(at);
    }
    return s;
}

// One run of the viewer: how the script ended, and the converted lines in the order of the file.
// convert does not look at the status, so a test has to check run.status before it relies on
// shown.
struct Conversion {
    ChildResult run;
    std::vector<Shown> shown;

    // The lines of one context, by name.
    std::vector<Shown> of(const std::string& context) const {
        std::vector<Shown> out;
        for (const auto& s : shown)
            if (s.context == context)
                out.push_back(s);
        return out;
    }
};

// Runs the script with the plugin, the options placed before the two paths, and parses what it
// wrote. The output has the same name for each call on a directory, so a second conversion
// replaces the file of the first; the Conversion returned earlier keeps its own copy of the lines.
Conversion convert(const TempDir& dir, const std::string& input,
                   const std::vector<std::string>& options = {}) {
    std::vector<std::string> argv{"/bin/bash", kScript, "--plugin", kPlugin};
    argv.insert(argv.end(), options.begin(), options.end());
    // The old output is removed before the run. Otherwise a run that writes nothing would be
    // judged by the lines of the conversion before it.
    const std::string output = dir.file("converted.txt");
    ::unlink(output.c_str());
    argv.push_back(input);
    argv.push_back(output);
    ChildOptions childOptions;
    childOptions.timeout = std::chrono::seconds(60);
    Conversion c;
    c.run = runProgram(argv, childOptions);
    // Without the plugin a payload may hold line breaks: a line that does not start with the
    // next index continues the one before.
    std::vector<std::string> joined;
    // joined.size() is the index the next record must carry, as the viewer counts from 0. With two
    // records joined, a line starting with "2 " opens the third; one starting with "20 " is taken
    // as a continuation and goes to the second record with its newline. The space in the
    // comparison tells the two apart.
    for (const auto& l : lines(readFile(output))) {
        if (!joined.empty() && l.compare(0, std::to_string(joined.size()).size() + 1,
                                         std::to_string(joined.size()) + " ") != 0)
            joined.back() += "\n" + l;
        else
            joined.push_back(l);
    }
    for (const auto& l : joined)
        c.shown.push_back(parseShown(l));
    return c;
}

// Where the messages of a file are, as the decoding library splits it: offset of the
// storage header and size from HTYP on.
std::vector<std::pair<size_t, size_t>> messagesOf(const std::string& bytes) {
    using namespace qel::tools::dltdecode;
    struct Collector : MessageHandler {
        // The offset is that of the storage header, but the size leaves this header out. A message
        // at 100 with size 50 therefore ends at 100 + 16 + 50 = 166.
        std::vector<std::pair<size_t, size_t>> messages;
        void onMessage(const RawMessage& m) override {
            messages.emplace_back(static_cast<size_t>(m.offset), m.size);
        }
        // Problems are dropped, so a damaged file still gives the positions of the messages that
        // could be read.
        void onProblem(const StreamProblem&) override {}
    } collector;
    StreamSplitter splitter(StreamSplitter::Framing::Storage);
    splitter.feed(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), collector);
    // finish tells the splitter that no bytes follow. It is given the collector as well, so it has
    // to run before the list is returned.
    splitter.finish(collector);
    return collector.messages;
}

// Counted by the decoding library and not by the viewer, which gives the tests an independent
// number to hold the viewer's lines against.
size_t messageCount(const std::string& bytes) {
    return messagesOf(bytes).size();
}

// Ids of the contexts announced in the conversion ("context NAME id ID mask ...").
std::set<std::string> announcedIds(const Conversion& c) {
    std::set<std::string> ids;
    for (const auto& s : c.shown) {
        // In "context a::B id X1 mask 3" the text " id " is found at 12 and " mask " at 18, so the
        // id starts at 16 and has 18 - 12 - 4 = 2 characters.
        const size_t id = s.payload.find(" id ");
        if (s.context == "CTXT" && s.payload.compare(0, 8, "context ") == 0 &&
            id != std::string::npos)
            ids.insert(s.payload.substr(id + 4, s.payload.find(" mask ", id) - id - 4));
    }
    return ids;
}

// The records of the library: context names instead of their ids, one argument without the
// tender pair.
void expectOursShownInFull(const Conversion& c, const std::string& foreignApp = "") {
    // Lines of foreignApp are passed over: they come from another writer, and the plugin has no
    // context id or tender to replace in them.
    const std::set<std::string> ids = announcedIds(c);
    // With no ids the context check in the loop would hold for whatever the viewer shows, so at
    // least one announcement must have been found.
    EXPECT_FALSE(ids.empty());
    for (const auto& s : c.shown) {
        if (s.app == foreignApp)
            continue;
        EXPECT_EQ(0u, ids.count(s.context)) << s.line;
        EXPECT_EQ("1", s.arguments) << s.line;
        EXPECT_EQ(std::string::npos, s.line.find(kTenderTypeId)) << s.line;
    }
}

// The viewer's lines against qel-dlt-decode's of the same file, line for line, leaving out
// the lines `skip` says the tool does not print. The tool shows a context by its id until its
// announcement; the viewer knows the names of the whole file.
template <typename Skip>
void expectAgreesWithTheTool(const Conversion& c, const std::string& toolOutput, Skip skip) {
    // Maps id to name, from a full pass over the viewer's lines before any comparison, because the
    // tool may print records by id ahead of the announcement. For "context a::B id X1 mask 3" the
    // name is the 12 - 8 = 4 characters from position 8.
    std::map<std::string, std::string> names;
    for (const auto& s : c.shown) {
        const size_t id = s.payload.find(" id ");
        if (s.context == "CTXT" && s.payload.compare(0, 8, "context ") == 0 &&
            id != std::string::npos)
            names[s.payload.substr(id + 4, s.payload.find(" mask ", id) - id - 4)] =
                s.payload.substr(8, id - 8);
    }
    const auto toolLines = lines(toolOutput);
    // Counts the tool's lines used so far. It moves on only for lines that are not skipped, which
    // keeps both sides in step.
    size_t next = 0;
    for (const auto& s : c.shown) {
        if (skip(s))
            continue;
        // Stops before reading past the tool's last line. The assertion leaves only this function,
        // which must return void for it; the calling test goes on.
        ASSERT_LT(next, toolLines.size()) << s.line;
        std::istringstream fields(toolLines[next++]);
        std::string time, ecu, app, context, level, payload;
        // The five fields are split at any run of blanks. std::ws then drops the blanks before the
        // payload, and getline takes the rest with its inner spaces.
        fields >> time >> ecu >> app >> context >> level;
        std::getline(fields >> std::ws, payload);
        if (names.count(context))
            context = names[context];
        EXPECT_EQ(s.ecu + " " + s.app + " " + s.context + " " + s.level + " " + s.payload,
                  ecu + " " + app + " " + context + " " + level + " " + payload);
    }
    // The other direction: the tool must not have printed lines that the viewer did not show.
    EXPECT_EQ(toolLines.size(), next);
}

// The demo file as scripts/demo.sh (make demo) writes it.
std::string writeDemo(const TempDir& dir) {
    const std::string log = QEL_LOG;
    // Each run writes a file of its own, and the files are joined in this order. The third run
    // names no context, so its records appear under "qel-log".
    const std::vector<std::vector<std::string>> runs = {
        {log, "--output", "file:" + dir.file("1-args.dlt"), "--app", "SHEL", "--context",
         "demo::script", "--level", "warn", "backup finished with 2 warnings", "disk usage at 91%"},
        {log, "--output", "file:" + dir.file("2-stdin.dlt"), "--app", "SHEL", "--context",
         "demo::pipe"},
        {log, "--output", "file:" + dir.file("3-count.dlt"), "--app", "SHEL", "--level", "error",
         "--count", "3", "repeated record"},
        {QEL_DEMO, dir.file("4-demo.dlt")},
    };
    for (size_t i = 0; i < runs.size(); ++i) {
        ChildOptions options;
        // The second run has no message among its arguments and takes its two records from
        // standard input.
        if (i == 1)
            options.input = "line one from a pipe\nline two from a pipe\n";
        const ChildResult r = runProgram(runs[i], options);
        // Not an assertion, because those cannot be used in a function that returns a value. A
        // failed run is reported with its error output, and the file is still put together from
        // what is there.
        EXPECT_EQ(0, r.status) << runs[i][0] << ": " << r.err;
    }
    // DLT files with storage headers are simply concatenated.
    return dir.write("demo.dlt",
                     readFile(dir.file("1-args.dlt")) + readFile(dir.file("2-stdin.dlt")) +
                         readFile(dir.file("3-count.dlt")) + readFile(dir.file("4-demo.dlt")));
}

TEST(DltViewerConversion, DemoFileShowsNamesAndDecodedRecordsWithoutTheTender) {
    SKIP_WITHOUT_VIEWER();
    TempDir dir("qel-viewer-demo");
    const std::string demo = writeDemo(dir);
    const Conversion c = convert(dir, demo, {"--descriptors", kDemoDescriptors});
    ASSERT_EQ(0, c.run.status) << c.run.err;
    // One line per message. The checks below go by position and by count, so the test ends here if
    // lines are missing or were split.
    ASSERT_EQ(messageCount(readFile(demo)), c.shown.size());
    expectOursShownInFull(c);

    const auto sensor = c.of("demo::Sensor");
    std::vector<std::string> payloads;
    for (const auto& s : sensor)
        payloads.push_back(s.level + " " + s.payload);
    // The position counts as well: the decoded status record is at index 8, where the conversion
    // without the descriptor set looks for it further down.
    const std::vector<std::string> expected = {
        "fatal fatal: the demo does not abort",
        "error error: code 42",
        "warn warn: temperature 81.5 above 80",
        "debug debug: 16 samples read",
        "verbose verbose: raw value 0xbeef",
        "debug limited: poll 1",
        "debug limited: poll 10 [note: LimitByCount(10)]",
        "debug limited: poll 20 [note: LimitByCount(20)]",
        "debug NDemo.DemoStatus {sensor: \"cabin\" temperature: 21.5 samples: 200 samples: 201 "
        "samples: 202 samples: 203}",
        "debug calibration checksum 2999997",
    };
    EXPECT_EQ(expected, payloads);
    const auto kpi = c.of("demo::Sensor::KPI");
    ASSERT_EQ(1u, kpi.size());
    // Only the fixed parts are compared, since the id and the timestamps are not set by this test.
    for (const char* part : {"NPerfLog.PerfLog {lookups { id: ", " name: \"demo.calibration\" }",
                             " items { type: START timestamp_us: ", " items { type: END ",
                             " text: \"calibration\" }}"})
        EXPECT_NE(std::string::npos, kpi[0].payload.find(part)) << part << " in " << kpi[0].line;
    for (const char* context : {"demo::script", "demo::pipe", "qel-log"})
        EXPECT_FALSE(c.of(context).empty()) << context;
    EXPECT_FALSE(c.of("CTXT").empty());
    const auto announced = c.of("CTXT");
    EXPECT_NE(std::string::npos, announced.back().payload.find("context "));

    // The viewer and qel-dlt-decode agree, line for line.
    const ChildResult tool = runProgram({kDecode, "--descriptors", kDemoDescriptors, demo});
    ASSERT_EQ(0, tool.status) << tool.err;
    // Nothing is skipped, so each of the viewer's lines needs its counterpart in the tool's
    // output.
    expectAgreesWithTheTool(c, tool.out, [](const Shown&) { return false; });

    // Without the descriptor set the demo's type is unknown; without the plugin the viewer
    // shows ids and the tender.
    const Conversion plain = convert(dir, demo);
    ASSERT_EQ(0, plain.run.status) << plain.run.err;
    const auto plainSensor = plain.of("demo::Sensor");
    ASSERT_EQ(sensor.size(), plainSensor.size());
    // A find result of 0 means that the payload begins with this text. The record is still shown,
    // with its type as a number in place of the name.
    EXPECT_EQ(0u, plainSensor[8].payload.find("message 0x")) << plainSensor[8].line;
    const Conversion without = convert(dir, demo, {"--without-plugin"});
    ASSERT_EQ(0, without.run.status) << without.run.err;
    ASSERT_EQ(c.shown.size(), without.shown.size());
    // Without the plugin contexts appear by id, so a search by name finds nothing, although the
    // number of lines is the same.
    EXPECT_TRUE(without.of("demo::Sensor").empty());
    EXPECT_NE(std::string::npos, without.shown.back().line.find(kTenderTypeId));
}

// The library's records of every kind, with a worker thread of a known name.
void writeAllKinds() {
    ContextStandard texts("viewer::Texts", 0xD1F, nullptr);
    qel::test::writeTextKinds(texts, false);

    std::atomic<bool> named{false};
    auto worker = qel::base::os::IThread::create("viewer-worker");
    worker->start(
        [&] {
            while (!named)
                std::this_thread::yield();
            texts.debug("from the worker");
            return false;
        },
        {});
    named = true;
    worker->join();
    worker->stop();

    ContextStandard protobufs("viewer::Protobufs", 0xD1F, nullptr);
    protobufs.warn(qel::test::perfLogBatch(5));     // small: compressed, whole
    protobufs.error(qel::test::perfLogBatch(600));  // compressed and fragmented

    ContextStandard kpiContext("viewer::Monitor::KPI", 0xD1F, nullptr);
    {
        KPIMonitor kpi(&kpiContext, "viewer.monitor", 1000, nullptr);
        kpi.start("start");
        kpi.end("end");
    }

    ContextStandard memory("viewer::Memory", 0xD1F, nullptr);
    NAllocStatisticLog::AllocStatisticDump dump;
    auto* known = dump.add_buffers();
    known->set_name("viewer");
    known->set_alloc_count(3);
    known->set_alloc_bytes(300);
    known->set_event("checkpoint");
    memory.debug(dump);
}

// Records of another writer: libdlt in file mode.
void writeLibdlt(const std::string& path) {
    // Meant for a child process of its own: libdlt keeps its state per process, and a failed setup
    // ends the process at once with status 2. File mode has to be chosen before the application is
    // registered.
    DltContext context;
    if (dlt_init_file(path.c_str()) < 0 || dlt_set_filesize_max(1 << 20) < 0)
        ::_exit(2);
    dlt_register_app("LDLT", "libdlt writer");
    dlt_register_context(&context, "LCTX", "libdlt context");
    // Has a zero byte inside; the length passed to DLT_RAW is what keeps the bytes behind it.
    unsigned char raw[] = {0x01, 0xab, 0x00, 0xff};
    DLT_LOG(context, DLT_LOG_WARN, DLT_STRING("hello"), DLT_INT(-5), DLT_UINT(7), DLT_RAW(raw, 4),
            DLT_FLOAT64(0.1));
    DLT_LOG(context, DLT_LOG_INFO, DLT_STRING("second"));
    // The largest unsigned 64-bit value, and a hexadecimal one. The three log calls make the three
    // foreign lines the test counts.
    DLT_LOG(context, DLT_LOG_ERROR, DLT_UINT64(18446744073709551615ULL), DLT_HEX8(0x0f));
    dlt_unregister_context(&context);
    dlt_unregister_app_flush_buffered_logs();
}

// Prepares one set of records for all tests of the suite. The library and libdlt each write in a
// child process, so neither leaves logger state in the test process or in the other's. s_File
// joins both outputs, the library's first, and is converted whole; s_Ours alone is what the other
// tests cut up or mix with junk.
class DltViewerAllKinds : public ::testing::Test {
protected:
    // Runs once, before the first test and so before its skip check: the files are written even
    // where no viewer is installed.
    static void SetUpTestSuite() {
        s_Dir = new TempDir("qel-viewer-kinds");
        const std::string ours = s_Dir->file("ours.dlt");
        const ChildResult written = runInChild([&] {
            // Status 2 means that the logger could not be set up, in which case no records were
            // written.
            if (!Logger::create("VWAP", "viewer", "VWE1", nullptr, 0x400, 1024, 100, true, false) ||
                !Logger::startFile(ours, true) || !Logger::finishInit())
                return 2;
            writeAllKinds();
            Logger::reset(false);
            return 0;
        });
        EXPECT_EQ(0, written.status) << written.err;
        const std::string foreign = s_Dir->file("libdlt.dlt");
        const ChildResult libdlt = runInChild([&] {
            writeLibdlt(foreign);
            return 0;
        });
        EXPECT_EQ(0, libdlt.status) << libdlt.err;
        s_Ours = readFile(ours);
        s_Foreign = readFile(foreign);
        s_File = s_Dir->write("all.dlt", s_Ours + s_Foreign);
    }
    static void TearDownTestSuite() {
        delete s_Dir;
        s_Dir = nullptr;
    }
    // A pointer, so that the directory is created when the suite starts and given up when it ends,
    // not at program start and exit.
    static TempDir* s_Dir;
    static std::string s_Ours, s_Foreign, s_File;
};

TempDir* DltViewerAllKinds::s_Dir = nullptr;
std::string DltViewerAllKinds::s_Ours;
std::string DltViewerAllKinds::s_Foreign;
std::string DltViewerAllKinds::s_File;

TEST_F(DltViewerAllKinds, EveryRecordKindShownAndForeignRecordsUnchanged) {
    SKIP_WITHOUT_VIEWER();
    const Conversion c = convert(*s_Dir, s_File);
    ASSERT_EQ(0, c.run.status) << c.run.err;
    ASSERT_EQ(messageCount(readFile(s_File)), c.shown.size());
    expectOursShownInFull(c, "LDLT");

    std::vector<std::string> texts;
    for (const auto& s : c.of("viewer::Texts"))
        texts.push_back(s.level + " " + s.payload);
    // Only the worker's record has a name in brackets before its text; the records of the main
    // thread have none.
    const std::vector<std::string> expected = {
        "fatal fatal 1",
        "error error two",
        "warn warn 3.5",
        "debug debug 4",
        "verbose verbose beef",
        "info info text [note: info note]",
        "debug limited 1",
        "debug limited 10 [note: LimitByCount(10)]",
        "debug " + std::string(3000, 'L'),
        "debug utf-8 \xc3\xbc and a newline\\nin one record",
        "debug [viewer-worker] from the worker",
    };
    EXPECT_EQ(expected, texts);

    const auto protobufs = c.of("viewer::Protobufs");
    // One line for the small batch and at least two for the big one, without which the first,
    // middle and last lines read below would not be distinct.
    ASSERT_GE(protobufs.size(), 3u);
    EXPECT_EQ(
        "NPerfLog.PerfLog {lookups { id: 11 name: \"batch\" } items { type: END timestamp_us: "
        "1000000 id: 11 duration_us: 0 text: \"step 0\" } items { type: END timestamp_us: 1000010 "
        "id: 11 duration_us: 1 text: \"step 1\" } items { type: END timestamp_us: 1000020 id: 11 "
        "duration_us: 2 text: \"step 2\" } items { type: END timestamp_us: 1000030 id: 11 "
        "duration_us: 3 text: \"step 3\" } items { type: END timestamp_us: 1000040 id: 11 "
        "duration_us: 4 text: \"step 4\" }}",
        protobufs[0].payload);
    // The big batch: a line per fragment, the whole at the last one.
    const size_t count = protobufs.size() - 1;
    for (size_t i = 1; i < count; ++i)
        EXPECT_EQ("fragment " + std::to_string(i - 1) + " of " + std::to_string(count) +
                      " of NPerfLog.PerfLog",
                  protobufs[i].payload);
    const std::string& whole = protobufs.back().payload;
    EXPECT_EQ(0u, whole.find("NPerfLog.PerfLog {lookups { id: 11 name: \"batch\" }")) << whole;
    // Item 599 is the last of the 600, so together with the check of the beginning this shows that
    // the message was put together to its end.
    EXPECT_NE(std::string::npos, whole.find("duration_us: 599 text: \"step 599\" }}")) << whole;
    EXPECT_EQ(std::string::npos, whole.find("error")) << whole;

    const auto kpi = c.of("viewer::Monitor::KPI");
    ASSERT_EQ(1u, kpi.size());
    EXPECT_EQ(0u, kpi[0].payload.find("NPerfLog.PerfLog {lookups { id: ")) << kpi[0].line;
    EXPECT_NE(std::string::npos, kpi[0].payload.find("name: \"viewer.monitor\"")) << kpi[0].line;
    const auto memory = c.of("viewer::Memory");
    ASSERT_EQ(1u, memory.size());
    EXPECT_EQ(
        "NAllocStatisticLog.AllocStatisticDump {buffers { name: \"viewer\" alloc_count: 3 "
        "alloc_bytes: 300 event: \"checkpoint\" }}",
        memory[0].payload);
    // Looked for in all lines, because this test does not fix the context under which the name is
    // announced.
    bool threadName = false;
    for (const auto& s : c.shown)
        threadName =
            threadName || (s.payload.find("NThreadName.ThreadName {") != std::string::npos &&
                           s.payload.find("name: \"viewer-worker\"") != std::string::npos);
    EXPECT_TRUE(threadName);

    // Records of libdlt exactly as the viewer shows them without the plugin.
    const Conversion without = convert(*s_Dir, s_File, {"--without-plugin"});
    ASSERT_EQ(0, without.run.status) << without.run.err;
    ASSERT_EQ(c.shown.size(), without.shown.size());
    size_t foreign = 0;
    // The lines can be paired by index because both conversions have the same number of them, as
    // asserted above.
    for (size_t i = 0; i < c.shown.size(); ++i) {
        if (c.shown[i].app != "LDLT")
            continue;
        ++foreign;
        EXPECT_EQ(without.shown[i].line, c.shown[i].line);
    }
    // Without this count the loop would also pass if no foreign line had been found.
    EXPECT_EQ(3u, foreign);

    // And what qel-dlt-decode prints of the same file (which shows no line per fragment).
    const ChildResult tool = runProgram({kDecode, s_File});
    ASSERT_EQ(0, tool.status) << tool.err;
    std::string toolOurs;
    for (const auto& l : lines(tool.out))
        if (l.find(" LDLT ") == std::string::npos)
            toolOurs += l + "\n";
    // Foreign records are left out on both sides: above from the tool's text, here from the
    // viewer's lines. Fragment lines are skipped only here, as the tool prints none. The 9 is the
    // length of "fragment " with its space.
    expectAgreesWithTheTool(c, toolOurs, [](const Shown& s) {
        return s.app == "LDLT" || s.payload.compare(0, 9, "fragment ") == 0;
    });
}

TEST_F(DltViewerAllKinds, FilesCutShortConvertWithoutACrash) {
    SKIP_WITHOUT_VIEWER();
    // Cut in the middle of the big batch's second fragment (the only messages of a full
    // container), inside a storage header, inside a message header.
    std::vector<std::pair<size_t, size_t>> fragments;
    for (const auto& m : messagesOf(s_Ours))
        if (m.second > 900 && m.second <= 1024)
            fragments.push_back(m);
    ASSERT_GE(fragments.size(), 3u);
    // Half the size past the storage header's offset is well inside the second fragment: at offset
    // 20000 with size 1000 the cut is at 20500, while the message runs to 21016. The first
    // fragment stays whole.
    const size_t fragmentsAt = fragments[1].first + fragments[1].second / 2;
    const auto all = messagesOf(s_Ours);
    // An offset of 5 ends inside the 16 bytes of the storage header; 16 + 3 ends three bytes into
    // the message header behind it.
    for (const size_t size :
         {fragmentsAt, all[all.size() / 2].first + 5, all[all.size() / 3].first + 16 + 3}) {
        const std::string path = s_Dir->write("cut.dlt", s_Ours.substr(0, size));
        const Conversion c = convert(*s_Dir, path);
        ASSERT_EQ(0, c.run.status) << size << ": " << c.run.err;
        ASSERT_FALSE(c.shown.empty()) << size;
        // These are the first records written, so some of them lie before each of the cuts.
        EXPECT_FALSE(c.of("viewer::Texts").empty()) << size;
        // The messages before the cut in full; what the viewer makes of the cut one is its own.
        for (size_t i = 0; i + 1 < c.shown.size(); ++i)
            EXPECT_EQ(std::string::npos, c.shown[i].line.find(kTenderTypeId)) << c.shown[i].line;
        // The other two cuts are placed by message number and not by fragment, so nothing is
        // expected of the fragments there.
        if (size != fragmentsAt)
            continue;
        // The fragments that are there say that the set is incomplete.
        const auto protobufs = c.of("viewer::Protobufs");
        // The line of the small batch, and at least one for a fragment of the big one.
        ASSERT_GE(protobufs.size(), 2u);
        const std::string& last = protobufs.back().payload;
        EXPECT_EQ(0u, last.find("fragment ")) << last;
        EXPECT_NE(std::string::npos, last.find(" [error: incomplete fragment set: ")) << last;
    }
}

TEST_F(DltViewerAllKinds, JunkAndBrokenRecordsBetweenMessagesConvertWithoutACrash) {
    SKIP_WITHOUT_VIEWER();
    // A fixed seed, and a generator whose sequence the C++ standard defines: the junk is the same
    // in each run, and so is the outcome of the check for a storage pattern in it.
    std::mt19937 random(11);
    std::string junk(500, '\0');
    for (auto& c : junk)
        c = static_cast<char>(random());
    b::Header h;
    h.ecu = "VWE1";
    h.app = "VWAP";
    h.ctid = "BAD1";
    // Marks the payload as compressed although it is the plain text "not zlib", whose 8 bytes are
    // the ones the error message counts.
    b::TenderFields zlib;
    zlib.compression = 1;
    // Fragment 1 of a set of 3 whose other fragments are not in the file, so the set stays
    // incomplete.
    b::TenderFields lonely;
    lonely.count = 3;
    lonely.index = 1;
    lonely.fragmentId = 99;
    // The announcement comes first and gives the id BAD1 its name, by which the lines are
    // collected below. The four records after it are in the order of the expected payloads.
    const std::string broken =
        b::stored(b::announcement(h, "viewer::Broken", "BAD1")) +
        b::stored(b::binaryRecord(h, b::kPerfLogId, "not zlib", zlib)) +
        b::stored(b::binaryRecord(h, 0x12345678, "abc")) +
        b::stored(b::message(h, {b::str("bad tender"), b::uint32(b::kTenderId), b::raw("\xff")})) +
        b::stored(b::binaryRecord(h, b::kPerfLogId, "part", lonely));
    // Junk between messages, and a message cut short with junk behind it. (A storage pattern
    // with junk behind it stops dlt-viewer's own indexing: everything after it is lost to the
    // viewer, plugin or not.)
    ASSERT_EQ(std::string::npos, junk.find("DLT\x01"));
    const auto at = messagesOf(s_Ours);
    const size_t quarter = at[at.size() / 4].first;
    const size_t half = at[at.size() / 2].first;
    // The broken records, the first quarter, junk, the messages up to the middle, 20 bytes of the
    // middle message, junk again, and then that message once more in full with the rest. The 20
    // bytes are its storage header and 4 bytes more. Each message of the library is thus still
    // there in full.
    const std::string file = broken + s_Ours.substr(0, quarter) + junk +
                             s_Ours.substr(quarter, half - quarter) + s_Ours.substr(half, 20) +
                             junk + s_Ours.substr(half);
    const std::string path = s_Dir->write("junk.dlt", file);
    const Conversion c = convert(*s_Dir, path);
    ASSERT_EQ(0, c.run.status) << c.run.err;

    std::vector<std::string> bad;
    for (const auto& s : c.of("viewer::Broken"))
        bad.push_back(s.payload);
    const std::vector<std::string> expected = {
        "NPerfLog.PerfLog [error: corrupt compressed data (8 bytes)]",
        "message 0x12345678, 3 bytes",
        "bad tender [error: invalid tender]",
        "fragment 1 of 3 of NPerfLog.PerfLog [error: incomplete fragment set: 1 of 3 fragments "
        "(timed out)]",
    };
    EXPECT_EQ(expected, bad);
    // Everything after the junk is still read, names included.
    const auto memory = c.of("viewer::Memory");
    // writeAllKinds logs to this context last, so its one record lies behind both stretches of
    // junk.
    ASSERT_EQ(1u, memory.size());
    EXPECT_EQ(0u, memory[0].payload.find("NAllocStatisticLog.AllocStatisticDump {"));
    EXPECT_FALSE(c.of("viewer::Texts").empty());
}

// Files built to make a decoder allocate or work without bound, converted by the real viewer:
// with the plugin the viewer takes at most about 100 MB more than without it, and converts
// within its time (cut zlib streams once cost it a minute and a half, tiny fields gigabytes).
TEST(DltViewerConversion, HostileFilesCostTheViewerBoundedMemoryWithThePlugin) {
    SKIP_WITHOUT_VIEWER();
    if (!qel::test::canMeasureRuns())
        GTEST_SKIP() << "GNU time (/usr/bin/time) is missing";
    TempDir dir("qel-viewer-hostile");
    // Generous for a loaded machine; far below what the viewer once took.
    const qel::test::ScopedEnv timeout("QEL_VIEWER_TIMEOUT", std::string("60"));
    for (const auto& input : qel::test::hostile::inputs()) {
        const std::string path = dir.write("hostile.dlt", input.bytes);
        const std::string converted = dir.file("converted.txt");
        long peak[2] = {0, 0};
        for (const bool plugin : {false, true}) {
            std::vector<std::string> argv{"/bin/bash", kScript, "--plugin", kPlugin};
            if (!plugin)
                argv.push_back("--without-plugin");
            argv.push_back(path);
            argv.push_back(converted);
            ::unlink(converted.c_str());
            const qel::test::MeasuredRun r = qel::test::runMeasured(argv, dir);
            EXPECT_EQ(0, r.status) << input.name << (plugin ? "" : " without the plugin") << "\n"
                                   << r.err;
            peak[plugin] = r.peakKb;
        }
        EXPECT_LT(peak[1] - peak[0], 100 * 1024) << input.name;
        EXPECT_EQ(messageCount(input.bytes), lines(readFile(converted)).size()) << input.name;
    }
}

}  // namespace
