/*
 * Follows log contexts from their naming to the records they deliver. The first tests call the
 * severity table and the naming helpers directly; the others create contexts under unique names,
 * log through them and read back what the recording message logger received. Those tests steer
 * shared state: the output mask, the installed message logger and the clock s_Now, which decides
 * when a context is announced again. Creating a context can itself produce calls, so tests that
 * count everything clear the recorder after construction.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include <boost/format.hpp>

#include <qel/base/config/Section.h>
#include <qel/base/log/Context.h>
#include <qel/base/log/ContextContainer.h>
#include <qel/base/log/Limiters.h>
#include "strings/Lookup2.h"

#include "log/ContextNaming.h"
#include "support/CoreFixture.h"

namespace {
template <typename T>
struct Box {};
namespace {
// Lies in two nested anonymous namespaces, so its demangled name holds the parenthesised part
// twice, and both must vanish to leave "Hidden".
struct Hidden {};
}  // namespace
}  // namespace

using namespace qel::base::log;
using qel::test::CoreFixture;
using qel::test::RecordingMessageLogger;

class ContextRecords : public CoreFixture {};

TEST(ContextLevels, SeverityTableMapsOnlySingleBitsToTheirOwnSeverity) {
    // Zero, combined bits such as 0x03 and the lone bit 0x20 all fall back to 5, the same severity
    // as DEBUG.
    const struct {
        unsigned int level;
        int severity;
    } cases[] = {{0, 5},    {IContext::DEBUG, 5},   {IContext::WARN, 3},
                 {0x03, 5}, {IContext::ERROR, 2},   {IContext::FATAL, 1},
                 {0x0C, 5}, {IContext::VERBOSE, 6}, {0x11, 5},
                 {0x20, 5}, {0xFFFFFFFF, 5}};
    for (const auto& c : cases) {
        EXPECT_EQ(IContext::severityOf(c.level), c.severity) << std::hex << c.level;
    }
    EXPECT_STREQ(IContext::severityName(-1), "NONE");
    EXPECT_STREQ(IContext::severityName(4), "INFO");
    // Outside the table the name is "?", while -1 still belongs to it as "NONE".
    EXPECT_STREQ(IContext::severityName(7), "?");
}

TEST(ContextNaming, SimplifiesTemplatesAndParenthesisedParts) {
    // Nested template arguments collapse into a single "<>", and a parenthesised part goes
    // together with the "::" behind it. Unbalanced input is handled too: a lone "(" is dropped but
    // its text kept, whereas an unclosed "<" cuts off everything after it.
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"a::B<c::D<e>, f>::G", "a::B<>::G"},
        {"a::(anonymous namespace)::B", "a::B"},
        {"f(int)", "f"},
        {"open(paren", "openparen"},
        {"a::B<c", "a::B<"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(naming::simplify(c.in), c.out) << c.in;
}

TEST(ContextNaming, PreparesDemangledTypeNames) {
    EXPECT_EQ(naming::prepareTypeName(typeid(Box<std::vector<int> >).name()), "Box<>");
    EXPECT_EQ(naming::prepareTypeName(typeid(Hidden).name()), "Hidden");
    // The pointer star is dropped, so int* and int end up with the same name.
    EXPECT_EQ(naming::prepareTypeName(typeid(int*).name()), "int");
}

TEST(ContextNaming, DemanglingFailureKeepsTheRawNameAndSaysSo) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(naming::prepareTypeName("not a mangled name"), "not a mangled name");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "abi::__cxa_demangle: mangled name is not valid [not a mangled name].\n");
}

TEST(ContextNaming, IdCharactersTakeTheLowestSixBitsFirst) {
    EXPECT_EQ(naming::contextId(0), "0000");
    EXPECT_EQ(naming::contextId(0x3F), "o000");
    // The shift binds tighter than the "|", giving 0xFC1. Its lowest six bits are 1 and give "1",
    // the next six are 0x3F and give "o", and the two remaining characters are "0".
    EXPECT_EQ(naming::contextId(0x3F << 6 | 1), "1o00");
    // Four characters of six bits cover 24 bits, so the top eight bits of the hash do not show in
    // the id.
    EXPECT_EQ(naming::contextId(0xFFFFFFFF), "oooo");
}

TEST_F(ContextRecords, TypeContextIsNamedWithSuffixAndResolvedOnFirstLevelTest) {
    // With eager resolution off the constructor leaves the context unresolved, which makes the
    // state before the first level test observable.
    state::setEagerResolution(false);
    ContextImplementation context(typeid(qel::base::config::Section), "X", 0xD0F);
    state::setEagerResolution(true);
    EXPECT_EQ(context.getAnchor()->m_Name, "qel::base::config::Section::X");
    // Until it is resolved the id is the first four characters of the name; afterwards it is
    // derived from the seeded hash of the whole name.
    EXPECT_EQ(context.getAnchor()->m_Id, "qel:");
    EXPECT_EQ(context.flags() & ContextImplementation::STATE_RESOLVED, 0U);
    EXPECT_TRUE(context.isEnabled(IContext::DEBUG));
    EXPECT_NE(context.flags() & ContextImplementation::STATE_RESOLVED, 0U);
    EXPECT_EQ(context.getAnchor()->m_Id, naming::contextId(qel::base::strings::hash(
                                             context.getAnchor()->m_Name, state::hashSeed())));
}

TEST_F(ContextRecords, ExtendedContextJoinsPrefixAndSuffix) {
    ContextExtended both(typeid(Hidden), "pre", 0xD0F, "suf");
    ContextExtended prefixOnly(typeid(Hidden), "pre", 0xD0F, nullptr);
    ContextExtended neither(typeid(Hidden), nullptr, 0xD0F, nullptr);
    EXPECT_EQ(both.getAnchor()->m_Name, "Hidden::pre::suf");
    EXPECT_EQ(prefixOnly.getAnchor()->m_Name, "Hidden::pre");
    // With neither prefix nor suffix the separator after the type name remains, unlike the case
    // with a prefix alone, which has no trailing "::".
    EXPECT_EQ(neither.getAnchor()->m_Name, "Hidden::");
}

TEST_F(ContextRecords, LevelFilterAndDeliveredSeverity) {
    ContextStandard context(uniqueName("levels").c_str(), 0x0F, nullptr);
    recorder->clear();
    // Two level bits at once pass the filter, and the record is delivered with severity 5, as the
    // table gives for combined levels.
    context.get()->log(static_cast<IContext::Level>(0x03), "both %d", 1);
    context.get()->log(IContext::VERBOSE, "verbose off");
    context.get()->log(IContext::ERROR, "error");
    context.verbose("helper verbose off");
    context.warn("warn %s", "helper");
    const auto texts = recorder->callsOf(RecordingMessageLogger::TEXT);
    ASSERT_EQ(texts.size(), 3U);
    EXPECT_EQ(texts[0].text, "both 1");
    EXPECT_EQ(texts[0].level, 5);
    EXPECT_EQ(texts[1].level, 2);
    EXPECT_EQ(texts[2].text, "warn helper");
    EXPECT_EQ(texts[2].level, 3);
    EXPECT_EQ(texts[2].tender.process_id(), static_cast<uint32_t>(getpid()));
    // The thread id is cut to 32 bits on both sides of the comparison, as pthread_self() may be
    // wider.
    EXPECT_EQ(texts[2].tender.thread_id(), static_cast<uint32_t>(pthread_self()));
    EXPECT_FALSE(texts[2].tender.has_fragment_count());
}

TEST_F(ContextRecords, EmptyTextProducesNothingAtAll) {
    ContextStandard context(uniqueName("empty").c_str(), 0xD0F, nullptr);
    recorder->clear();
    // Makes the test stricter: an empty text has to be dropped before the announcement check, or a
    // CONTEXT call would show up in the recorder.
    s_Now += 400000;  // an announcement would be due
    context.get()->log(IContext::DEBUG, "%s", "");
    context.debug("%s", "");
    EXPECT_TRUE(recorder->calls().empty());
}

TEST_F(ContextRecords, OverlongTextIsCutAndMarked) {
    ContextStandard context(uniqueName("long").c_str(), 0xD0F, nullptr);
    const std::string text(5000, 'x');
    context.debug("%s", text.c_str());
    const auto texts = recorder->texts();
    ASSERT_EQ(texts.size(), 1U);
    // The first 1023 characters are kept and the marker names the full length, 5000. The text of
    // exactly 1023 characters below passes unmarked, which fixes the boundary.
    EXPECT_EQ(texts[0], std::string(1023, 'x') + "...size error:5000");
    context.debug("%s", std::string(1023, 'y').c_str());
    EXPECT_EQ(recorder->texts().back(), std::string(1023, 'y'));
}

TEST_F(ContextRecords, StreamAndFormatFormsLogTheirText) {
    ContextStandard context(uniqueName("forms").c_str(), 0xD0F, nullptr);
    std::ostringstream text;
    text << "stream " << 42;
    context.debug(&text);
    // A null stream pointer is accepted and logs nothing.
    context.debug(static_cast<std::ostream*>(nullptr));
    context.warn(&std::cout);  // not a string stream: nothing
    context.error(boost::format("format %1%/%2%") % 1 % 2);
    const auto texts = recorder->callsOf(RecordingMessageLogger::TEXT);
    ASSERT_EQ(texts.size(), 2U);
    EXPECT_EQ(texts[0].text, "stream 42");
    EXPECT_EQ(texts[1].text, "format 1/2");
    EXPECT_EQ(texts[1].level, 2);
}

TEST_F(ContextRecords, RegistrationIsForwardedOncePerResolutionAndPerMessageLogger) {
    // The mask 0xD1F differs from the usual 0xD0F by the VERBOSE bit, which is why the
    // registration reports level 6.
    ContextStandard context(uniqueName("register").c_str(), 0xD1F, nullptr);
    for (int i = 0; i < 50; ++i)
        context.debug("record %d", i);
    auto registrations = recorder->callsOf(RecordingMessageLogger::REGISTER);
    ASSERT_EQ(registrations.size(), 1U);
    EXPECT_EQ(registrations[0].level, 6);  // VERBOSE is on
    EXPECT_EQ(registrations[0].value, 1U);
    EXPECT_EQ(recorder->callsOf(RecordingMessageLogger::CONTEXT).size(), 1U);

    // A new message logger learns the context from its next record, without a re-announcement.
    auto second = boost::make_shared<RecordingMessageLogger>();
    LogBag::setIMessageLogger(second);
    // Drops whatever the switch itself caused, so the counts below stem from the two records
    // alone.
    second->clear();
    context.debug("after switch");
    context.debug("after switch 2");
    EXPECT_EQ(second->callsOf(RecordingMessageLogger::REGISTER).size(), 1U);
    EXPECT_EQ(second->callsOf(RecordingMessageLogger::CONTEXT).size(), 0U);
    EXPECT_EQ(second->texts().size(), 2U);
}

TEST_F(ContextRecords, OutputMaskWithoutRegisterBitForwardsNoRegistration) {
    state::setOutputMask(0);
    ContextStandard context(uniqueName("noreg").c_str(), 0xD0F, nullptr);
    context.debug("x");
    EXPECT_TRUE(recorder->callsOf(RecordingMessageLogger::REGISTER).empty());
    // The mask of 0 holds back the registration but not the text, which is still delivered.
    EXPECT_EQ(recorder->texts().size(), 1U);
}

TEST_F(ContextRecords, ReannouncesAfterFiveMinutesAndRetriesRefusedAnnouncements) {
    const std::string name = uniqueName("announce");
    ContextStandard context(name.c_str(), 0xD0F, nullptr);
    ContextStandard twin(name.c_str(), 0xD0F, nullptr);  // same name: same id, same time
    EXPECT_EQ(context.getAnchor()->m_Id, twin.getAnchor()->m_Id);
    // Counts attempts: the recorder also notes announcements that it refuses.
    auto announcements = [&] { return recorder->callsOf(RecordingMessageLogger::CONTEXT).size(); };
    EXPECT_EQ(announcements(), 1U);  // at resolution of the first; the twin shares its time

    context.debug("a");
    twin.debug("b");
    s_Now += 300000;  // exactly five minutes: not yet
    context.debug("c");
    EXPECT_EQ(announcements(), 1U);
    // The interval must be exceeded, not just reached: 300000 gives no announcement, 300001 does.
    s_Now += 1;
    twin.debug("d");
    EXPECT_EQ(announcements(), 2U);
    context.debug("e");  // the twin's announcement counts for it too
    EXPECT_EQ(announcements(), 2U);

    recorder->acceptAnnouncements = false;
    s_Now += 400000;
    context.debug("f");
    context.debug("g");
    // A refusal does not move the time of the last announcement, so "f" and "g" both try and the
    // count goes from 2 to 4. Then "h" is accepted, making 5, and "i" has nothing left to
    // announce.
    EXPECT_EQ(announcements(), 4U);  // refused, so tried again on the next record
    recorder->acceptAnnouncements = true;
    context.debug("h");
    context.debug("i");
    EXPECT_EQ(announcements(), 5U);
    const auto last = recorder->callsOf(RecordingMessageLogger::CONTEXT).back();
    EXPECT_EQ(last.name, name);
    EXPECT_EQ(last.value, 0xD0FU);
    EXPECT_EQ(last.text, "");
}

TEST_F(ContextRecords, LimitedRecordThatIsSuppressedLeavesNoTrace) {
    ContextStandard context(uniqueName("limited").c_str(), 0xD0F, nullptr);
    LimitSame limiter;
    state::setOutputMask(0xD0F | IContext::MASK_ECHO);
    context.debug(&limiter, "same");
    recorder->clear();
    // An announcement is due from here on, yet the suppressed record must not trigger it, nor echo
    // or deliver anything.
    s_Now += 400000;
    testing::internal::CaptureStdout();
    context.debug(&limiter, "same");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_TRUE(recorder->calls().empty());
    context.debug(&limiter, "other");
    const auto texts = recorder->callsOf(RecordingMessageLogger::TEXT);
    ASSERT_EQ(texts.size(), 1U);
    // Three records reached the limiter and one was suppressed; the next record that passes
    // carries this as its note.
    EXPECT_EQ(texts[0].note, "LimitSame 1/3");
}

TEST_F(ContextRecords, EchoNeedsTheOutputMaskBit) {
    const std::string name = uniqueName("echo");
    ContextStandard context(name.c_str(), 0xD0F, nullptr);
    state::setOutputMask(0xD0F & ~IContext::MASK_ECHO);
    testing::internal::CaptureStdout();
    context.debug("quiet");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

    state::setOutputMask(0xD0F);
    state::setIdentity("ECU", "APP");
    LimitByCount limiter(1);
    testing::internal::CaptureStdout();
    context.warn("loud %d", 1);
    context.warn(&limiter, "limited");
    const std::string out = testing::internal::GetCapturedStdout();
    // The echo of a record with a limiter has a space before the line break, where the note would
    // follow; the plain record has none.
    EXPECT_EQ(out, "ECU::APP::" + name + "::WARN \"loud 1\"\n" + "ECU::APP::" + name +
                       "::WARN \"limited\" \n");
}

TEST_F(ContextRecords, CEntryPointsLogThroughTheirContainer) {
    const std::string name = uniqueName("c-entry");
    ContextContainer* container = qel_logging_create_context_name(name.c_str(), "C", 0xD0F);
    ASSERT_NE(container, nullptr);
    container->log(IContext::ERROR, "from C %d", 7);
    // Ends the use of the container, which must not be touched afterwards. Each successful create
    // call here is paired with one dispose().
    container->dispose();
    ContextContainer* typed = qel_logging_create_context_info(&typeid(Hidden), nullptr, 0xD0F);
    typed->log(IContext::WARN, "typed");
    typed->dispose();
    // Without type information no container is created, so callers have to check for null.
    EXPECT_EQ(qel_logging_create_context_info(nullptr, nullptr, 0), nullptr);
    const auto texts = recorder->callsOf(RecordingMessageLogger::TEXT);
    ASSERT_EQ(texts.size(), 2U);
    EXPECT_EQ(texts[0].name, name + "::C");
    EXPECT_EQ(texts[0].text, "from C 7");
    EXPECT_EQ(texts[1].name, "Hidden");
}

TEST_F(ContextRecords, ManyThreadsLogWithoutLoss) {
    constexpr int kThreads = 8;
    constexpr int kRecords = 2000;
    ContextStandard shared(uniqueName("shared").c_str(), 0xD0F, nullptr);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // Created inside the thread, so contexts are also set up and resolved while other
            // threads are logging.
            ContextStandard own(uniqueName("thread").c_str(), 0xD0F, nullptr);
            for (int i = 0; i < kRecords; ++i) {
                own.debug("own %d %d", t, i);
                shared.debug("shared %d %d", t, i);
                // Pushes the clock on four times per thread, 32 times in all, so announcements
                // fall due repeatedly in the middle of the concurrent logging.
                if (i % 500 == 0)
                    s_Now += 100000;
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    // Two records per pass, 8 threads and 2000 passes make 32000 texts, counted after all threads
    // have been joined.
    EXPECT_EQ(recorder->texts().size(), static_cast<size_t>(2 * kThreads * kRecords));
}

TEST_F(ContextRecords, TenderCarriesTheProcessIdInParentAndForkedChild) {
    ContextStandard context(uniqueName("fork").c_str(), 0xD0F, nullptr);
    // Logging before the fork matters: a process id remembered from this record would turn up
    // again in the child.
    context.debug("parent");
    EXPECT_EQ(recorder->callsOf(RecordingMessageLogger::TEXT).back().tender.process_id(),
              static_cast<uint32_t>(getpid()));
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t child = fork();
    if (child == 0) {
        context.debug("child");
        // The child reads its own copy of the recorder, which the parent cannot see, so the result
        // has to travel through the pipe.
        const uint32_t sent =
            recorder->callsOf(RecordingMessageLogger::TEXT).back().tender.process_id();
        const uint32_t own = static_cast<uint32_t>(getpid());
        const uint32_t both[2] = {sent, own};
        (void)!write(fds[1], both, sizeof both);
        // Leaves without running exit handlers or the rest of the test program, which belong to
        // the parent.
        _exit(0);
    }
    // Starts with two different values, so an array that was never filled cannot pass the equality
    // check.
    uint32_t both[2] = {0, 1};
    ASSERT_EQ(read(fds[0], both, sizeof both), static_cast<ssize_t>(sizeof both));
    int status = 0;
    waitpid(child, &status, 0);
    close(fds[0]);
    close(fds[1]);
    EXPECT_EQ(both[0], both[1]);
    EXPECT_EQ(both[1], static_cast<uint32_t>(child));
}
