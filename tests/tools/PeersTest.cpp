// qel-dlt-decode against the real DLT tools: a private dlt-daemon's port (--connect) with the
// daemon output of the library writing into its FIFO, the file dlt-receive stores from it with
// the daemon's own messages, a server that closes and comes back (--follow), and files written
// by libdlt, whose records are shown as dlt-convert shows them.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <dlt/dlt.h>

#include <atomic>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <qel/base/log/Context.h>
#include <qel/base/log/Logger.h>
#include <qel/base/log/PerfLog.pb.h>

#include "support/ChildProcess.h"
#include "support/DltBuilder.h"
#include "support/Ports.h"
#include "support/PrivateDaemon.h"
#include "support/TempDir.h"

namespace {

using namespace qel::base::log;
using qel::test::BackgroundProcess;
using qel::test::ChildOptions;
using qel::test::ChildResult;
using qel::test::PrivateDaemon;
using qel::test::readFile;
using qel::test::runInChild;
using qel::test::runProgram;
using qel::test::TempDir;
namespace b = qel::test::build;

const std::string kTool = QEL_DLT_DECODE;

// std::getline drops the newline and gives no empty last line for text that ends in one: "a\nb\n"
// yields two entries and empty text yields none. The tests rely on this when they use the size as
// the number of records shown.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        out.push_back(line);
    return out;
}

// Lines of one application, without the time column.
std::vector<std::string> appLines(const std::string& text, const std::string& app) {
    std::vector<std::string> out;
    for (const auto& l : lines(text)) {
        // The first blank ends the time column. A line without a blank is kept whole, since npos +
        // 1 wraps to 0.
        const std::string rest = l.substr(l.find(' ') + 1);
        // An ECU id of four characters and its blank come first, so the application id starts at
        // offset 5, as DMNA does in "DMN1 DMNA daemon::RoundTrip". The blank added to `app` keeps
        // a short id from matching the start of a longer one. A rest shorter than five characters
        // would make compare() throw std::out_of_range.
        if (rest.compare(5, app.size() + 1, app + " ") == 0)
            out.push_back(rest);
    }
    return out;
}

// Polls `done` about every 20 ms on the monotonic clock, so a change of the system time does not
// alter the wait. The timeout is checked between calls and does not interrupt one: a `done` that
// runs a whole program can overrun it.
bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (done())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // One more try after the deadline: the condition may have become true during the last sleep,
    // and with a zero timeout this is the one call made.
    return done();
}

// Reads the whole file anew on each call, so a text that the other process wrote in two pieces is
// found as soon as both are there.
bool contains(const std::string& path, const std::string& text) {
    return readFile(path).find(text) != std::string::npos;
}

// The id 5 ties each item to the lookup entry that holds the name. Items are numbered from 0, so a
// message of 300 ends with "item 299", which the daemon test looks for to see that the tail of the
// record arrived.
NPerfLog::PerfLog perfLog(int items) {
    NPerfLog::PerfLog m;
    auto* lookup = m.add_lookups();
    lookup->set_id(5);
    lookup->set_name("daemon.batch");
    for (int i = 0; i < items; ++i) {
        auto* item = m.add_items();
        item->set_type(NPerfLog::Item::INFO);
        item->set_timestamp_us(static_cast<uint64_t>(i));
        item->set_id(5);
        item->set_text("item " + std::to_string(i));
    }
    return m;
}

// The tool and dlt-receive read the same daemon as two separate clients. The test starts the tool,
// waits until it is really connected, lets a child process log through the daemon, waits for the
// last record on both sides, and then compares what the tool showed live with what it shows from
// the stored file.
TEST(DecodePeers, DaemonPortAndTheFileDltReceiveStoredShowTheSameRecords) {
    if (!PrivateDaemon::toolsAvailable())
        GTEST_SKIP() << "dlt-daemon/dlt-receive missing";
    PrivateDaemon daemon;
    PrivateDaemon::Options options;
    options.ecuId = "DMN9";
    ASSERT_TRUE(daemon.start(options)) << daemon.error();
    TempDir dir("qel-decode-daemon");
    const std::string out = dir.file("connect.out");
    BackgroundProcess tool;
    ASSERT_TRUE(
        tool.start({kTool, "--connect", "127.0.0.1:" + std::to_string(daemon.port())}, out));
    // The daemon greets every new client with messages of its own.
    ASSERT_TRUE(waitUntil([&] { return contains(out, " DA1 "); }, std::chrono::seconds(10)))
        << readFile(out);

    // The logger and the changed environment live in a child, so neither reaches the test process
    // or the tests after this one. DLT_PIPE_DIR is set before the daemon output is started, to
    // lead it to the private daemon's directory. Status 2 marks a failed set-up, which the
    // assertion on written.status reports.
    const ChildResult written = runInChild([&] {
        ::setenv("DLT_PIPE_DIR", daemon.dir().c_str(), 1);
        if (!Logger::create("DMNA", "daemon round trip", "DMN1", nullptr, 0xD00, 1024, 100, true,
                            false) ||
            !Logger::startDaemon("") || !Logger::finishInit())
            return 2;
        ContextStandard log("daemon::RoundTrip", 0xD1F, nullptr);
        log.fatal("fatal over the daemon");
        log.warn("warn over the daemon");
        log.verbose("verbose over the daemon");
        log.debug(perfLog(300));  // compressed and fragmented, each fragment one FIFO write
        log.debug("last record");
        Logger::reset(false);
        return 0;
    });
    ASSERT_EQ(0, written.status) << written.err;
    ASSERT_TRUE(waitUntil([&] { return contains(out, "last record"); }, std::chrono::seconds(10)))
        << readFile(out);
    // The tool having shown the last record says nothing about how far the other client has come,
    // so its messages are waited for separately. Without this the stored file could be read below
    // while records are still missing from it.
    ASSERT_TRUE(daemon.waitFor([](const std::vector<qel::test::dlt::Message>& m) {
        for (const auto& x : m)
            if (x.text() == "last record")
                return true;
        return false;
    }));
    // The tool is stopped before its output is read, because it writes the summary checked further
    // down when it ends. An interrupted run must still return 0.
    EXPECT_EQ(0, tool.stop());

    const std::string connected = readFile(out);
    const auto live = appLines(connected, "DMNA");
    const std::vector<std::string> expected = {
        "DMN1 DMNA daemon::RoundTrip fatal fatal over the daemon",
        "DMN1 DMNA daemon::RoundTrip warn warn over the daemon",
        "DMN1 DMNA daemon::RoundTrip verbose verbose over the daemon",
    };
    // `live` may hold further records of the application from other contexts. These are left out
    // here, but they stay in `live` for the comparison with the stored file.
    std::vector<std::string> ours;
    for (const auto& l : live)
        if (l.rfind("DMN1 DMNA daemon::RoundTrip ", 0) == 0)
            ours.push_back(l);
    // Three texts, the large protobuf record and the last text make five: the fragments of the 300
    // items must come out as a single line. An assertion, not an expectation, because ours[3] and
    // ours[4] are read next.
    ASSERT_EQ(5u, ours.size()) << connected;
    for (size_t i = 0; i < expected.size(); ++i)
        EXPECT_EQ(expected[i], ours[i]);
    // A position of 0 means that the line starts with this text. Together with the check for "item
    // 299" and the closing braces it covers both ends of the reassembled record without spelling
    // out the 298 items between the first and the last.
    EXPECT_EQ(0u, ours[3].find("DMN1 DMNA daemon::RoundTrip debug NPerfLog.PerfLog {lookups { "
                               "id: 5 name: \"daemon.batch\" }"));
    EXPECT_NE(std::string::npos, ours[3].find("text: \"item 299\" }}"));
    EXPECT_EQ("DMN1 DMNA daemon::RoundTrip debug last record", ours[4]);
    // Interrupted, the tool still closes with its summary.
    EXPECT_NE(std::string::npos, connected.find("records shown, no problems")) << connected;

    // The file dlt-receive stored: the same records, and the daemon's own messages shown as
    // foreign records, not rejected.
    ChildOptions quiet;
    const ChildResult stored = runProgram({kTool, daemon.storedFile()}, quiet);
    EXPECT_EQ(0, stored.status);
    // appLines() removes the time column on both sides, so what has to agree is the ECU, the
    // names, the level, the payload and the order of the records.
    EXPECT_EQ(live, appLines(stored.out, "DMNA"));
    EXPECT_FALSE(appLines(stored.out, "DA1").empty()) << stored.out;
    EXPECT_NE(std::string::npos, stored.err.find("no problems")) << stored.err;
}

// A DLT server of the test's own on 127.0.0.1: it serves one prepared byte string per
// connection and closes it.
class OneShotServer {
public:
    // Binds to port 0, so that the kernel picks a free port, and reads the number back with
    // getsockname(). If a step fails, the port stays 0 and no thread starts; a test must check
    // port() before it connects. The socket listens before the constructor returns, so a client
    // can connect at once and waits in the backlog until the thread accepts it.
    explicit OneShotServer(std::vector<std::string> batches) : m_Batches(std::move(batches)) {
        m_Fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof a;
        if (m_Fd < 0 || ::bind(m_Fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::listen(m_Fd, 4) != 0 ||
            ::getsockname(m_Fd, reinterpret_cast<sockaddr*>(&a), &length) != 0)
            return;
        m_Port = ntohs(a.sin_port);
        // The thread works on m_Batches, m_Fd and `served` through `this`, so the object must
        // outlive it; the destructor joins it for that reason. After the last batch the thread
        // ends but the socket goes on listening: a client that reconnects once more gets a
        // connection on which nothing arrives, not a refusal.
        m_Thread = std::thread([this] {
            for (const std::string& batch : m_Batches) {
                // Blocks until a client comes, or fails once the destructor has shut the listening
                // socket down, which is how the thread ends when fewer clients came than there are
                // batches.
                const int client = ::accept(m_Fd, nullptr, nullptr);
                if (client < 0)
                    return;
                size_t at = 0;
                while (at < batch.size()) {
                    // send() may take fewer bytes than offered, hence the loop with `at`.
                    // MSG_NOSIGNAL turns a client that has gone away into an error return;
                    // otherwise SIGPIPE would end the whole test process.
                    const ssize_t n =
                        ::send(client, batch.data() + at, batch.size() - at, MSG_NOSIGNAL);
                    if (n <= 0)
                        break;
                    at += static_cast<size_t>(n);
                }
                ++served;
                ::close(client);
            }
        });
    }
    // The order matters: shutdown() wakes a thread blocked in accept(), join() waits until it no
    // longer uses the descriptor, and only then is the descriptor closed. Closing first could let
    // its number be given to another file while the thread still uses it. When the constructor
    // failed early, there is no thread to join.
    ~OneShotServer() {
        ::shutdown(m_Fd, SHUT_RDWR);
        if (m_Thread.joinable())
            m_Thread.join();
        ::close(m_Fd);
    }
    unsigned short port() const { return m_Port; }
    std::atomic<int> served{0};

private:
    std::vector<std::string> m_Batches;
    int m_Fd = -1;
    unsigned short m_Port = 0;
    std::thread m_Thread;
};

// Two connections serve one stream as the tool sees it. The first brings the context's name, a
// text and half of a fragment set; the second brings one text without any announcement, so its
// name can come only from what the tool kept across the reconnect.
TEST(DecodePeers, FollowReconnectsWhenTheServerClosesTheStream) {
    b::Header h;
    b::Header later = h;
    later.timestamp += 10;
    // The first connection ends inside a fragment set: the set is reported when the tool ends.
    b::TenderFields fragment;
    // Two fragments are promised and only index 0 is sent, so the set can never be completed and
    // must be reported as "1 of 2 fragments".
    fragment.count = 2;
    fragment.index = 0;
    fragment.fragmentId = 9;
    const std::string first = b::announcement(h, "follow::Context", "CTX1") +
                              b::textRecord(h, "first connection") +
                              b::binaryRecord(h, b::kPerfLogId, "\x0a\x00", fragment);
    const std::string second = b::textRecord(later, "second connection");
    OneShotServer server({first, second});
    ASSERT_NE(0, server.port());
    TempDir dir("qel-decode-follow");
    const std::string out = dir.file("follow.out");
    BackgroundProcess tool;
    ASSERT_TRUE(tool.start(
        {kTool, "--follow", "--connect", "127.0.0.1:" + std::to_string(server.port())}, out));
    // Seeing the second text proves that the tool came back after the server closed the first
    // connection. Until it is stopped, a --follow run keeps going, so the test waits for this text
    // and not for the tool's end.
    ASSERT_TRUE(
        waitUntil([&] { return contains(out, "second connection"); }, std::chrono::seconds(10)))
        << readFile(out);
    EXPECT_EQ(0, tool.stop());
    const std::string text = readFile(out);
    EXPECT_NE(std::string::npos, text.find("TAPP follow::Context debug first connection"));
    // Names learnt on the first connection still hold on the second.
    EXPECT_NE(std::string::npos, text.find("TAPP follow::Context debug second connection"));
    EXPECT_NE(std::string::npos, text.find("closed the stream; reconnecting"));
    EXPECT_NE(std::string::npos,
              text.find("[error: incomplete fragment set: 1 of 2 fragments (interrupted)]"))
        << text;
    EXPECT_NE(std::string::npos, text.find("1 incomplete fragment set")) << text;
}

// The library's own server output, as qel-log serves it: the records kept before the tool
// connected come first, with names, thread names and the queue's report, and the tool ends with
// status 0 when the server ends the stream.
TEST(DecodePeers, ConnectToTheLibrarysServerOutputShowsEveryRecordByName) {
    const unsigned short port = qel::test::freeLoopbackPort();
    ASSERT_NE(0, port);
    TempDir dir("qel-decode-server");
    BackgroundProcess server;
    ASSERT_TRUE(server.start(
        {QEL_LOG_TOOL, "--output", "server:" + std::to_string(port), "--bind", "127.0.0.1",
         "--linger", "3", "--app", "SRVD", "--context", "decode::Server", "kept one", "kept two"},
        dir.file("server.out")));
    const std::string address = "127.0.0.1:" + std::to_string(port);
    ChildResult r;
    // The server may not listen yet when the tool first runs, so the whole run is repeated until
    // one ends with status 0 and shows something. `r` keeps the last run, which is the one
    // examined below and the one whose errors are printed when the time is up.
    ASSERT_TRUE(waitUntil(
        [&] {
            r = runProgram({kTool, "--connect", address});
            return r.status == 0 && !r.out.empty();
        },
        std::chrono::seconds(10)))
        << r.err;
    // The server has to end by itself within the time given; nothing stops it here.
    EXPECT_EQ(0, server.wait(std::chrono::seconds(10))) << readFile(dir.file("server.out"));
    const auto ours = appLines(r.out, "SRVD");
    ASSERT_FALSE(ours.empty()) << r.out;
    const auto has = [&](const std::string& text) {
        for (const auto& l : ours)
            if (l.find(text) != std::string::npos)
                return true;
        return false;
    };
    EXPECT_TRUE(has("SRVD decode::Server debug kept one")) << r.out;
    EXPECT_TRUE(has("SRVD decode::Server debug kept two")) << r.out;
    EXPECT_TRUE(has("Queue saved:")) << r.out;
    // The server's worker announces its name, and the tool shows it by name, not as hex.
    EXPECT_TRUE(has("NThreadName.ThreadName")) << r.out;
    EXPECT_EQ(std::string::npos, r.out.find("3770892856")) << "tender pair shown raw";
}

// The port was found free a moment ago and nothing is started on it, so the connection is refused.
// The status is 1, for an input that cannot be had, and not the 2 that wrong options give.
TEST(DecodePeers, ConnectWithoutAServerFailsWithStatusOne) {
    const unsigned short port = qel::test::freeLoopbackPort();
    ASSERT_NE(0, port);
    const ChildResult r = runProgram({kTool, "--connect", "127.0.0.1:" + std::to_string(port)});
    EXPECT_EQ(1, r.status) << r.err;
    EXPECT_NE(std::string::npos, r.err.find("cannot connect to 127.0.0.1:")) << r.err;
}

// Records written by libdlt in file mode: foreign to the decoder, shown argument by argument as
// dlt-convert shows them.
TEST(DecodePeers, LibdltFilesShowAsDltConvertShowsThem) {
    TempDir dir("qel-decode-libdlt");
    const std::string path = dir.file("libdlt.dlt");
    // libdlt keeps its state per process, so it is used in a child. dlt_init_file() comes before
    // the registrations, so that they and the records go to the file and not to a daemon.
    const ChildResult written = runInChild([&] {
        DltContext context;
        if (dlt_init_file(path.c_str()) < 0 || dlt_set_filesize_max(1 << 20) < 0)
            return 2;
        dlt_register_app("LDLT", "libdlt writer");
        dlt_register_context(&context, "LCTX", "libdlt context");
        unsigned char raw[] = {0x01, 0xab, 0x00, 0xff};
        // One record with many argument types, among them negative numbers, raw bytes with a zero
        // in the middle, and text beyond ASCII: each has its own way of being printed, and all
        // must match the other tool's.
        DLT_LOG(context, DLT_LOG_WARN, DLT_STRING("hello"), DLT_INT(-5), DLT_UINT(7), DLT_BOOL(1),
                DLT_FLOAT32(1.5f), DLT_FLOAT64(0.1), DLT_RAW(raw, 4), DLT_INT64(-1234567890123LL),
                DLT_UINT8(200), DLT_INT16(-300), DLT_HEX32(0x1234), DLT_BIN8(5),
                DLT_UTF8("gr\xc3\xbc\xc3\x9f"), DLT_CSTRING("cs"));
        DLT_LOG(context, DLT_LOG_INFO, DLT_STRING("second"));
        // The largest unsigned 64-bit value, 2^64 - 1, would show as -1 if it were treated as
        // signed.
        DLT_LOG(context, DLT_LOG_ERROR, DLT_UINT64(18446744073709551615ULL), DLT_HEX8(0x0f));
        dlt_unregister_context(&context);
        // Flushes what libdlt still buffers before the child ends; the context is unregistered
        // before its application.
        dlt_unregister_app_flush_buffered_logs();
        return 0;
    });
    ASSERT_EQ(0, written.status) << written.err;

    const ChildResult ours = runProgram({kTool, path});
    ASSERT_EQ(0, ours.status) << ours.err;
    EXPECT_NE(std::string::npos, ours.err.find("no problems")) << ours.err;
    const ChildResult theirs = runProgram({QEL_DLT_CONVERT, "-a", path});
    ASSERT_EQ(0, theirs.status) << theirs.err;
    std::vector<std::string> expected;  // "ECU APID CTID level [args]" of dlt-convert
    for (const auto& l : lines(theirs.out)) {
        std::istringstream fields(l);
        std::string index, date, time, tmsp, mcnt, ecu, apid, ctid, type, level;
        fields >> index >> date >> time >> tmsp >> mcnt >> ecu >> apid >> ctid >> type >> level;
        // The arguments stand between the first '[' and the ']' that ends the line. For "x
        // [hello]", `open` is 2 and the size 9, so 9 - 2 - 2 = 5 characters are taken from
        // position 3: "hello". A '[' inside the arguments does no harm, since the first one
        // counts.
        const size_t open = l.find('[');
        expected.push_back(ecu + " " + apid + " " + ctid + " " + level + " " +
                           l.substr(open + 1, l.size() - open - 2));
    }
    std::vector<std::string> got;
    for (const auto& l : lines(ours.out))
        got.push_back(l.substr(l.find(' ') + 1));
    // The number is asserted first, because two empty lists would also compare equal.
    ASSERT_EQ(3u, expected.size()) << theirs.out;
    EXPECT_EQ(expected, got);
}

// "ECU APID CTID level args" of each message dlt-convert -a shows.
std::vector<std::string> dltConvertRecords(const std::string& path) {
    // The exit status is not looked at here: a run that failed shows as missing records, which the
    // caller notices by its count of 40 or by comparing the lists.
    const ChildResult theirs = runProgram({QEL_DLT_CONVERT, "-a", path});
    std::vector<std::string> out;
    for (const auto& l : lines(theirs.out)) {
        std::istringstream fields(l);
        std::string index, date, time, tmsp, mcnt, ecu, apid, ctid, type, level;
        fields >> index >> date >> time >> tmsp >> mcnt >> ecu >> apid >> ctid >> type >> level;
        const size_t open = l.find('[');
        if (open != std::string::npos)
            out.push_back(ecu + " " + apid + " " + ctid + " " + level + " " +
                          l.substr(open + 1, l.size() - open - 2));
    }
    return out;
}

// Junk in a file with storage headers: the tool shows exactly the records dlt-convert reads
// from the file without the junk, and names the junk. dlt-convert itself, on the file with the
// junk, resynchronises on the storage pattern too, but reads a cut message across the next one
// and loses that one.
TEST(DecodePeers, JunkInAStoredFileCostsNoRecordThatDltConvertReadsWithoutIt) {
    if (std::string(QEL_DLT_CONVERT).empty())
        GTEST_SKIP() << "dlt-convert missing";
    TempDir dir("qel-decode-junk-peer");
    std::vector<std::string> records;
    for (int i = 0; i < 40; ++i) {
        b::Header h;
        // A different counter, text and number in each message make a lost, doubled or swapped
        // record visible in the comparison.
        h.counter = static_cast<uint8_t>(i);
        records.push_back(b::stored(b::message(
            h, {b::str("foreign " + std::to_string(i)), b::uint32(static_cast<uint32_t>(7 * i))})));
    }
    std::string clean;
    for (const auto& r : records)
        clean += r;
    const std::vector<std::string> expected = dltConvertRecords(dir.write("clean.dlt", clean));
    ASSERT_EQ(40u, expected.size());
    // One byte 0xff and 36 computed ones make the 37 bytes named in the summary, the same in every
    // run. Neighbouring computed bytes differ by 37 modulo 256, so the storage pattern "DLT" and
    // 0x01 cannot appear among them by chance.
    std::string noise = "\xff";
    for (int i = 0; i < 36; ++i)
        noise += static_cast<char>(i * 37 + 11);
    const struct {
        const char* what;
        std::string junk;
        const char* summary;
        // False where dlt-convert loses a record on the damaged file, so that its output is not
        // compared there. The cut message is the first 41 bytes of record 7: the 16 bytes of the
        // storage header and 25 of the message.
        bool peerReadsAll;
    } kinds[] = {
        {"one zero byte", std::string(1, '\0'), "1 run of junk (1 byte)", true},
        {"three zero bytes", std::string(3, '\0'), "1 run of junk (3 bytes)", true},
        {"a blank", " ", "1 run of junk (1 byte)", true},
        {"random bytes", noise, "1 run of junk (37 bytes)", true},
        {"a cut message", records[7].substr(0, 41), "1 truncated message", false},
    };
    for (const auto& k : kinds) {
        std::string file;
        // The junk goes between records 9 and 10, with whole records on both sides, so the reader
        // has to find its place again in the middle of the file.
        for (size_t i = 0; i < records.size(); ++i)
            file += (i == 10 ? k.junk : "") + records[i];
        const std::string path = dir.write("junk.dlt", file);
        const ChildResult ours = runProgram({kTool, path});
        EXPECT_EQ(0, ours.status) << k.what;
        std::vector<std::string> got;
        for (const auto& l : lines(ours.out))
            got.push_back(l.substr(l.find(' ') + 1));
        // The cut copy of record 7 must not appear as a record: the list stays at the 40 of the
        // file without junk, and the summary counts 40 messages as well.
        EXPECT_EQ(expected, got) << k.what;
        EXPECT_NE(std::string::npos,
                  ours.err.find("40 messages, 40 records shown, " + std::string(k.summary)))
            << k.what << ": " << ours.err;
        if (k.peerReadsAll) {
            EXPECT_EQ(expected, dltConvertRecords(path)) << k.what;
        }
    }
}

}  // namespace
