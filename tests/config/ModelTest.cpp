/*
 * Checks the configuration model from the inside out: single sections, whole configurations, the
 * process-wide chain behind the static Configuration calls, and the printed text form. Sections
 * and configurations are filled through set and add or by loading short texts, then read back
 * through lookups, log messages or print. The chain tests share process-wide state, so their
 * fixture detaches the external configurations it handed out and clears the main one after a test.
 * The text tests print a configuration, load the result into new ones and compare the flattened
 * contents.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <random>
#include <sstream>
#include <thread>

#include <boost/make_shared.hpp>

#include <qel/base/config/Configuration.h>
#include <qel/base/config/ConfigurationImpl.h>

#include "config/ConfigFixture.h"
#include "config/SectionImpl.h"

using namespace qel::base::config;
using qel::test::ConfigFixture;

using SectionModel = ConfigFixture;

TEST_F(SectionModel, SetOverwriteAndSetIfAbsentLogTheirOutcome) {
    SectionImpl s("sec");
    s.set("Level", "5", true);
    // With false as the last argument an existing key wins: "5" stays, and the refused "3" shows
    // up only in the log.
    s.set("level", "3", false);
    EXPECT_EQ(s.getValue("LEVEL")->getString(), "5");
    EXPECT_TRUE(loggedContaining(5, "Key 'level': not set with {\"3\"}"));

    s.add("level", "6");
    // Overwriting drops the whole list of entries, not just the first: {"5","6"} becomes {"4"}, so
    // the count falls from 2 to 1.
    s.set("LEVEL", "4", true);
    EXPECT_TRUE(loggedContaining(5, "Key 'LEVEL': overwrite {\"5\",\"6\"} with {\"4\"}"));
    EXPECT_EQ(s.getValue("level")->count(), 1u);
    EXPECT_EQ(s.getValue(0).first, "LEVEL");  // the key takes the case of the last set
    EXPECT_EQ(s.getValueCount(), 1);
    // An index outside 0 to count - 1 gives a pair with an empty name and a null pointer, unlike a
    // lookup by name, which gives the shared empty value.
    EXPECT_EQ(s.getValue(1).second, nullptr);
    EXPECT_EQ(s.getValue(-1).first, "");
}

TEST_F(SectionModel, MissingKeysGiveTheSharedEmptyValue) {
    SectionImpl s("sec");
    // This compares pointers, so a miss must return the one shared object and not merely some
    // value without entries.
    EXPECT_EQ(s.getValue("nope"), ValueImpl::empty());
    EXPECT_TRUE(s.isEmpty());
    const Section wrapped(boost::make_shared<SectionImpl>("w"));
    EXPECT_TRUE(wrapped.getValue("nope").isEmpty());
    EXPECT_EQ(wrapped.getValue("nope").count(), 0u);
    // Through the Section wrapper a missing key makes the typed getters fall back to the default
    // passed by the caller.
    EXPECT_EQ(wrapped.getInt("nope", 3), 3);
    EXPECT_EQ(wrapped.getString("nope", "d"), "d");
}

TEST_F(SectionModel, TypedGettersReadEntryZero) {
    auto impl = boost::make_shared<SectionImpl>("s");
    Section s(impl);
    s.set("n", "-12", true);
    // The second entry must not influence the getters below, which read "-12" and ignore "99".
    s.add("n", "99");
    s.set("b", "yes", true);
    s.set("f", "0.5", true);
    s.set("c", "1 2 3", true);
    EXPECT_EQ(s.getInt("N", 0), -12);
    EXPECT_EQ(s.getInt64("n", 0), -12);
    // Negative text wraps around in the unsigned getters: 2^32 - 12 = 4294967284 here and 2^64 -
    // 12 in the 64-bit one.
    EXPECT_EQ(s.getUInt("n", 0), 4294967284u);
    EXPECT_EQ(s.getUInt64("n", 0), 18446744073709551604ULL);
    EXPECT_TRUE(s.getBool("b", false));
    EXPECT_FLOAT_EQ(s.getFloat("f", 0), 0.5f);
    EXPECT_DOUBLE_EQ(s.getDouble("f", 0), 0.5);
    // Three numbers are enough for a colour; the fourth component is then 255.
    EXPECT_EQ(s.getColor("c", Color()), Color(1, 2, 3, 255));
    const Section::Values values = s.getValues();
    // Four keys, not five: the added "99" is a second entry of n. The returned map also ignores
    // case, so "N" finds it.
    ASSERT_EQ(values.size(), 4u);
    EXPECT_EQ(values.at("N")->count(), 2u);
}

TEST_F(SectionModel, DumpListsEveryKey) {
    SectionImpl s("sec");
    s.set("a", "1", true);
    s.add("a", "2");
    s.dump();
    EXPECT_TRUE(loggedContaining(5, "Section sec contains 1 values"));
    EXPECT_TRUE(loggedContaining(5, "sec.a = {\"1\",\"2\"}"));
}

using ConfigurationModel = ConfigFixture;

TEST_F(ConfigurationModel, SectionNamesIgnoreCaseAndKeepTheFirstSpelling) {
    // The second heading differs only in case, so it continues the first section. Unlike a key,
    // which takes the spelling of the last set, the section stays "Logger".
    config->loadString("[Logger]\na=1\n[logger]\nb=2\n");
    EXPECT_TRUE(config->hasSection("LOGGER"));
    EXPECT_EQ(config->getSection("LOGGER")->getName(), "Logger");
    EXPECT_EQ(value("logger", "a"), "1");
    EXPECT_EQ(value("LoGgEr", "b"), "2");
    EXPECT_EQ(config->getSection("none"), SectionImpl::empty());
    EXPECT_EQ(config->getSectionPtr("none"), SectionImpl::empty().get());
    EXPECT_EQ(config->getSection(5).second, nullptr);
    EXPECT_EQ(config->getSection(-1).first, "");
}

TEST_F(ConfigurationModel, AddSharesSectionsAndKeepsExistingOnes) {
    config->loadString("[a]\nx=1\n");
    auto other = IConfiguration::create();
    other->loadString("[A]\nx=2\ny=3\n[b]\nz=4\n");
    config->add(other);
    EXPECT_EQ(value("a", "x"), "1");
    // Merging works on whole sections, not on keys: since a exists already, neither x=2 nor the
    // new key y comes over from A.
    EXPECT_FALSE(config->getSection("a")->has("y"));
    EXPECT_EQ(config->getSection("b"), other->getSection("b"));  // the very same object
    other->getSection("b")->set("z", "5", true);
    EXPECT_EQ(value("b", "z"), "5");
}

TEST_F(ConfigurationModel, PrintedTextLoadsBackToTheSameConfiguration) {
    config->loadString("[main]\ninclude=/nonexistent.cfg\nk=v\n[list]\nx=a\nx+=b\n[Z]\nq=1\n");
    std::ostringstream all, noIncludes;
    config->print(all, false);
    config->print(noIncludes, true);
    // Sections come out sorted without regard to case, which puts Z after main; a plain byte order
    // would put it first. Further entries of a key are written with +=.
    EXPECT_EQ(all.str(), "[list]\nx=a\nx+=b\n[main]\ninclude=/nonexistent.cfg\nk=v\n[Z]\nq=1\n");
    EXPECT_EQ(noIncludes.str(), "[list]\nx=a\nx+=b\n[main]\nk=v\n[Z]\nq=1\n");

    // Printing the reloaded text must give the same text again, so order, spelling and the +=
    // entries all survive a load.
    auto again = IConfiguration::create();
    again->loadString(noIncludes.str());
    std::ostringstream reprinted;
    again->print(reprinted, true);
    EXPECT_EQ(reprinted.str(), noIncludes.str());
}

TEST_F(ConfigurationModel, DumpCountsSections) {
    config->loadString("[a]\nx=1\n");
    config->dump(true);
    EXPECT_TRUE(loggedContaining(5, "Configuration contains 2 sections"));  // a and main
    EXPECT_TRUE(loggedContaining(5, "a.x = {\"1\"}"));
}

// The process-wide chain: every test leaves it with only a cleared main configuration.
class ConfigurationChain : public ConfigFixture {
protected:
    // The external configurations have to be removed one by one because clear() empties only the
    // main one. A test may have removed its own already; removing it again just logs a warning.
    void TearDown() override {
        for (const auto& c : added)
            Configuration::removePointer(c);
        Configuration::clear();
        ConfigFixture::TearDown();
    }

    // Creates and fills a configuration and notes it for TearDown, but does not attach it: the
    // test calls setPointer itself when it wants it in the chain.
    boost::shared_ptr<IConfiguration> external(const std::string& text) {
        auto c = IConfiguration::create();
        c->loadString(text);
        added.push_back(c);
        return c;
    }

    std::vector<boost::shared_ptr<IConfiguration>> added;
};

TEST_F(ConfigurationChain, MainConfigurationWinsOverExternalOnes) {
    Configuration::loadString("[DLT]\nLogger=file\n");
    auto ext = external("[dlt]\nLogger=daemon\nExtra=1\n[Other]\nk=v\n");
    EXPECT_TRUE(Configuration::setPointer(ext));
    EXPECT_EQ(Configuration::findSection("DLT").getString("Logger", ""), "file");
    // The main section hides the external one completely, so Extra is not visible even though main
    // has no such key.
    EXPECT_FALSE(Configuration::findSection("DLT").has("Extra"));
    EXPECT_EQ(Configuration::findSection("other").getString("k", ""), "v");
    EXPECT_TRUE(Configuration::hasSection("OTHER"));

    // Keys of known sections are seen at once, new sections after the next rebuild.
    ext->getSection("Other")->set("k2", "w", true);
    EXPECT_EQ(Configuration::findSection("Other").getString("k2", ""), "w");
    // Loading straight into ext bypasses the chain. findSection still misses the new section,
    // while hasSection, asked right afterwards, reports it; swapping the two checks would change
    // what is tested.
    ext->loadString("[late]\nk=1\n");
    EXPECT_TRUE(Configuration::findSection("late").isEmpty());
    EXPECT_TRUE(Configuration::hasSection("late"));

    auto snap = Configuration::snapshot();
    EXPECT_EQ(Configuration(snap).getSection("dlt").getString("Logger", ""), "file");
    EXPECT_TRUE(Configuration(snap).containsSection("late"));
}

TEST_F(ConfigurationChain, FoundSectionStaysValidWhileItsSectionStays) {
    Configuration::loadString("[DLT]\nLogger=file\n");
    // The reference is held across two changes of the chain. The later address check shows that
    // lookups keep handing out the same object, whatever the case of the name.
    Section& dlt = Configuration::findSection("DLT");
    EXPECT_TRUE(Configuration::setPointer(external("[other]\nk=1\n")));
    Configuration::loadString("[more]\nk=2\n");
    EXPECT_EQ(&Configuration::findSection("dlt"), &dlt);
    EXPECT_EQ(dlt.getString("Logger", ""), "file");
}

TEST_F(ConfigurationChain, FoundSectionStaysValidWhenTheChainChanges) {
    // Each case: a setup, a lookup, a change of the chain, and what the reference shows then.
    auto ext = external("[gone]\nk=ext\n[shadowed]\nk=ext\n");
    // The cases build on each other: "gone" has to attach ext again, because "shadowed" later
    // reads its first value from it.
    ASSERT_TRUE(Configuration::setPointer(ext));
    Configuration::loadString("[cleared]\nk=main\n");
    const struct {
        const char* section;
        std::function<void()> change;
        const char* after;  // "" when the reference shows the empty section
        std::function<void()> restore;
        const char* restored;
    } cases[] = {
        {"gone", [&] { Configuration::removePointer(ext); }, "",
         [&] { Configuration::setPointer(ext); }, "ext"},
        {"cleared", [] { Configuration::clear(); }, "",
         [] { Configuration::loadString("[cleared]\nk=again\n"); }, "again"},
        {"shadowed", [] { Configuration::loadString("[shadowed]\nk=main\n"); }, "main",
         [] { Configuration::clear(); }, "ext"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.section);
        // Taken before the change and used to the end of the round, so a reference into a view
        // that gets replaced would be caught.
        Section& found = Configuration::findSection(c.section);
        EXPECT_FALSE(found.isEmpty());
        c.change();
        // Whatever the freed memory of a replaced view would hold now, the reference must not
        // depend on it.
        std::vector<std::string> churn(1000, std::string(48, 'x'));
        EXPECT_EQ(found.getString("k", ""), c.after);
        EXPECT_EQ(found.isEmpty(), *c.after == '\0');
        // While the section is missing, a new lookup yields a different object, the empty section.
        // When another configuration takes over, as for "shadowed", the address stays the same.
        EXPECT_EQ(&Configuration::findSection(c.section) == &found, *c.after != '\0');
        c.restore();
        // The old reference comes back to life once the section exists again, without a new lookup
        // by the caller.
        EXPECT_EQ(found.getString("k", ""), c.restored);
        EXPECT_EQ(&Configuration::findSection(c.section), &found);
    }
}

TEST_F(ConfigurationChain, LookupsFromManyThreadsAtOnce) {
    std::string text;
    for (int i = 0; i < 500; ++i)
        text += "[threads" + std::to_string(i) + "]\nk=" + std::to_string(i) + "\n";
    Configuration::loadString(text);
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&wrong, t] {
            for (int round = 0; round < 20; ++round)
                for (int i = 0; i < 500; ++i) {
                    // As 7 and 500 share no factor, each thread visits all 500 sections once per
                    // round, in an order shifted by thread and round: thread 1 starts at 61, 68,
                    // 75.
                    const int n = (i * 7 + t * 61 + round) % 500;
                    const Section& s = Configuration::findSection("threads" + std::to_string(n));
                    if (s.getString("k", "") != std::to_string(n))
                        ++wrong;
                }
        });
    }
    // Joining comes before the check, since the threads hold a reference to the local counter and
    // the count is final only once they have ended.
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(wrong.load(), 0);
}

TEST_F(ConfigurationChain, SetPointerTwiceAndRemovingAnUnknownOneWarn) {
    auto ext = external("[x]\nk=1\n");
    EXPECT_TRUE(Configuration::setPointer(ext));
    EXPECT_FALSE(Configuration::setPointer(ext));
    EXPECT_TRUE(loggedContaining(3, "external configuration already added"));
    // A null pointer is refused with false, as a duplicate is.
    EXPECT_FALSE(Configuration::setPointer(boost::shared_ptr<IConfiguration>()));

    Configuration::removePointer(IConfiguration::create());
    EXPECT_TRUE(loggedContaining(3, "remove external configuration failed, given ptr not exist"));
    // The failed removal must leave the attached configuration in place.
    EXPECT_EQ(Configuration::findSection("x").getString("k", ""), "1");

    Configuration::removePointer(ext);
    EXPECT_TRUE(loggedContaining(5, "remove external configuration"));
    EXPECT_TRUE(Configuration::findSection("x").isEmpty());
    EXPECT_EQ(Configuration::findSection("x").getName(), "");
}

TEST_F(ConfigurationChain, ChainOperationsWorkOnTheMainConfiguration) {
    Configuration::loadString("[s]\na=1\n");
    EXPECT_EQ(Configuration::getMain()->getSection("s")->getValue("a")->getString(), "1");
    // The load adds to the existing section s, so a=1 stays. No key called missing exists, and b
    // ends up with that bare name.
    std::istringstream in("[s]\nb=${missing}\n");
    Configuration::load(in, false, true);
    EXPECT_EQ(Configuration::findSection("s").getString("b", ""), "missing");
    std::ostringstream out;
    Configuration::print(out, true);
    // The empty main section is printed too, because a load creates it even when the text never
    // mentions it.
    EXPECT_EQ(out.str(), "[main]\n[s]\na=1\nb=missing\n");
    Configuration::clear();
    EXPECT_TRUE(Configuration::findSection("s").isEmpty());
}

// print writes a text that loadString and loadFile read back as the very same values.
class TextForm : public ConfigFixture {
protected:
    // Every section, key and entry of c, in order.
    static std::vector<std::string> contents(const IConfiguration& c) {
        // Flattens to one list, so that a mismatch shows the differing item: k=a and k+=b in
        // section s give "[s]", "k:2", "a", "b". The entry count keeps entries from passing as
        // belonging to another key.
        std::vector<std::string> all;
        for (int i = 0; i < c.getSectionCount(); ++i) {
            const auto section = c.getSection(i);
            all.push_back("[" + section.first + "]");
            for (int k = 0; k < section.second->getValueCount(); ++k) {
                const auto value = section.second->getValue(k);
                all.push_back(value.first + ":" + std::to_string(value.second->count()));
                for (unsigned e = 0; e < value.second->count(); ++e)
                    all.push_back(value.second->getString(e, "<none>"));
            }
        }
        return all;
    }

    // The printed form of original loaded by both loads gives the same contents.
    void expectRoundTrip(const IConfiguration& original) {
        std::ostringstream out;
        original.print(out, false);
        auto fromString = IConfiguration::create();
        fromString->loadString(out.str());
        EXPECT_EQ(contents(*fromString), contents(original)) << out.str();
        auto fromFile = IConfiguration::create();
        fromFile->loadFile(writeFile("printed.cfg", out.str()), false);
        EXPECT_EQ(contents(*fromFile), contents(original));
    }
};

TEST_F(TextForm, SyntaxInValuesIsEscaped) {
    // A percent sign is doubled, and other syntax becomes %=XX% with the byte in hex, such as
    // %=23% for #. Position matters: blanks are escaped at the ends but not inside, ? only in
    // front, and { only after $.
    const struct {
        const char* value;
        const char* printed;
    } cases[] = {
        {"plain text", "plain text"},
        {"50%", "50%%"},
        {"%HOME%", "%%HOME%%"},
        {"a#b", "a%=23%b"},
        {"${other.key}", "$%=7B%other.key}"},
        {"$$ {} ${", "$$ {} $%=7B%"},
        {" lead", "%=20%lead"},
        {"trail\t", "trail%=09%"},
        {"  ", "%=20%%=20%"},
        {"?maybe", "%=3F%maybe"},
        {"why?", "why?"},
        {"two\nlines\r", "two%=0A%lines%=0D%"},
        {"%=23%", "%%=23%%"},
        {"=[x]+.", "=[x]+."},
        {"\\#", "\\%=23%"},
        {"", ""},
    };
    for (const auto& c : cases) {
        std::ostringstream out;
        Value(boost::make_shared<ValueImpl>(std::vector<std::string>{c.value})).print(out, "k");
        EXPECT_EQ(out.str(), std::string("k=") + c.printed + "\n") << c.value;
        auto original = IConfiguration::create();
        // Creates the section first, so that getSection returns a real one to fill. Setting the
        // value directly keeps the raw characters away from the parser, leaving only the printed
        // form to be parsed.
        original->loadString("[s]\n");
        original->getSection("s")->set("k", c.value, true);
        original->getSection("s")->add("k", c.value);
        expectRoundTrip(*original);
    }
    // Needs its own case with an explicit length: the table above holds C strings, which would end
    // at the zero byte.
    const std::string withNul("a\0b", 3);
    auto original = IConfiguration::create();
    original->loadString("[s]\n");
    original->getSection("s")->set("k", withNul, true);
    expectRoundTrip(*original);
}

TEST_F(TextForm, RandomValuesRoundTrip) {
    // The fixed seed makes a failing round repeat on the next run.
    std::mt19937 random(20240611);
    // Half the bytes from the loader's syntax, half from all 256.
    static constexpr char kSyntax[] = "[]=?+.#%${} \t\r\n\\\"'\0\x7F\xEF\xBB\xBF";
    // The explicit size keeps the zero byte inside the array, where a plain conversion would stop;
    // the - 1 drops only the terminator.
    const std::string syntax(kSyntax, sizeof(kSyntax) - 1);
    const auto randomText = [&](size_t maxLength) {
        std::string text(random() % (maxLength + 1), '\0');
        for (char& b : text)
            b = random() % 2 ? syntax[random() % syntax.size()] : static_cast<char>(random());
        return text;
    };
    for (int round = 0; round < 200; ++round) {
        auto original = IConfiguration::create();
        original->loadString("");  // section "main", as every load makes
        for (int s = 0; s < 3; ++s) {
            original->loadString("[s" + std::to_string(s) + "]\n");
            const auto section = original->getSection("s" + std::to_string(s));
            for (int k = 0; k < 4; ++k) {
                const std::string key = "k" + std::to_string(k);
                section->set(key, randomText(40), true);
                // Adds 0 to 2 entries, so a key has 1 to 3 and the += lines are exercised as well.
                for (unsigned extra = random() % 3; extra > 0; --extra)
                    section->add(key, randomText(10));
            }
        }
        expectRoundTrip(*original);
        // Stops at the first failing round, as its contents are already in the output.
        if (HasFailure())
            break;
    }
}
