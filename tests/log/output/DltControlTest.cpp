// DLT control of the server output without sockets: the request reader fed in pieces, the
// answers to each service, and what the levels set by control do to the contexts.
#include <gtest/gtest.h>

#include <stdint.h>

#include <algorithm>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <qel/base/config/Configuration.h>
#include <qel/base/config/ConfigurationImpl.h>
#include <qel/base/log/Context.h>
#include <qel/base/log/ProcessState.h>
#include <qel/base/version/Tag.h>

#include "log/ControlLevels.h"
#include "log/TestClocks.h"
#include "log/output/DltControl.h"

#include "support/CoreFixture.h"
#include "support/DltControlMessages.h"

namespace {

using namespace qel::base::log;
using qel::test::CoreFixture;
using qel::test::RecordingMessageLogger;
namespace control = qel::test::control;
namespace dlt = qel::test::dlt;

constexpr const char* kApplication = "CTLA";
constexpr const char* kEcu = "CTLE";
constexpr const char* kDescription = "control test application";

// --- the request reader ----------------------------------------------------------------------

struct Fed {
    std::vector<uint32_t> services;
    dltcontrol::RequestReader::Counts counts;
    // Highest fill seen after a feed call, when the reader holds nothing but an unfinished rest.
    size_t mostBuffered = 0;
};

// One reader sees all the pieces, so a message cut anywhere has to be completed from what the
// reader kept. The last piece may be shorter than the others. piece must not be 0, or the loop
// would not advance.
Fed feedInPieces(const std::string& bytes, size_t piece) {
    Fed fed;
    dltcontrol::RequestReader reader;
    for (size_t at = 0; at < bytes.size(); at += piece) {
        reader.feed(bytes.data() + at, std::min(piece, bytes.size() - at),
                    [&](const dltcontrol::Request& r) { fed.services.push_back(r.serviceId); });
        fed.mostBuffered = std::max(fed.mostBuffered, reader.buffered());
    }
    fed.counts = reader.counts();
    return fed;
}

// A verbose log message (not a control request) of `payload` bytes.
std::string logMessage(size_t payload) {
    // Uses the request builder with 0x41 as the message type byte, the value an INFO text record
    // carries, so the reader has to tell it apart by that byte.
    std::string m = control::request(0, std::string(payload, 'x'), false, 0x41);
    return m;
}

TEST(DltControlRequestReader, SplitsWhatViewersSendInAnyPieces) {
    const std::string oversized = control::request(0x1234, std::string(5000, 'o'));
    std::string noServiceId = control::request(0);
    noServiceId.resize(noServiceId.size() - 4);
    // The length is corrected to the shortened size, so the message is consistent in itself and
    // lacks nothing but the service id. One byte is enough because the size is below 256.
    noServiceId[3] = static_cast<char>(noServiceId.size());
    // The explicit 12 keeps the zero bytes, and 0x0c in the header announces the same 12. The
    // literal is split before "ECU1" because E and C are hex digits and would be read as part of
    // the escape \x0c.
    const std::string noExtendedHeader(
        "\x14\x00\x00\x0c"
        "ECU1"
        "\x00\x00\x00\x01",
        12);
    // passedOver counts well-formed messages that are no requests, such as log text or an answer.
    // oversized counts a message too long to buffer, once, however many pieces it came in.
    // malformed is compared as yes or no. A request cut off at the end counts nowhere, since its
    // rest could still arrive.
    struct Case {
        const char* what;
        std::string bytes;
        std::vector<uint32_t> services;
        unsigned long passedOver, oversized;
        bool malformed;
    } cases[] = {
        {"one request", control::getLogInfo(), {3}, 0, 0, false},
        {"two in a row",
         control::getLogInfo() + control::setAllLogLevel(6),
         {3, 0xF08},
         0,
         0,
         false},
        {"serial headers",
         "DLS\x01" + control::getLogInfo() + "DLS\x01" + control::request(0x13),
         {3, 0x13},
         0,
         0,
         false},
        {"junk before", std::string(6, '\x02') + control::request(0x13), {0x13}, 0, 0, true},
        {"a log message between",
         control::request(4) + logMessage(30) + control::request(0x13),
         {4, 0x13},
         1,
         0,
         false},
        {"a message without extended header",
         noExtendedHeader + control::request(4),
         {4},
         0,
         0,
         true},
        {"oversized, skipped unread", oversized + control::request(0x13), {0x13}, 0, 1, false},
        {"an answer is no request",
         control::request(3, "", false, 0x26) + control::request(4),
         {4},
         1,
         0,
         false},
        {"no service id", noServiceId + control::request(4), {4}, 0, 0, true},
        {"big-endian service id", control::request(0x13, "", true), {0x13}, 0, 0, false},
        {"the verbose bit set", control::request(0x13, "", false, 0x17), {0x13}, 0, 0, false},
        {"cut short at the end",
         control::request(4) + control::request(0x13).substr(0, 10),
         {4},
         0,
         0,
         false},
    };
    for (const Case& c : cases) {
        // Pieces of 1 break up each header field; 2048 passes the short inputs whole but still
        // spreads the oversized request of more than 5000 bytes over several calls.
        for (size_t piece : {size_t{1}, size_t{3}, size_t{7}, size_t{2048}}) {
            SCOPED_TRACE(std::string(c.what) + ", pieces of " + std::to_string(piece));
            const Fed fed = feedInPieces(c.bytes, piece);
            EXPECT_EQ(fed.services, c.services);
            EXPECT_EQ(fed.counts.passedOver, c.passedOver);
            EXPECT_EQ(fed.counts.oversized, c.oversized);
            EXPECT_EQ(fed.counts.malformed != 0, c.malformed);
            EXPECT_LE(fed.mostBuffered, dltcontrol::kMaxRequestLength);
        }
    }
}

TEST(DltControlRequestReader, HoldsABoundedBufferWhateverItIsFed) {
    // The fixed seed gives the same bytes on each run, so a failure can be repeated. Which
    // requests are recognised is not checked, since random bytes may swallow the ones after them;
    // the bound is what counts.
    std::mt19937 random(24);
    std::string bytes;
    // Random bytes, messages announcing up to 64 KiB, and requests, mixed.
    for (int i = 0; i < 2000; ++i) {
        switch (random() % 3) {
            case 0:
                for (int k = 0; k < 50; ++k)
                    bytes.push_back(static_cast<char>(random()));
                break;
            case 1: {
                std::string header = "\x35\x00\xff\xff";
                header[2] = static_cast<char>(random());
                bytes += header;
                break;
            }
            default:
                bytes += control::request(0x13);
        }
    }
    for (size_t piece : {size_t{1}, size_t{100}, size_t{2048}, size_t{65536}}) {
        SCOPED_TRACE(piece);
        const Fed fed = feedInPieces(bytes, piece);
        EXPECT_LE(fed.mostBuffered, dltcontrol::kMaxRequestLength);
    }
}

// --- answers and levels ------------------------------------------------------------------------

dlt::Message messageOf(const dltcontrol::Piece& piece) {
    // A piece begins after the first four bytes of the message, so they are put in front here to
    // let the parser read it: 0x15, a counter of 0 and the big-endian total length. A piece of 20
    // bytes gets the length 24, as 00 18.
    std::string bytes(4, '\0');
    bytes[0] = 0x15;
    const size_t length = piece.size() + 4;
    bytes[2] = static_cast<char>(length >> 8);
    bytes[3] = static_cast<char>(length);
    bytes.append(reinterpret_cast<const char*>(piece.data()), piece.size());
    dlt::Message m;
    EXPECT_TRUE(
        dlt::parseMessage(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), m));
    return m;
}

class DltControlAnswers : public CoreFixture {
protected:
    void SetUp() override {
        CoreFixture::SetUp();
        state::setIdentity(kEcu, kApplication);
        // Control levels belong to the process, not to a context object, so each test starts by
        // dropping what may be left and setting the description that log info answers repeat.
        ControlLevels::reset(kDescription);
    }
    void TearDown() override {
        // Undone in reverse: control levels and the replaced limiter clock go first, then the base
        // fixture takes down what it set up.
        ControlLevels::reset("");
        testclocks::setLimiterClock(nullptr);
        CoreFixture::TearDown();
    }

    // Feeds the bytes as one viewer's and returns the answers.
    static std::vector<control::Answer> ask(const std::string& bytes) {
        std::vector<control::Answer> out;
        dltcontrol::RequestReader reader;
        // One request may yield several pieces, and they are collected in the order given. Each is
        // checked as a message of its own: our ECU id, one argument, and a length that matches its
        // size. "viewer 7" is the name that the logged reports carry.
        reader.feed(bytes.data(), bytes.size(), [&](const dltcontrol::Request& r) {
            for (const auto& piece : dltcontrol::answer(r, "viewer 7")) {
                const dlt::Message m = messageOf(piece);
                EXPECT_EQ(m.ecu, kEcu);
                EXPECT_EQ(m.noar, 1);
                EXPECT_EQ(m.size, piece.size() + 4);
                out.push_back(control::answerOf(m));
                EXPECT_TRUE(out.back().valid);
            }
        });
        return out;
    }
    static control::Answer askOne(const std::string& bytes) {
        const auto answers = ask(bytes);
        EXPECT_EQ(answers.size(), 1U);
        // The check above does not stop the test, so an empty list yields a default Answer instead
        // of an access to a missing element.
        return answers.empty() ? control::Answer() : answers[0];
    }

    static std::string idOf(ContextStandard& c) { return c.getAnchor()->m_Id; }

    // What the five level queries say, as "FEWDV" with '-' for an off level.
    static std::string levels(ContextStandard& c) {
        // Asks for each level separately, so a mask with gaps is visible: d03 reads as "--WD-",
        // with fatal and error off although the less severe warn and debug are on.
        std::string s;
        s += c.isFatal() ? 'F' : '-';
        s += c.isError() ? 'E' : '-';
        s += c.isWarn() ? 'W' : '-';
        s += c.isDebug() ? 'D' : '-';
        s += c.isVerbose() ? 'V' : '-';
        return s;
    }

    static std::vector<control::LoggedContext> listed(const control::Answer& a,
                                                      const std::set<std::string>& ids) {
        std::vector<control::LoggedContext> out;
        // The answer may list other contexts of the process too, so the tests pick out their own
        // by id before counting.
        for (const auto& c : control::logInfoOf(a).contexts)
            if (ids.count(c.id))
                out.push_back(c);
        return out;
    }
};

TEST_F(DltControlAnswers, SetLogLevelReachesTheContextsItNames) {
    struct Case {
        const char* what;
        std::string apid;  // "*" stands for our id with a '*' cut after two characters
        int ctid;          // 0 the first context, 1 the second, 2 the first by a wildcard on
                           // its first three characters, 3 all, 4 an id nobody has
        int level;
        uint8_t status;
        const char* first;
        const char* second;
    } cases[] = {
        {"raise one context to verbose", kApplication, 0, 6, control::kOk, "FEWDV", "FEWD-"},
        {"lower one context to fatal", kApplication, 0, 1, control::kOk, "F----", "FEWD-"},
        {"off", kApplication, 1, 0, control::kOk, "FEWD-", "-----"},
        {"info reads as warn", kApplication, 0, 4, control::kOk, "FEW--", "FEWD-"},
        {"any application", "", 1, 6, control::kOk, "FEWD-", "FEWDV"},
        {"our application by wildcard", "*", 3, 6, control::kOk, "FEWDV", "FEWDV"},
        {"the context by wildcard", kApplication, 2, 2, control::kOk, "FE---", "FEWD-"},
        {"another application", "ZZZZ", 0, 6, control::kError, "FEWD-", "FEWD-"},
        {"another application by wildcard", "ZZ*", 0, 6, control::kError, "FEWD-", "FEWD-"},
        {"an unknown context", kApplication, 4, 6, control::kError, "FEWD-", "FEWD-"},
        {"level 7", kApplication, 0, 7, control::kError, "FEWD-", "FEWD-"},
        {"level -2", kApplication, 0, -2, control::kError, "FEWD-", "FEWD-"},
        {"default on a context without control level", kApplication, 0, -1, control::kOk, "FEWD-",
         "FEWD-"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // New contexts for each case, both starting at "FEWD-" from the mask 0xD0F, so the
        // expected strings show what this one request changed.
        ContextStandard first(uniqueName("set").c_str(), 0xD0F, nullptr);
        ContextStandard second(uniqueName("set").c_str(), 0xD0F, nullptr);
        // Indexed by ctid; the empty entry stands for all contexts. The wildcard row expects the
        // second context unchanged, which requires the two generated ids to differ within their
        // first three characters.
        const std::string ctids[] = {idOf(first), idOf(second), idOf(first).substr(0, 3) + "*", "",
                                     "zzzz"};
        // "*" becomes "CT*", two characters of our id and the wildcard.
        const std::string apid =
            std::string(c.apid) == "*" ? std::string(kApplication).substr(0, 2) + "*" : c.apid;
        const control::Answer a = askOne(control::setLogLevel(apid, ctids[c.ctid], c.level));
        EXPECT_EQ(a.serviceId, control::kSetLogLevel);
        EXPECT_EQ(a.status, c.status);
        // A level turns on itself and the more severe ones: 1 gives "F----", 2 "FE---", 6 "FEWDV".
        // 4 gives "FEW--" because the five queries have none for info. Outside -1 to 6 the request
        // is refused and nothing changes; -1 is accepted even when there is no control level to
        // drop.
        EXPECT_EQ(levels(first), c.first);
        EXPECT_EQ(levels(second), c.second);
        // Clears the levels for the next case and shows that a reset alone returns both contexts
        // to their own masks.
        ControlLevels::reset(kDescription);
        EXPECT_EQ(levels(first), "FEWD-");
        EXPECT_EQ(levels(second), "FEWD-");
    }
}

TEST_F(DltControlAnswers, EveryServiceAnswersInTheLayoutOfTheStandard) {
    const std::string versionText = [] {
        for (unsigned int i = 0; i < qel::base::version::Tag::getCount(); ++i)
            if (qel::base::version::Tag::get(i).m_Name == "qel_logging")
                return qel::base::version::Tag::describe(qel::base::version::Tag::get(i));
        return std::string();
    }();
    // Without a qel_logging tag the text would be empty; stopping here keeps the version row from
    // being compared with nothing.
    ASSERT_FALSE(versionText.empty());
    std::string version;
    control::le32(version, static_cast<uint32_t>(versionText.size()));
    version += versionText;
    // Put together in two steps because C is a hex digit: in "\x07CTL" the escape would run on
    // into the C.
    std::string short9(1, '\x07');
    short9 += "CTL";
    struct Case {
        const char* what;
        std::string request;
        uint32_t service;
        uint8_t status;
        // The bytes after service id and status. A refused request ends with the status, while "no
        // matching context" still carries "remo" and two zero bytes. The software version has a
        // little-endian length before its text.
        std::string rest;
    } cases[] = {
        {"get default log level", control::request(control::kGetDefaultLogLevel),
         control::kGetDefaultLogLevel, control::kOk, "\x05"},
        {"get software version", control::request(control::kGetSoftwareVersion),
         control::kGetSoftwareVersion, control::kOk, version},
        {"get log info of another application", control::getLogInfo(7, "ZZZZ"),
         control::kGetLogInfo, control::kNoMatchingContext, std::string("remo\0\0", 6)},
        {"get log info of an unknown context", control::getLogInfo(7, kApplication, "zzzz"),
         control::kGetLogInfo, control::kNoMatchingContext, std::string("remo\0\0", 6)},
        {"get log info with options 2", control::getLogInfo(2), control::kGetLogInfo,
         control::kError, ""},
        {"get log info with options 8", control::getLogInfo(8), control::kGetLogInfo,
         control::kError, ""},
        {"get log info cut short", control::request(control::kGetLogInfo, short9),
         control::kGetLogInfo, control::kError, ""},
        {"set log level cut short", control::request(control::kSetLogLevel, "CTLA"),
         control::kSetLogLevel, control::kError, ""},
        {"set all log level without level", control::request(control::kSetAllLogLevel),
         control::kSetAllLogLevel, control::kError, ""},
        {"set default log level 7", control::setDefaultLogLevel(7), control::kSetDefaultLogLevel,
         control::kError, ""},
        {"set default log level -1", control::setDefaultLogLevel(-1), control::kSetDefaultLogLevel,
         control::kError, ""},
        {"set trace status", control::request(control::kSetTraceStatus, "CTLAxxxx\x01remo"),
         control::kSetTraceStatus, control::kNotSupported, ""},
        {"store configuration", control::request(0x05), 0x05, control::kNotSupported, ""},
        {"get local time", control::request(0x0C), 0x0C, control::kNotSupported, ""},
        {"set default trace status", control::request(0x12, "\x01remo"), 0x12,
         control::kNotSupported, ""},
        {"a user service", control::request(0xF01), 0xF01, control::kNotSupported, ""},
        {"an injection", control::request(0xFFF, "data"), 0xFFF, control::kNotSupported, ""},
        {"a big-endian unknown id", control::request(0x1234, "", true), 0x1234,
         control::kNotSupported, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const control::Answer a = askOne(c.request);
        // Unsupported services are answered too, under the id that was asked for. For the
        // big-endian request this shows that the id was read in the sender's byte order.
        EXPECT_EQ(a.serviceId, c.service);
        EXPECT_EQ(a.status, c.status);
        EXPECT_EQ(a.rest, c.rest);
    }
}

TEST_F(DltControlAnswers, GetLogInfoListsEveryContextWithItsNameAndLevel) {
    // A mask is reported as its least severe enabled level: 0xD08 has fatal alone and gives 1,
    // 0xD1F reaches verbose and gives 6, 0xD00 has no level on and gives 0.
    ContextStandard quiet(uniqueName("info::Quiet").c_str(), 0xD08, nullptr);
    ContextStandard loud(uniqueName("info::Loud").c_str(), 0xD1F, nullptr);
    ContextStandard none(uniqueName("info::None").c_str(), 0xD00, nullptr);
    const std::set<std::string> ours{idOf(quiet), idOf(loud), idOf(none)};
    // Options: 3 ids only, 4 with level, 5 with trace status, 6 both, 7 with descriptions too.
    for (int options = 3; options <= 7; ++options) {
        SCOPED_TRACE(options);
        const control::Answer a = askOne(control::getLogInfo(options));
        EXPECT_EQ(a.serviceId, control::kGetLogInfo);
        ASSERT_EQ(a.status, options);
        const control::LogInfo info = control::logInfoOf(a);
        ASSERT_TRUE(info.complete);
        EXPECT_EQ(info.application, kApplication);
        const auto mine = listed(a, ours);
        ASSERT_EQ(mine.size(), 3U);
        for (const auto& c : mine) {
            ContextStandard* context = c.id == idOf(quiet)  ? &quiet
                                       : c.id == idOf(loud) ? &loud
                                                            : &none;
            const int level = context == &quiet ? 1 : context == &loud ? 6 : 0;
            // -100 is what the parsed context holds when the answer has no such field. Options 4
            // brings the level alone, 5 the trace status alone, 6 and 7 bring both.
            EXPECT_EQ(c.level, options == 4 || options >= 6 ? level : -100);
            EXPECT_EQ(c.traceStatus, options >= 5 ? 0 : -100);
            EXPECT_EQ(c.description, options == 7 ? context->getAnchor()->m_Name : "");
        }
        EXPECT_EQ(info.applicationDescription, options == 7 ? kDescription : "");
    }
    // One context by its id.
    const control::Answer one = askOne(control::getLogInfo(7, kApplication, idOf(loud)));
    const control::LogInfo info = control::logInfoOf(one);
    ASSERT_TRUE(info.complete);
    ASSERT_EQ(info.contexts.size(), 1U);
    EXPECT_EQ(info.contexts[0].description, loud.getAnchor()->m_Name);
    // A level set by control, INFO among them, is reported as set.
    askOne(control::setLogLevel(kApplication, idOf(quiet), 4));
    // Read through log info because levels() could not tell 4 from 3: both show as "FEW--".
    const auto after = listed(askOne(control::getLogInfo(6)), {idOf(quiet)});
    ASSERT_EQ(after.size(), 1U);
    EXPECT_EQ(after[0].level, 4);
}

TEST_F(DltControlAnswers, AListTooLongForOneMessageGoesOnInFurtherWholeAnswers) {
    std::vector<std::unique_ptr<ContextStandard>> many;
    std::set<std::string> ids;
    for (int i = 0; i < 200; ++i) {
        // 200 names of over 1000 characters make more than 200000 bytes, while one message holds
        // at most 65535, so the list cannot fit into a single answer.
        const std::string name = uniqueName("many") + "::" + std::string(1000, 'n');
        many.push_back(std::make_unique<ContextStandard>(name.c_str(), 0xD0F, nullptr));
        ids.insert(idOf(*many.back()));
    }
    const auto answers = ask(control::getLogInfo(7));
    ASSERT_GE(answers.size(), 3U);
    // A multiset, so that a context listed twice at the border between two answers raises the
    // count. Comparing the sets afterwards finds one left out.
    std::multiset<std::string> seen;
    for (const auto& a : answers) {
        const control::LogInfo info = control::logInfoOf(a);
        EXPECT_TRUE(info.complete);
        // Each answer repeats the application with its description, so it can be read without the
        // others.
        EXPECT_EQ(info.applicationDescription, kDescription);
        for (const auto& c : info.contexts)
            if (ids.count(c.id))
                seen.insert(c.id);
    }
    EXPECT_EQ(seen.size(), ids.size());
    EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()), ids);
}

TEST_F(DltControlAnswers, AControlLevelTakesEffectOnTheNextRecordAndIsLoggedAtWarn) {
    // Static so that the lambda below can read it without a capture. The value survives the test,
    // and the step of 10000 moves a repeated run in the same process past the times used before.
    static std::atomic<uint64_t> now{1000000};
    testclocks::setLimiterClock([] { return now.load(); });
    now += 10000;
    ContextStandard context(uniqueName("next").c_str(), 0xD0F, nullptr);
    context.verbose("verbose before");
    ASSERT_EQ(control::kOk, askOne(control::setLogLevel("", idOf(context), 6)).status);
    context.verbose("verbose after");
    ASSERT_EQ(control::kOk, askOne(control::setLogLevel("", idOf(context), 2)).status);
    context.warn("warn while error");
    context.error("error while error");
    auto texts = recorder->texts();
    EXPECT_EQ(std::count(texts.begin(), texts.end(), "verbose before"), 0);
    EXPECT_EQ(std::count(texts.begin(), texts.end(), "verbose after"), 1);
    EXPECT_EQ(std::count(texts.begin(), texts.end(), "warn while error"), 0);
    EXPECT_EQ(std::count(texts.begin(), texts.end(), "error while error"), 1);

    // The first change is logged; the second, within the second, is held back and counted in
    // the note of the next one that passes.
    const std::string first = "Control by viewer 7: level 6 (verbose) for 1 context(s) of " +
                              std::string(kApplication) + ": " + idOf(context) + " '" +
                              context.getAnchor()->m_Name + "'";
    std::vector<RecordingMessageLogger::Call> warnings;
    // rfind with position 0 matches at the start of the text alone, which makes it a test for the
    // prefix.
    for (const auto& call : recorder->callsOf(RecordingMessageLogger::TEXT))
        if (call.text.rfind("Control by", 0) == 0)
            warnings.push_back(call);
    ASSERT_EQ(warnings.size(), 1U);
    EXPECT_EQ(warnings[0].text, first);
    EXPECT_EQ(warnings[0].level, 3);
    // Completes the limiter's interval of 1000, so the next change passes again.
    now += 1000;
    askOne(control::setDefaultLogLevel(6));
    warnings.clear();
    for (const auto& call : recorder->callsOf(RecordingMessageLogger::TEXT))
        if (call.text.rfind("Control by", 0) == 0)
            warnings.push_back(call);
    // Two reports for three changes: the one to level 2 came while the clock stood still and was
    // held back. Its trace is the limiter's note on the second report.
    ASSERT_EQ(warnings.size(), 2U);
    EXPECT_EQ(warnings[1].text.rfind("Control by viewer 7: default level 6 (verbose)", 0), 0U);
    EXPECT_NE(warnings[1].note.find("LimitByTime(1000)"), std::string::npos) << warnings[1].note;
}

TEST_F(DltControlAnswers, AControlLevelOutlastsResolutionsAndAnnouncements) {
    const std::string name = uniqueName("kept");
    ContextStandard context(name.c_str(), 0xD0F, nullptr);
    ASSERT_EQ(control::kOk, askOne(control::setLogLevel("", idOf(context), 6)).status);
    EXPECT_EQ(levels(context), "FEWDV");
    // A definition that matches the context makes it resolve again.
    ASSERT_TRUE(Context::loadDefinitions(name + " = d03\n"));
    EXPECT_EQ(levels(context), "FEWDV");
    // A second context of the same name, and a re-announcement five minutes later.
    ContextStandard twin(name.c_str(), 0xD0F, nullptr);
    EXPECT_EQ(levels(twin), "FEWDV");
    // Five minutes are 300000 ms, so this is one past them and the next record announces its
    // context again. Clearing the recorder leaves that announcement as the only one to find.
    s_Now += 300001;
    recorder->clear();
    context.verbose("after five minutes");
    const auto announcements = recorder->callsOf(RecordingMessageLogger::CONTEXT);
    ASSERT_EQ(announcements.size(), 1U);
    // All five level bits are set, so the announcement carries the levels in effect under control
    // and not the d03 of the definition.
    EXPECT_EQ(announcements[0].value & 0x1F, 0x1FU);
    EXPECT_EQ(levels(context), "FEWDV");
    // The level -1 gives back what the definition says now, to both.
    ASSERT_EQ(control::kOk, askOne(control::setLogLevel("", idOf(context), -1)).status);
    // The request named one context, yet both change, because contexts of the same name share the
    // control level. They land on the new d03, not on the 0xD0F they were made with.
    EXPECT_EQ(levels(context), "--WD-");
    EXPECT_EQ(levels(twin), "--WD-");
    Context::loadDefinitions("");
}

TEST_F(DltControlAnswers, TheDefaultLevelReachesOnlyContextsWithoutALevelOfTheirOwn) {
    const std::string definedName = uniqueName("default::Defined");
    ASSERT_TRUE(Context::loadDefinitions(definedName + " = d0f\n"));
    ContextStandard plain(uniqueName("default::Plain").c_str(), 0xD0F, nullptr);
    ContextStandard defined(definedName.c_str(), 0xD0F, nullptr);
    ContextStandard controlled(uniqueName("default::Controlled").c_str(), 0xD0F, nullptr);
    ASSERT_EQ(control::kOk, askOne(control::setLogLevel("", idOf(controlled), 1)).status);
    // The order of precedence: a level set for the context by control comes first, then a
    // definition that matches it, then this default. The mask given to the constructor ranks last,
    // so plain follows the default although it was made with 0xD0F.
    ASSERT_EQ(control::kOk, askOne(control::setDefaultLogLevel(6)).status);
    EXPECT_EQ(levels(plain), "FEWDV");
    EXPECT_EQ(levels(defined), "FEWD-");
    EXPECT_EQ(levels(controlled), "F----");
    const control::Answer level = askOne(control::request(control::kGetDefaultLogLevel));
    EXPECT_EQ(level.rest, "\x06");
    // A context made later follows the default; one whose own level is dropped too.
    ContextStandard later(uniqueName("default::Later").c_str(), 0xD0F, nullptr);
    EXPECT_EQ(levels(later), "FEWDV");
    ASSERT_EQ(control::kOk, askOne(control::setLogLevel("", idOf(controlled), -1)).status);
    EXPECT_EQ(levels(controlled), "FEWDV");
    // Level 0 as default silences plain altogether, while the context with a definition stays
    // untouched.
    ASSERT_EQ(control::kOk, askOne(control::setDefaultLogLevel(0)).status);
    EXPECT_EQ(levels(plain), "-----");
    EXPECT_EQ(levels(defined), "FEWD-");
    // Forgetting control gives every context its own levels back.
    ControlLevels::reset(kDescription);
    EXPECT_EQ(levels(plain), "FEWD-");
    EXPECT_EQ(levels(later), "FEWD-");
    EXPECT_EQ(levels(controlled), "FEWD-");
    // The default is forgotten as well: 5 is reported again, which corresponds to "FEWD-".
    EXPECT_EQ(askOne(control::request(control::kGetDefaultLogLevel)).rest, "\x05");
    // Definitions are process-wide, so the one loaded here is taken away before other tests
    // resolve their contexts.
    Context::loadDefinitions("");
}

TEST_F(DltControlAnswers, TheContextThatReportsChangesKeepsItsLevels) {
    dltcontrol::Control server;
    ContextStandard other(uniqueName("reports").c_str(), 0xD0F, nullptr);
    std::vector<control::Answer> answers;
    const std::string off = control::setAllLogLevel(0);
    // Goes through Control and not through a bare reader as in ask: the number 1 names the viewer
    // whose bytes these are and comes back as "viewer 1" in the report. Answers arrive through the
    // callback.
    server.receive(1, off.data(), off.size(), [&](const dltcontrol::Piece& piece) {
        answers.push_back(control::answerOf(messageOf(piece)));
    });
    ASSERT_EQ(answers.size(), 1U);
    EXPECT_EQ(answers[0].status, control::kOk);
    EXPECT_EQ(levels(other), "-----");
    // Level 0 was applied to all contexts, and the report of that change must still come out, so
    // the context that writes it has to be exempt.
    bool reported = false;
    for (const auto& text : recorder->texts())
        reported = reported || text.rfind("Control by viewer 1: level 0 (off)", 0) == 0;
    EXPECT_TRUE(reported);
}

TEST_F(DltControlAnswers, ControlIsOffUnlessSocketControlIsOn) {
    const struct {
        const char* setting;  // null: no setting
        bool on;
        bool warned;
    } cases[] = {
        {nullptr, false, false}, {"off", false, false}, {"on", true, false}, {"ON", true, false},
        {" on ", true, false},   {"yes", false, true},  {"1", false, true},  {"", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.setting ? c.setting : "(none)");
        auto configuration = boost::make_shared<qel::base::config::ConfigurationImpl>();
        // A null setting leaves the key out, which is accepted silently; "" writes the key with
        // nothing behind it, which counts as a wrong value and warns. "on" is accepted in capitals
        // and with blanks around it.
        configuration->loadString(c.setting
                                      ? std::string("[main]\nsocket_control=") + c.setting + "\n"
                                      : std::string("[main]\n"));
        qel::base::config::Configuration::setPointer(configuration);
        recorder->clear();
        EXPECT_EQ(dltcontrol::enabledByConfiguration(), c.on);
        // Removed right after the query, so that neither the next case nor a later test sees this
        // configuration.
        qel::base::config::Configuration::removePointer(configuration);
        bool warned = false;
        // Level 3 is warn. The text has to begin with the key and say that control stays off, so
        // other warnings do not count.
        for (const auto& call : recorder->callsOf(RecordingMessageLogger::TEXT))
            warned = warned || (call.level == 3 && call.text.find("socket_control=") == 0 &&
                                call.text.find("control stays off") != std::string::npos);
        EXPECT_EQ(warned, c.warned);
    }
}

}  // namespace
