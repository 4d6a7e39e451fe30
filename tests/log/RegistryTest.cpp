/*
 * Checks how log contexts resolve under a registry: which definition sets a context's mask, how
 * ids are shared or collide, what the dumps print, and what happens once a registry or a context
 * is gone. Contexts reach the registry through one process-wide slot. Several tests put a private
 * registry there for their duration, and those that change the shared one have to leave it usable
 * for later tests. What the contexts log is read back from the fixture's recorder, which some
 * tests clear after a first record so that only the later effects remain.
 */
#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include <boost/weak_ptr.hpp>

#include "log/ContextSetup.h"
#include "strings/Lookup2.h"

#include "log/ContextNaming.h"
#include "log/ProcessStateInternal.h"
#include "support/CoreFixture.h"

using namespace qel::base::log;
using qel::test::CoreFixture;
using qel::test::RecordingMessageLogger;

class Registry : public CoreFixture {};

namespace {

// Installs a private registry for one test and restores the shared one afterwards.
class PrivateRegistry {
public:
    // The slot is copied before the body overwrites it. The copy also keeps the previous registry
    // alive while it is out of the slot.
    PrivateRegistry() : m_Previous(GetLoggingImplementationSlot()) {
        m_Registry = boost::make_shared<GlobalContextLogging>();
        ContextImplementation::setLoggingImplementation(m_Registry);
    }
    ~PrivateRegistry() { ContextImplementation::setLoggingImplementation(m_Previous); }
    GlobalContextLogging& operator*() { return *m_Registry; }
    GlobalContextLogging* operator->() { return m_Registry.get(); }
    // Takes the registry out of the slot and then drops this object's own reference, so the
    // registry is destroyed here unless something else still holds it. Afterwards operator* and
    // operator-> have no object to return, and the destructor just sets the previous registry once
    // more.
    void release() {
        ContextImplementation::setLoggingImplementation(m_Previous);
        m_Registry.reset();
    }

private:
    boost::shared_ptr<IContextLogging> m_Previous;
    boost::shared_ptr<GlobalContextLogging> m_Registry;
};

}  // namespace

// The library's own static contexts (the WARN below, the collision report) resolve under the
// registry that exists when they are first used, so these tests use the shared registry.
IContextLogging& sharedRegistry() {
    // The reference does not keep the registry alive; it is good as long as the slot or another
    // owner holds the object.
    return *GetLoggingImplementationSlot();
}

TEST_F(Registry, ConfiguredDefinitionsApplyInOrderWithTheLastMatchWinning) {
    IContextLogging* registry = &sharedRegistry();
    // Whatever the call prints is kept out of the test output and is not checked.
    testing::internal::CaptureStdout();
    // Pattern and mask may be separated by a space or a tab. "a::b" matches the first two entries
    // and takes 8 from the later one. "a::" comes later still but does not count, because a
    // pattern has to match the whole name.
    applyContextDefinitions({"a.* 1", "a::b\t8", "a:: 4", "(unclosed 2", "broken"});
    testing::internal::GetCapturedStdout();
    ContextStandard ab("a::b", 0xD0F, nullptr);
    ContextStandard ac("a::c", 0xD0F, nullptr);
    ContextStandard other("b::a", 0xD0F, nullptr);
    // The flags word is compared in its low 16 bits, where the mask is.
    EXPECT_EQ(static_cast<ContextImplementation*>(ab.get().get())->flags() & 0xFFFF, 8U);
    EXPECT_EQ(static_cast<ContextImplementation*>(ab.get().get())->definedBy(), "a::b");
    EXPECT_EQ(static_cast<ContextImplementation*>(ac.get().get())->flags() & 0xFFFF, 1U);
    EXPECT_EQ(static_cast<ContextImplementation*>(ac.get().get())->definedBy(), "a.*");
    // "b::a" contains an "a" but does not start with it, so no pattern matches; the context keeps
    // its constructor mask and names no definition.
    EXPECT_EQ(static_cast<ContextImplementation*>(other.get().get())->flags() & 0xFFFF, 0xD0FU);
    EXPECT_EQ(static_cast<ContextImplementation*>(other.get().get())->definedBy(), "");

    const auto warnings = recorder->texts();
    ASSERT_FALSE(warnings.empty());
    EXPECT_EQ(warnings.front(), "Invalid 'Context' definition: broken");

    std::vector<std::pair<std::string, unsigned int> > definitions;
    registry->getDefinitions(definitions);
    // "(unclosed" is stored although it is no valid expression, and "broken" is not, since it has
    // no mask. loadDefinitions() differs here and refuses an invalid expression.
    ASSERT_EQ(definitions.size(), 4U);
    registry->setDefinition("a.*", 0x10);  // same pattern: replaced in place
    definitions.clear();
    registry->getDefinitions(definitions);
    ASSERT_EQ(definitions.size(), 4U);
    EXPECT_EQ(definitions[0], std::make_pair(std::string("a.*"), 0x10U));
    // The shared registry outlives this test, and its definitions would go on matching the
    // contexts of later tests.
    registry->clearDefinitions();
}

TEST_F(Registry, ReappliedDefinitionsReresolveAndReregisterMatchingContexts) {
    PrivateRegistry registry;
    ContextStandard context("defs::x", 0xD0F, nullptr);
    // Makes the context resolve and register under its constructor mask first. After the clear
    // below, a registration in the recorder can only be a repeated one.
    context.debug("one");
    recorder->clear();
    // Empty and blank lines are skipped without making the result false.
    EXPECT_TRUE(Context::loadDefinitions("defs::.* = 41f\n\n  \nother = 0x10\n"));
    EXPECT_FALSE(context.get() == nullptr);
    // The one bit that 0x41F adds to 0xD0F is 0x10, and with it the verbose record gets through.
    context.verbose("now enabled");
    EXPECT_EQ(recorder->texts(), std::vector<std::string>{"now enabled"});
    const auto registrations = recorder->callsOf(RecordingMessageLogger::REGISTER);
    ASSERT_EQ(registrations.size(), 1U);
    // The repeated registration carries the level that follows from the new mask.
    EXPECT_EQ(registrations[0].level, 6);

    std::vector<std::pair<std::string, unsigned int> > definitions;
    registry->getDefinitions(definitions);
    ASSERT_EQ(definitions.size(), 2U);
    EXPECT_EQ(definitions[1], std::make_pair(std::string("other"), 0x10U));

    std::ostringstream dump;
    EXPECT_TRUE(Context::dumpDefinitions(dump));
    // The dump uses the same PATTERN = MASK form that loadDefinitions() reads, with 0x added where
    // the input had none.
    EXPECT_EQ(dump.str(), "defs::.* = 0x41f\nother = 0x10\n");
}

// Lines that cannot be used are named at WARN and make the result false; the others apply.
TEST_F(Registry, UnusableDefinitionLinesAreNamedAndMakeTheLoadFail) {
    PrivateRegistry registry;
    ContextStandard context("defs::y", 0xD0F, nullptr);
    context.debug("one");
    recorder->clear();
    // Just the first line is usable. The third has neither pattern nor mask, the fifth has two
    // equal signs, and the last has a stray character after its hexadecimal digits. The warnings
    // number the lines from 1 and count the usable ones too.
    EXPECT_FALSE(Context::loadDefinitions(
        "defs::.* = 41f\nignored line\n = \nother = zz\nmore = 1f = 2\n(open = 1f\nlast = 0x1fq\n"));
    std::vector<std::pair<std::string, unsigned int> > definitions;
    registry->getDefinitions(definitions);
    ASSERT_EQ(definitions.size(), 1U);
    EXPECT_EQ(definitions[0], std::make_pair(std::string("defs::.*"), 0x41FU));
    std::vector<std::string> warnings;
    for (const auto& call : recorder->callsOf(RecordingMessageLogger::TEXT)) {
        // Texts logged at other levels are left out of the comparison.
        if (call.level == static_cast<int>(EMessageLogInfo::WARN))
            warnings.push_back(call.text);
    }
    EXPECT_EQ(warnings, (std::vector<std::string>{
                            "Definition line 2 'ignored line' is not PATTERN = MASK, ignored",
                            "Definition line 3 ' = ' is not PATTERN = MASK, ignored",
                            "Definition line 4 'other = zz' has no hexadecimal mask, ignored",
                            "Definition line 5 'more = 1f = 2' is not PATTERN = MASK, ignored",
                            "Definition line 6 '(open = 1f' has no valid regular expression, "
                            "ignored",
                            "Definition line 7 'last = 0x1fq' has no hexadecimal mask, ignored",
                        }));
}

TEST_F(Registry, DefinitionMaskIsAlwaysHexadecimal) {
    // Digits without a prefix are hexadecimal as well: "16" gives 22, not 16.
    EXPECT_EQ(parseDefinitionMask("16"), 0x16U);
    EXPECT_EQ(parseDefinitionMask("0x1F"), 0x1FU);
    EXPECT_EQ(parseDefinitionMask("d0f"), 0xD0FU);
    // Without a readable number the parser falls back to 0xD0F, whereas loadDefinitions() rejects
    // such a line.
    EXPECT_EQ(parseDefinitionMask("zz"), 0xD0FU);
    EXPECT_EQ(parseDefinitionMask(""), 0xD0FU);
}

TEST_F(Registry, SameNameSharesOneIdAndDumpsGroupInstances) {
    PrivateRegistry registry;
    ContextStandard first("dump::same", 0xD0F, nullptr);
    ContextStandard second("dump::same", 0xD0F, nullptr);
    ContextStandard alone("dump::alone", 0x0F, nullptr);
    EXPECT_EQ(first.getAnchor()->m_Id, second.getAnchor()->m_Id);

    std::ostringstream instances;
    EXPECT_TRUE(Context::dumpInstances(instances));
    // Rows come in name order, not in order of creation, so "dump::alone" is first although it was
    // made last. The two contexts of one name share a row with an instance count of 2, and the
    // empty quotes mean that no definition set the mask.
    EXPECT_EQ(instances.str(),
              "index\tinstances\tname\thash\tenable\tby\n"
              "1\t1\tdump::alone\t" +
                  alone.getAnchor()->m_Id +
                  "\t0xf\t\"\"\n"
                  "2\t2\tdump::same\t" +
                  first.getAnchor()->m_Id + "\t0xd0f\t\"\"\n");
    std::ostringstream ids;
    EXPECT_TRUE(Context::dumpContextIds(ids));
    EXPECT_EQ(ids.str(), "index\tname\thash\n1\tdump::alone\t" + alone.getAnchor()->m_Id +
                             "\n2\tdump::same\t" + first.getAnchor()->m_Id + "\n");
}

TEST_F(Registry, IdCollisionIsReportedAndBothNamesKeepTheId) {
    // Find two names whose ids collide (about 4096 tries are expected for 24 bits).
    const unsigned int seed = state::hashSeed();
    std::map<std::string, std::string> seen;
    std::string a, b;
    for (int i = 0; a.empty(); ++i) {
        const std::string name = "collide::" + std::to_string(i);
        const std::string id = naming::contextId(qel::base::strings::hash(name, seed));
        // The id is the key, so the insert fails for the second name with the same id and returns
        // the entry of the earlier one. Setting a then ends the loop.
        auto inserted = seen.insert(std::make_pair(id, name));
        if (!inserted.second) {
            a = inserted.first->second;
            b = name;
        }
    }
    IContextLogging* registry = &sharedRegistry();
    // The order matters: the name that comes first owns the id, and the second is the one
    // reported.
    ContextStandard first(a.c_str(), 0xD0F, nullptr);
    ContextStandard second(b.c_str(), 0xD0F, nullptr);
    EXPECT_EQ(first.getAnchor()->m_Id, second.getAnchor()->m_Id);
    std::string owner;
    EXPECT_TRUE(registry->findContextName(first.getAnchor()->m_Id, owner));
    EXPECT_EQ(owner, a);
    const std::string expected = "Context hash already exist. Try add '" + b + "', busy by '" + a +
                                 "'. Same hash value created '" + first.getAnchor()->m_Id + "'.";
    bool found = false;
    for (const auto& call : recorder->callsOf(RecordingMessageLogger::TEXT)) {
        if (call.text == expected) {
            found = true;
            EXPECT_EQ(call.level, 2);
            EXPECT_EQ(call.name, "qel::base::log::GlobalContextLogging::EXT");
        }
    }
    EXPECT_TRUE(found);
}

TEST_F(Registry, DestroyedRegistryDisablesItsContextsForGood) {
    PrivateRegistry registry;
    ContextStandard context("lifetime::x", 0xD0F, nullptr);
    context.debug("before");
    registry.release();
    // The slot holds the shared registry again by now, but a context that was resolved under the
    // destroyed one does not move over to it.
    EXPECT_FALSE(context.isActive());
    EXPECT_FALSE(context.isDebug());
    context.debug("after");
    EXPECT_EQ(recorder->texts(), std::vector<std::string>{"before"});
}

TEST_F(Registry, DestroyedContextLeavesTheRegistry) {
    PrivateRegistry registry;
    {
        ContextStandard context("gone::x", 0xD0F, nullptr);
        std::vector<ContextImplementation*> instances;
        registry->getInstances(instances);
        // A context is listed from its construction on, before it has logged anything.
        EXPECT_EQ(instances.size(), 1U);
    }
    std::vector<ContextImplementation*> instances;
    registry->getInstances(instances);
    EXPECT_TRUE(instances.empty());
    // A name the registry does not know has the announce time 0.
    EXPECT_EQ(registry->getAnnounceTime("none"), 0U);
}

TEST_F(Registry, RemovedRegistryDisablesItsContextsAndIsReleasedOnceNoRecordUsesIt) {
    // Keeps the shared registry alive while the slot holds another one, and is used to put it
    // back.
    boost::shared_ptr<IContextLogging> shared = GetLoggingImplementationSlot();
    // A weak pointer shows when the registry is destroyed without keeping it alive itself.
    boost::weak_ptr<IContextLogging> removed;
    {
        // The local reference ends with this scope, which leaves the slot as the owner.
        auto registry = boost::make_shared<GlobalContextLogging>();
        removed = registry;
        ContextImplementation::setLoggingImplementation(registry);
    }
    ContextStandard context("retired::x", 0xD0F, nullptr);
    context.debug("before");
    ContextImplementation::setLoggingImplementation(shared);  // the slot held the last reference
    // The context has logged under this registry and still exists, yet it holds no reference that
    // would keep the registry alive.
    EXPECT_TRUE(removed.expired());
    EXPECT_FALSE(context.isActive());
    context.debug("after");
    EXPECT_EQ(recorder->texts(), std::vector<std::string>{"before"});
}
