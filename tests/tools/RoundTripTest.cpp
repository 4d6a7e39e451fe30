// Every record kind the library writes, through its file and callback outputs in a process of
// its own, read back by the decoding library and by qel-dlt-decode: texts at every level, notes,
// long texts, protobuf records small and large, compressed or not, fragmented or whole, KPI
// batches, allocation statistics and an application type known only from its descriptor set.
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <qel/base/decodetest/DecodeTestMessage.pb.h>
#include <qel/base/log/Context.h>
#include <qel/base/log/IMessageLogger.h>
#include <qel/base/log/KPIMonitor.h>
#include <qel/base/log/Limiters.h>
#include <qel/base/log/Logger.h>
#include <qel/base/log/PerfLog.pb.h>
#include <qel/base/memory/AllocStatisticLog.pb.h>
#include <qel/base/memory/GlobalAlloc_GLibC.h>
#include <qel/base/os/ThreadName.pb.h>

#include "DecodedFile.h"
#include "HostileInputs.h"
#include "support/ChildProcess.h"
#include "support/DltBuilder.h"
#include "support/DltMessages.h"
#include "support/RecordKinds.h"
#include "support/TempDir.h"

namespace {

using namespace qel::base::log;
using qel::test::ChildOptions;
using qel::test::ChildResult;
using qel::test::DecodedFile;
using qel::test::DecodedRecord;
using qel::test::perfLogBatch;
using qel::test::runInChild;
using qel::test::runProgram;
using qel::test::TempDir;
using qel::test::writeTextKinds;
using qel::tools::dltdecode::RecordError;
using qel::tools::dltdecode::RecordKind;

const std::string kTool = QEL_DLT_DECODE;
// The application id as the records carry it: createLogger() passes the five letters "RTAPP", and
// a DLT id holds four.
const char* const kApp = "RTAP";
const char* const kEcu = "RTE1";

// The deterministic protobuf records, built the same way in the writer and in the test.
NThreadName::ThreadName smallThreadName() {
    NThreadName::ThreadName m;
    m.set_pid(4321);
    m.set_tid(8765);
    m.set_name("small");
    return m;
}

// Random bytes do not compress: fragmented, sent as they are.
NDecodeTest::Sample incompressible(size_t size) {
    // The seed is fixed and the standard defines the sequence of std::mt19937, so the child that
    // writes the record and the test that compares it get the same bytes. A random seed would
    // break the comparison in ProtobufRecordsSmallAndLargeCompressedOrNot.
    std::mt19937 random(7);
    std::string blob(size, '\0');
    for (auto& c : blob)
        c = static_cast<char>(random());
    NDecodeTest::Sample m;
    m.set_blob(blob);
    return m;
}

// The values cover what printers get wrong easily: a multi-byte character, a negative number, a
// blob with a zero byte, a nested message and a number beyond 32 bits. The blob is built with its
// length, 3, because a plain C string would end at its first byte. Two tests spell these values
// out, so a change here needs one there.
NDecodeTest::Sample sample() {
    NDecodeTest::Sample m;
    m.set_label("sample \xe2\x82\xac");
    m.add_values(-1);
    m.add_values(300);
    m.set_blob(std::string("\x00\x01\xff", 3));
    m.set_ratio(0.25);
    m.set_mode(NDecodeTest::Sample::RUNNING);
    auto* p = m.add_points();
    p->set_x(-3);
    p->set_y(4);
    m.set_serial(123456789012ULL);
    return m;
}

// The writer: every kind of record, in this order.
void writeAllKinds() {
    // The order in which the records are written is the order of the tables of expected records
    // below, which are compared by index. A record added to or removed from this function also
    // changes the counts in the tests, such as the 16 lines of FileAndCallbackOutputsReadTheSame.
    ContextStandard texts("roundtrip::Texts", 0xD1F, nullptr);
    writeTextKinds(texts, true);

    ContextStandard protobufs("roundtrip::Protobufs", 0xD1F, nullptr);
    protobufs.debug(smallThreadName());
    protobufs.warn(perfLogBatch(5));          // compressed, whole
    protobufs.error(perfLogBatch(600));       // compressed, fragmented
    protobufs.verbose(incompressible(5000));  // fragmented, not compressed
    protobufs.debug(sample());

    ContextStandard kpiContext("roundtrip::Monitor::KPI", 0xD1F, nullptr);
    {
        // The monitor is given a pointer to kpiContext and lives in a block of its own, so it is
        // gone before the next records are written. The test expects the start, mean and end
        // points together in one record.
        KPIMonitor kpi(&kpiContext, "roundtrip.monitor", 1000, nullptr);
        kpi.start("start");
        kpi.mean("mean");
        kpi.end("end");
    }

    ContextStandard memory("roundtrip::Memory", 0xD1F, nullptr);
    NAllocStatisticLog::AllocStatisticDump dump;
    // What the allocator counted (nothing under a sanitizer's allocator), and one entry of
    // known values.
    qel::base::memory::detail::GlobalAlloc_GLibC::instance().report(dump, 0);
    // The figures fit together: 300 bytes allocated less 100 freed leaves 200 active. The test
    // searches the dump for this entry alone, since the allocator's own figures change from run to
    // run.
    auto* known = dump.add_buffers();
    known->set_name("roundtrip");
    known->set_alloc_count(3);
    known->set_alloc_bytes(300);
    known->set_free_count(1);
    known->set_free_bytes(100);
    known->set_active_bytes(200);
    known->set_event("checkpoint");
    known->set_max_bytes(400);
    known->set_kind(NAllocStatisticLog::AllocStatisticBuffer::ABSOLUTE);
    memory.debug(dump);
}

// Shared by both writers, so that the file and the callback run differ in their output only. The
// id is given as "RTAPP" and comes back as "RTAP" in every line the tests expect.
bool createLogger() {
    return Logger::create("RTAPP", "round trip", kEcu, nullptr, 0x400, 1024, 100, true, false);
}

// Callback output: every message appended to this descriptor.
int g_CallbackFd = -1;
// The callback gets nothing but the bytes and their length, so the descriptor comes from the
// global above. A failed or partial write ends the child at once with status 3, which
// writeCallback() reports, so a damaged file does not pass for the library's output.
void toFile(const char* data, size_t length) {
    if (::write(g_CallbackFd, data, length) != static_cast<ssize_t>(length))
        ::_exit(3);
}

// Writes all records in a child, so that the logger's state does not stay in the test process, and
// returns when the child has ended and the file is complete. Status 2 means that the logger did
// not start. The check is an EXPECT because gtest's ASSERT macros cannot be used in a function
// that returns a value.
std::string writeFile(const TempDir& dir, const std::string& name) {
    const std::string path = dir.file(name);
    const ChildResult r = runInChild([&] {
        if (!createLogger() || !Logger::startFile(path, true) || !Logger::finishInit())
            return 2;
        writeAllKinds();
        Logger::reset(false);
        return 0;
    });
    EXPECT_EQ(0, r.status) << r.err;
    return path;
}

std::string writeCallback(const TempDir& dir, const std::string& name) {
    const std::string path = dir.file(name);
    const ChildResult r = runInChild([&] {
        // The descriptor is opened before startCallback(), since toFile() may be needed from the
        // first message on. It is set in the child; the test process's own copy stays at -1.
        g_CallbackFd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (g_CallbackFd < 0 || !createLogger() || !Logger::startCallback(toFile) ||
            !Logger::finishInit())
            return 2;
        writeAllKinds();
        Logger::reset(false);
        return 0;
    });
    EXPECT_EQ(0, r.status) << r.err;
    return path;
}

// Runs the tool with `args` in the order given and `input` on its standard input, which it reads
// when no path is named. TZ is fixed so that the output does not depend on the time zone of the
// machine.
ChildResult decode(const std::vector<std::string>& args, const std::string& input = {}) {
    std::vector<std::string> argv{kTool};
    argv.insert(argv.end(), args.begin(), args.end());
    ChildOptions options;
    options.input = input;
    options.env["TZ"] = std::string("UTC");
    return runProgram(argv, options);
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        out.push_back(line);
    return out;
}

// Lines without their time column.
std::vector<std::string> untimed(const std::string& text) {
    std::vector<std::string> out;
    // A line without a blank stays whole, because npos + 1 is 0.
    for (const auto& l : lines(text))
        out.push_back(l.substr(l.find(' ') + 1));
    return out;
}

// The tool's summary is the last line of its standard error, after the problems it reported on the
// way. Empty text gives an empty string instead of a call of back() on an empty vector.
std::string lastLine(const std::string& text) {
    const auto all = lines(text);
    return all.empty() ? "" : all.back();
}

// Both outputs are written once for the suite and then read by its tests, which saves two child
// processes for each test. The tests must leave s_File and s_Callback as they are; what they make
// themselves goes into s_Dir under other names. The directory is held by a pointer so that it is
// removed when the suite ends, and not at some point during the destruction of static objects.
class DecodeRoundTrip : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The directory has to exist first, since both writers put their files into it.
        s_Dir = new TempDir("qel-decode");
        s_File = writeFile(*s_Dir, "all.dlt");
        s_Callback = writeCallback(*s_Dir, "callback.bin");
    }
    static void TearDownTestSuite() {
        delete s_Dir;
        s_Dir = nullptr;
    }
    static TempDir* s_Dir;
    static std::string s_File;
    static std::string s_Callback;
};

TempDir* DecodeRoundTrip::s_Dir = nullptr;
std::string DecodeRoundTrip::s_File;
std::string DecodeRoundTrip::s_Callback;

TEST_F(DecodeRoundTrip, TextRecordsOfEveryLevelWithNotesAndLongTexts) {
    for (const std::string& path : {s_File, s_Callback}) {
        const DecodedFile file(qel::test::readFile(path));
        EXPECT_TRUE(file.problems.empty()) << path;
        const auto texts = file.of("roundtrip::Texts");
        // The rows stand in the order of writing. The levels run from 1 for fatal to 6 for
        // verbose, with info at 4 and debug at 5. The texts of 3000 and 60000 characters must come
        // back whole, as one record each.
        const struct {
            int level;
            std::string text;
            std::string note;
        } expected[] = {
            {1, "fatal 1", ""},
            {2, "error two", ""},
            {3, "warn 3.5", ""},
            {5, "debug 4", ""},
            {6, "verbose beef", ""},
            {4, "info text", "info note"},
            {5, "limited 1", ""},
            {5, "limited 10", "LimitByCount(10)"},
            {5, std::string(3000, 'L'), ""},
            {5, std::string(60000, 'V'), ""},
            {5, "utf-8 \xc3\xbc and a newline\nin one record", ""},
        };
        // Asserted before the loop, which uses the index of a record to pick its row in
        // `expected`.
        ASSERT_EQ(std::size(expected), texts.size()) << path;
        for (size_t i = 0; i < texts.size(); ++i) {
            EXPECT_EQ(RecordKind::Text, texts[i].kind) << i;
            EXPECT_EQ(RecordError::None, texts[i].error) << i;
            EXPECT_EQ(expected[i].level, texts[i].level) << i;
            EXPECT_EQ(expected[i].text, texts[i].text) << i;
            EXPECT_EQ(expected[i].note, texts[i].note) << i;
        }
        EXPECT_EQ("RTE1 RTAP roundtrip::Texts info info text [note: info note]", texts[5].line);
        // The record's text keeps the real newline, as the table above checks, while the printed
        // line shows a backslash and an n. So a record takes exactly one line, which the tests
        // that count lines depend on.
        EXPECT_EQ("RTE1 RTAP roundtrip::Texts debug utf-8 \xc3\xbc and a newline\\nin one record",
                  texts[10].line);
    }
}

TEST_F(DecodeRoundTrip, ProtobufRecordsSmallAndLargeCompressedOrNot) {
    const NDecodeTest::Sample app = sample();
    // The expected bytes are built by the same functions as in the writer. An empty name stands
    // for a type the decoder does not know: both Sample records are unknown here, as no descriptor
    // set is loaded.
    const struct {
        const char* message;
        std::string bytes;
        bool compressed;
        bool fragmented;
    } expected[] = {
        {"NThreadName.ThreadName", smallThreadName().SerializeAsString(), false, false},
        {"NPerfLog.PerfLog", perfLogBatch(5).SerializeAsString(), true, false},
        {"NPerfLog.PerfLog", perfLogBatch(600).SerializeAsString(), true, true},
        {"", incompressible(5000).SerializeAsString(), false, true},
        {"", app.SerializeAsString(), false, false},
    };
    for (const std::string& path : {s_File, s_Callback}) {
        const DecodedFile file(qel::test::readFile(path));
        const auto records = file.of("roundtrip::Protobufs");
        ASSERT_EQ(std::size(expected), records.size()) << path;
        for (size_t i = 0; i < records.size(); ++i) {
            EXPECT_EQ(RecordKind::Protobuf, records[i].kind) << i;
            EXPECT_EQ(expected[i].message, records[i].message) << i;
            EXPECT_EQ(expected[i].compressed, records[i].compressed) << i;
            // Only whether there was more than one fragment is compared, not how many, so the test
            // does not depend on the size at which the library splits.
            EXPECT_EQ(expected[i].fragmented, records[i].fragments > 1) << i;
            // Reassembled and inflated: exactly what the writer serialized.
            EXPECT_EQ(expected[i].bytes, records[i].payload) << i;
        }
        EXPECT_EQ(RecordError::None, records[0].error);
        EXPECT_EQ(
            "RTE1 RTAP roundtrip::Protobufs debug NThreadName.ThreadName {pid: 4321 tid: 8765 "
            "name: \"small\"}",
            records[0].line);
        // An unknown type is marked as such, yet its payload was compared in full above:
        // reassembly does not depend on knowing the type.
        EXPECT_EQ(RecordError::UnknownType, records[3].error);
        EXPECT_EQ(RecordError::UnknownType, records[4].error);
        // The last of the 600 items, numbered from 0, shows that the end of the fragmented and
        // compressed record was not lost.
        EXPECT_NE(std::string::npos, records[2].line.find("items { type: END timestamp_us: "
                                                          "1005990 id: 11 duration_us: 599 "
                                                          "text: \"step 599\" }}"));
    }
}

TEST_F(DecodeRoundTrip, KpiBatchesAndAllocationStatistics) {
    const DecodedFile file(qel::test::readFile(s_File));
    const auto kpi = file.of("roundtrip::Monitor::KPI");
    ASSERT_EQ(1u, kpi.size());
    EXPECT_EQ("NPerfLog.PerfLog", kpi[0].message);
    // Each part stops before a value that differs between runs, such as a timestamp or the id of
    // the lookup.
    for (const char* part : {"lookups { id: ", " name: \"roundtrip.monitor\" }",
                             "items { type: START timestamp_us: ", "items { type: MEAN ",
                             "items { type: END ", " text: \"end\" }"})
        EXPECT_NE(std::string::npos, kpi[0].line.find(part)) << part << " in " << kpi[0].line;
    const auto memory = file.of("roundtrip::Memory");
    ASSERT_EQ(1u, memory.size());
    EXPECT_EQ("NAllocStatisticLog.AllocStatisticDump", memory[0].message);
    EXPECT_NE(std::string::npos,
              memory[0].line.find("buffers { name: \"roundtrip\" alloc_count: 3 alloc_bytes: 300 "
                                  "free_count: 1 free_bytes: 100 active_bytes: 200 event: "
                                  "\"checkpoint\" max_bytes: 400 kind: ABSOLUTE }}"))
        << memory[0].line;
}

TEST_F(DecodeRoundTrip, FileAndCallbackOutputsReadTheSame) {
    // The callback output has no storage headers; the tool finds that out by itself. KPI and
    // allocation figures differ between the two runs, everything else matches.
    const std::string filter = "roundtrip::(Texts|Protobufs)";
    const ChildResult file = decode({"--context", filter, s_File});
    const ChildResult callback = decode({"--context", filter, s_Callback});
    ASSERT_EQ(0, file.status) << file.err;
    ASSERT_EQ(0, callback.status) << callback.err;
    // 11 texts and 5 protobuf records. The long texts, the fragmented records and the text with a
    // newline take one line each.
    EXPECT_EQ(16u, lines(file.out).size());
    // The outputs come from two processes that ran one after the other, so their times differ and
    // are removed before comparing.
    EXPECT_EQ(untimed(file.out), untimed(callback.out));
    // The 2 counts records, not distinct types: both are of the same type, Sample.
    EXPECT_NE(std::string::npos, file.err.find("records shown, 2 unknown message types"))
        << file.err;
}

TEST_F(DecodeRoundTrip, DescriptorSetsDecodeApplicationTypes) {
    const ChildResult without = decode({"--context", "Protobufs", s_File});
    const ChildResult with =
        decode({"--descriptors", QEL_TEST_DESCRIPTORS, "--context", "Protobufs", s_File});
    ASSERT_EQ(0, with.status) << with.err;
    const auto plain = lines(without.out);
    const auto decoded = lines(with.out);
    ASSERT_EQ(5u, decoded.size());
    // Without the descriptor set the type appears as a number in hexadecimal; with it the same
    // record, the fifth, shows its name and fields.
    EXPECT_NE(std::string::npos, plain[4].find(" message 0x"));
    const std::string expected =
        "NDecodeTest.Sample {label: \"sample \xe2\x82\xac\" values: -1 values: 300 blob: "
        "\"\\000\\001\\377\" ratio: 0.25 mode: RUNNING points { x: -3 y: 4 } serial: "
        "123456789012}";
    EXPECT_EQ(expected, decoded[4].substr(decoded[4].find("NDecodeTest")));
    EXPECT_NE(std::string::npos, with.err.find("no problems")) << with.err;

    const ChildResult json =
        decode({"--descriptors", QEL_TEST_DESCRIPTORS, "--json", "--context", "Protobufs", s_File});
    // The JSON form follows protobuf's JSON mapping: the three bytes 00 01 ff become "AAH/" in
    // base64, and the 64-bit serial is a string, because many JSON readers would lose digits of a
    // large number.
    EXPECT_NE(std::string::npos,
              lines(json.out)[4].find(
                  "\"message\":\"NDecodeTest.Sample\",\"fields\":{\"label\":\"sample "
                  "\xe2\x82\xac\",\"values\":[-1,300],\"blob\":\"AAH/\",\"ratio\":0.25,"
                  "\"mode\":\"RUNNING\",\"points\":[{\"x\":-3,\"y\":4}],\"serial\":"
                  "\"123456789012\"},"))
        << json.out;
}

// What protobuf's runtime would print for hand-made bytes is made right: a map key sent twice
// shows once (the last entry, as a parser of generated code keeps it), and a string that is not
// UTF-8 shows with U+FFFD in JSON, as the built-in types do.
TEST_F(DecodeRoundTrip, DescriptorTypesShowEachKeyOnceAndValidUtf8) {
    namespace b = qel::test::build;
    // On the wire a map entry is a nested message, here in field 8, with the key in field 1 and
    // the value in field 2. Nothing in the encoding forbids sending a key twice, which is what the
    // sample does with "k".
    auto entry = [](const std::string& key, uint64_t value) {
        return b::pbBytes(8, b::pbBytes(1, key) + b::pbVarint(2, value));
    };
    // The two entries of "k" have "j" between them, so a reader that compares just neighbouring
    // entries would still show "k" twice. The last one, with the value 2, must win. The byte 0xff
    // cannot occur in UTF-8.
    const std::string sample =
        b::pbBytes(1, "bad \xff label") + entry("k", 1) + entry("j", 3) + entry("k", 2);
    b::Header h;
    const std::string path = s_Dir->write(
        "sample.dlt", b::stored(b::binaryRecord(h, qel::test::hostile::kSampleId, sample)));
    const ChildResult json = decode({"--descriptors", QEL_TEST_DESCRIPTORS, "--json", path});
    ASSERT_EQ(0, json.status) << json.err;
    // Python's json module silently keeps the last of several equal keys, so a plain loads() would
    // hide the mistake looked for. The hook sees the pairs of every object before they become a
    // dictionary and fails on a repeated key. A failed assertion prints no "ok", which the
    // comparison below notices.
    const std::string check =
        "import json, sys\n"
        "def unique(pairs):\n"
        "    keys = [k for k, _ in pairs]\n"
        "    assert len(keys) == len(set(keys)), keys\n"
        "    return dict(pairs)\n"
        "record = json.loads(sys.stdin.read(), object_pairs_hook=unique)\n"
        "fields = record['fields']\n"
        "assert fields['label'] == 'bad \\ufffd label', fields\n"
        "assert fields['counts'] == {'k': 2, 'j': 3}, fields\n"
        "print('ok')\n";
    ChildOptions options;
    options.input = json.out;
    const ChildResult python = runProgram({"/usr/bin/python3", "-c", check}, options);
    EXPECT_EQ("ok\n", python.out) << python.err << json.out;
    const ChildResult text = decode({"--descriptors", QEL_TEST_DESCRIPTORS, path});
    EXPECT_NE(std::string::npos, text.out.find("key: \"k\" value: 2")) << text.out;
    // The blank after the 1 keeps the search from matching longer numbers that begin with 1.
    EXPECT_EQ(std::string::npos, text.out.find("value: 1 ")) << text.out;
}

// A failed write of the output ends the run with its reason, and nothing claims the records
// were shown.
TEST_F(DecodeRoundTrip, AFullOutputEndsTheRunWithExitOne) {
    for (const bool json : {false, true}) {
        ChildOptions options;
        // Linux lets /dev/full be opened, but every write to it fails with ENOSPC, so the error
        // comes up when the output is really written and not when it is opened.
        options.stdoutPath = "/dev/full";
        std::vector<std::string> argv{kTool, s_File};
        // Inserted after the program's name, which has to stay at the front of argv.
        if (json)
            argv.insert(argv.begin() + 1, "--json");
        const ChildResult r = runProgram(argv, options);
        EXPECT_EQ(1, r.status) << r.err;
        // Exactly one line: the reason, without the usual summary after it.
        EXPECT_EQ(1u, lines(r.err).size()) << r.err;
        EXPECT_NE(std::string::npos, r.err.find("cannot write the output: No space left on device"))
            << r.err;
        EXPECT_EQ(std::string::npos, r.err.find("records shown")) << r.err;
    }
}

TEST_F(DecodeRoundTrip, BuiltInTypesReadAsProtobufsOwnPrintersShowThem) {
    // The library's own .proto files as a descriptor set: protobuf's TextFormat and JSON
    // printers then decode its types instead of the built-in tables. Both must agree on
    // every line.
    for (const bool json : {false, true}) {
        std::vector<std::string> args{s_File};
        if (json)
            args.insert(args.begin(), "--json");
        const ChildResult builtin = decode(args);
        // Put in front of the arguments of the first run, so that the two runs differ in nothing
        // but the descriptor set.
        args.insert(args.begin(), {"--descriptors", QEL_LIBRARY_DESCRIPTORS});
        const ChildResult runtime = decode(args);
        ASSERT_EQ(0, runtime.status) << runtime.err;
        EXPECT_EQ(lines(builtin.out), lines(runtime.out));
        // Two runs that both showed nothing would agree as well, so a minimum number of lines is
        // required.
        EXPECT_GT(lines(builtin.out).size(), 25u);
    }
}

TEST_F(DecodeRoundTrip, JsonLinesAreValidJsonWithTheDocumentedKeys) {
    const ChildResult json = decode({"--json", "--descriptors", QEL_TEST_DESCRIPTORS, s_File});
    ASSERT_EQ(0, json.status) << json.err;
    // Each line has to parse by itself. A key may be missing but an unlisted one fails; the time
    // must be written with a decimal point, or Python would read it as an int; and the inequality
    // of two truth values demands exactly one of "text" and "message". The count printed at the
    // end is compared with the number of lines, so that none was passed over.
    const std::string check =
        "import json, sys\n"
        "keys = {'time', 'ecu', 'app', 'context', 'context_id', 'level', 'type', 'info',\n"
        "        'thread', 'text', 'note', 'message', 'fields', 'bytes', 'error',\n"
        "        'storage_time', 'counter', 'pid', 'tid', 'file', 'offset'}\n"
        "n = 0\n"
        "for line in sys.stdin:\n"
        "    record = json.loads(line)\n"
        "    assert set(record) <= keys, record\n"
        "    assert isinstance(record['time'], float), record\n"
        "    assert ('text' in record) != ('message' in record), record\n"
        "    n += 1\n"
        "print(n)\n";
    ChildOptions options;
    options.input = json.out;
    const ChildResult python = runProgram({"/usr/bin/python3", "-c", check}, options);
    EXPECT_EQ(0, python.status) << python.err;
    EXPECT_EQ(std::to_string(lines(json.out).size()) + "\n", python.out);
    EXPECT_NE(std::string::npos,
              json.out.find("\"context\":\"roundtrip::Texts\",\"context_id\":\""));
    EXPECT_NE(std::string::npos,
              json.out.find("\"level\":\"info\",\"text\":\"info text\",\"note\":\"info note\","));
}

TEST_F(DecodeRoundTrip, FiltersByApplicationContextLevelAndPayload) {
    // The counts follow from writeAllKinds(). All 11 texts match the first row; a level lets
    // through itself and everything more severe, so "warn" leaves fatal, error and warn, and 2
    // leaves fatal and error. The --grep for "info note" finds a record whose text is "info text",
    // so the note is searched too. A filter that matches nothing is no failure: no lines and
    // status 0.
    const struct {
        std::vector<std::string> args;
        size_t lines;
    } cases[] = {
        {{"--app", kApp, "--context", "^roundtrip::Texts$"}, 11},
        {{"--app", "NONE"}, 0},
        {{"--context", "Texts", "--level", "warn"}, 3},
        {{"--context", "Texts", "--level", "2"}, 2},
        {{"--grep", "^limited [0-9]"}, 2},
        {{"--grep", "name: \"roundtrip\\.monitor\""}, 1},
        {{"--json", "--grep", "info note"}, 1},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = c.args;
        args.push_back(s_File);
        const ChildResult r = decode(args);
        EXPECT_EQ(0, r.status) << r.err;
        EXPECT_EQ(c.lines, lines(r.out).size()) << args[0] << " " << args[1] << "\n" << r.out;
    }
}

TEST_F(DecodeRoundTrip, JunkAndTruncationAreReportedAndReadAround) {
    const std::string good = qel::test::readFile(s_File);
    bool complete = false;
    const auto messages = qel::test::dlt::splitStored(good, &complete);
    ASSERT_TRUE(complete);
    // Messages 10, 12 and 13 are addressed by index below, so there must be enough of them.
    ASSERT_GT(messages.size(), 20u);
    // Offsets of the messages in the file.
    std::vector<size_t> at;
    size_t offset = 0;
    for (const auto& m : messages) {
        at.push_back(offset);
        // m.size does not include the 16 bytes of the storage header, which are added to reach the
        // start of the next message.
        offset += 16 + m.size;
    }
    // The junk ends in "DLT", the first three of the four bytes that open a storage header, and
    // the real header of message 10 follows directly. A reader that skips ahead after this false
    // start would miss that message.
    const std::string junk = "\x13\x37junk between messages DLT";
    std::string withJunk = good;
    withJunk.insert(at[10], junk);
    // Message 12 cut after 25 bytes, as by a writer that died; message 13 follows.
    const std::string cutShort = good.substr(0, at[12] + 25) + good.substr(at[13]);
    // The last message loses its final 7 bytes and nothing follows it, so its end is missing at
    // the end of the input, not before another message.
    const std::string truncated = good.substr(0, good.size() - 7);
    const ChildResult reference = decode({s_File});
    const size_t all = lines(reference.out).size();
    // Junk costs no record, while a cut message costs its own. For "all - 1" to hold, message 12
    // and the last message must each stand for one line of their own; a change to the order in
    // writeAllKinds() can put an announcement or a fragment in that place.
    const struct {
        const char* what;
        std::string bytes;
        size_t lines;
        std::string summary;
    } cases[] = {
        {"junk", withJunk, all, "1 run of junk (" + std::to_string(junk.size()) + " bytes)"},
        {"cut short", cutShort, all - 1, "1 truncated message"},
        {"truncated", truncated, all - 1, "1 truncated message"},
    };
    for (const auto& c : cases) {
        const std::string path = s_Dir->write(std::string(c.what) + ".dlt", c.bytes);
        // The same bytes are read once from a file and once from standard input, where a reader
        // cannot go back. Damage of this kind does not change the exit status.
        for (const bool fromStdin : {false, true}) {
            const ChildResult r = fromStdin ? decode({}, c.bytes) : decode({path});
            EXPECT_EQ(0, r.status) << c.what;
            EXPECT_EQ(c.lines, lines(r.out).size()) << c.what;
            EXPECT_NE(std::string::npos, lastLine(r.err).find(c.summary))
                << c.what << ": " << r.err;
        }
    }
}

// --time storage starts each line with the storage header's time: a UTC date for a wall-clock
// time (storage_clock = realtime), seconds for the monotonic clock's.
TEST_F(DecodeRoundTrip, StorageTimeIsShownAsAUtcDateWhenItIsAWallClockTime) {
    namespace build = qel::test::build;
    build::Header header;
    const std::string message = build::textRecord(header, "dated");
    // The same message is stored twice, so only the storage headers differ. 1767225600 seconds and
    // 250000 microseconds are 2026-01-01T00:00:00.250000Z; 4290 seconds are far too few for a
    // present-day date and are shown as plain seconds.
    const std::string path =
        s_Dir->write("storage-times.dlt", build::stored(message, 1767225600, 250000) +
                                              build::stored(message, 4290, 500000));
    const auto shown = lines(decode({"--time", "storage", path}).out);
    ASSERT_EQ(2u, shown.size());
    EXPECT_EQ(0u, shown[0].rfind("2026-01-01T00:00:00.250000Z ECU9 TAPP ", 0)) << shown[0];
    EXPECT_EQ(0u, shown[1].rfind("4290.500000 ECU9 TAPP ", 0)) << shown[1];
    const auto byRecord = lines(decode({path}).out);
    ASSERT_EQ(2u, byRecord.size());
    // By default the time comes from the record itself, so the date in the storage header must not
    // appear here.
    EXPECT_EQ(0u, byRecord[0].rfind("0.1000 ECU9 ", 0)) << byRecord[0];
}

TEST_F(DecodeRoundTrip, ExitStatusTellsOptionsFromInputs) {
    // Status 2 stands for options that are wrong or do not go together, 1 for an input that cannot
    // be read, 0 for the rest. Ports must lie between 1 and 65535; --follow takes one input and
    // not standard input; --merge needs more than one; --connect excludes files. One unreadable
    // input gives 1 even if another was read, and naming a file twice is allowed.
    const struct {
        std::vector<std::string> args;
        int status;
    } cases[] = {
        {{"--help"}, 0},
        {{"--bogus", s_File}, 2},
        {{"--level", "loud", s_File}, 2},
        {{"--context", "(", s_File}, 2},
        {{"--follow"}, 2},
        {{"--follow", s_File, s_File}, 2},
        {{"--follow", "-"}, 2},
        {{"--follow", "--merge", s_File, s_File}, 2},
        {{"--connect", "127.0.0.1:99999"}, 2},
        {{"--connect", "127.0.0.1:0"}, 2},
        {{s_Dir->path()}, 1},
        {{s_Dir->path(), s_File}, 1},
        {{"--connect", "nocolon"}, 2},
        {{"--connect", "127.0.0.1:1", s_File}, 2},
        {{"--merge", s_File}, 2},
        {{"--time", "wall", s_File}, 2},
        {{"--descriptors", "/nonexistent.desc", s_File}, 2},
        {{"--descriptors", s_File, s_File}, 2},
        {{"/nonexistent.dlt"}, 1},
        {{"/nonexistent.dlt", s_File}, 1},
        {{s_File, s_File}, 0},
    };
    for (const auto& c : cases) {
        const ChildResult r = decode(c.args);
        EXPECT_EQ(c.status, r.status) << c.args[0] << "\n" << r.err;
    }
    // A directory cannot be read: one line says so.
    const ChildResult directory = decode({s_Dir->path()});
    EXPECT_EQ(std::vector<std::string>{"qel-dlt-decode: cannot read " + s_Dir->path() +
                                       ": it is a directory"},
              lines(directory.err));
    // An input that cannot be opened does not keep the others from being read.
    const ChildResult partly = decode({"/nonexistent.dlt", s_File});
    // The good file must be shown in full although the input named before it failed.
    EXPECT_EQ(lines(decode({s_File}).out), lines(partly.out));
    EXPECT_NE(std::string::npos, partly.err.find("cannot open /nonexistent.dlt"));
}

TEST_F(DecodeRoundTrip, MergedFilesComeInTimeOrder) {
    // Two processes write at the same time, each into its own file.
    const std::string a = s_Dir->file("merge-a.dlt");
    const std::string b = s_Dir->file("merge-b.dlt");
    // Each call writes five records 30 ms apart from a child of its own. With starts of 0 and 15
    // ms, the records of one file are meant to fall between those of the other, so that putting
    // one file after the other would break the order.
    auto writer = [](const std::string& path, const char* app, int offsetMs) {
        return runInChild([&] {
            if (!Logger::create(app, "merge", kEcu, nullptr, 0x400, 1024, 100, true, false) ||
                !Logger::startFile(path, true) || !Logger::finishInit())
                return 2;
            ContextStandard log("merge::Writer", 0xD1F, nullptr);
            std::this_thread::sleep_for(std::chrono::milliseconds(offsetMs));
            for (int i = 0; i < 5; ++i) {
                log.debug("%s %d", app, i);
                std::this_thread::sleep_for(std::chrono::milliseconds(30));
            }
            Logger::reset(false);
            return 0;
        });
    };
    ChildResult ra, rb;
    // runInChild() returns when its child has ended, so each writer needs a thread for the two to
    // run at the same time. Each thread sets its own result, which is read after the join.
    std::thread ta([&] { ra = writer(a, "MRGA", 0); });
    std::thread tb([&] { rb = writer(b, "MRGB", 15); });
    ta.join();
    tb.join();
    ASSERT_EQ(0, ra.status);
    ASSERT_EQ(0, rb.status);
    // The files are named with the later starter first, so that the order of the output has to
    // come from the records' times and not from the command line.
    const ChildResult merged = decode({"--merge", "--context", "merge::Writer", b, a});
    ASSERT_EQ(0, merged.status) << merged.err;
    const auto out = lines(merged.out);
    ASSERT_EQ(10u, out.size()) << merged.out;
    double previous = 0;
    int fromA = 0;
    for (const auto& line : out) {
        const double time = std::stod(line.substr(0, line.find(' ')));
        // Equal times are accepted, since two records may fall on the same tick of the printed
        // time.
        EXPECT_LE(previous, time) << merged.out;
        previous = time;
        // Adds 1 for a line of the first writer. Five of the ten lines must be its own, which
        // leaves five for the other, so neither file was dropped.
        fromA += line.find(" MRGA ") != std::string::npos;
    }
    EXPECT_EQ(5, fromA);
}

}  // namespace
