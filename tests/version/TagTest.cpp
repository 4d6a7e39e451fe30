/*
 * Checks how version records are turned into text, kept in one registry for the process and
 * written to the log. Expected texts are put together with built(), since the date and time change
 * with the build. The registry and log tests count from the number of records they find at the
 * start, as the library may have registered some of its own. Destroying a tag empties the whole
 * registry, so a test that lets one go changes what later tests in the same process start from.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <qel/base/version/Tag.h>
#include <qel/base/version/Version.h>

#include "support/CoreFixture.h"

using qel::base::version::Tag;
using qel::base::version::Version;

namespace {

// The build date and time that every text form starts with.
std::string built() {
    return std::string(Tag::buildDate()) + " " + Tag::buildTime();
}

TEST(TagTest, TextFormsOfARecord) {
    struct Case {
        Version version;
        const char* extra;
        std::string text;
        std::string description;
    };
    // Revision and tag share one separator and are left out when empty; the extra text gets its
    // own separator. Revision "abc" with a null tag and extra "more" gives the date and time, then
    // " | Revision:abc | more". A null name reads as empty, hence the two spaces after
    // "APPLICATION:".
    const Case cases[] = {
        {Version(Version::LIBRARY, "qel_logging", "1a2b3c4", "qel/logging/1.0"), "",
         built() + " | Revision:1a2b3c4 Tag:qel/logging/1.0",
         "LIBRARY: qel_logging | " + built() + " | Revision:1a2b3c4 Tag:qel/logging/1.0"},
        {Version(Version::CLASS, "Only", "", ""), "", built(), "CLASS: Only | " + built()},
        {Version(Version::FILE, "f", "", "t"), "", built() + " | Tag:t",
         "FILE: f | " + built() + " | Tag:t"},
        {Version(Version::DLL, "d", "abc", nullptr), "more", built() + " | Revision:abc | more",
         "DLL: d | " + built() + " | Revision:abc | more"},
        {Version(9, "odd", "", ""), "", built(), "UNKNOWN<9>: odd | " + built()},
        {Version(-1, "neg", "", ""), "", built(), "UNKNOWN<-1>: neg | " + built()},
        {Version(Version::APPLICATION, nullptr, "", ""), "x", built() + " | x",
         "APPLICATION:  | " + built() + " | x"},
    };
    for (const Case& c : cases) {
        Version v = c.version;
        // The extra text is not among the constructor arguments used here, so it is set on a copy
        // of the constant case.
        v.m_Extra = c.extra;
        EXPECT_EQ(c.text, Tag::toString(v)) << c.description;
        EXPECT_EQ(c.description, Tag::describe(v));
    }
    const char* const kinds[] = {"UNDEFINED", "CLASS",   "FILE",      "LIBRARY",    "DLL",
                                 "FUNIT",     "MANAGER", "INTERFACE", "APPLICATION"};
    // The position in kinds is the numeric value of the kind, so this fixes the numbers as well as
    // the names: a kind added in the middle would shift those after it and fail here.
    for (int kind = 0; kind <= Version::APPLICATION; ++kind) {
        EXPECT_EQ(std::string(kinds[kind]) + ": n | " + built(),
                  Tag::describe(Version(kind, "n", "", "")));
    }
}

TEST(TagTest, RegistryKeepsOrderAndDiesWithTheFirstTagDestroyed) {
    // The library's own records, unless an earlier test in this process destroyed them.
    const unsigned int base = Tag::getCount();
    // Held by pointers so that the test decides when each tag is destroyed, and in which order.
    auto first = std::make_unique<Tag>(Version(Version::LIBRARY, "first", "1111111", "a/b"));
    auto second = std::make_unique<Tag>(Version(Version::FUNIT, "second", "", ""));
    ASSERT_EQ(base + 2, Tag::getCount());
    EXPECT_EQ("first", Tag::get(base).m_Name);
    EXPECT_EQ("1111111", Tag::get(base).m_Revision);
    EXPECT_EQ("a/b", Tag::get(base).m_Tag);
    EXPECT_EQ(Version::LIBRARY, Tag::get(base).m_Kind);
    EXPECT_EQ("second", Tag::get(base + 1).m_Name);
    EXPECT_EQ(Version::FUNIT, Tag::get(base + 1).m_Kind);

    const Version outside = Tag::get(base + 2);
    EXPECT_EQ(Version::UNDEFINED, outside.m_Kind);
    // The joined text is empty only if each of the four strings is.
    EXPECT_EQ("", outside.m_Name + outside.m_Extra + outside.m_Revision + outside.m_Tag);

    // A record read before the unload stays valid: get returns copies.
    const Version kept = Tag::get(base);
    second.reset();  // the first one destroyed takes every record with it
    EXPECT_EQ(0u, Tag::getCount());
    EXPECT_EQ(Version::UNDEFINED, Tag::get(0).m_Kind);
    EXPECT_EQ("", Tag::get(0).m_Name);
    EXPECT_EQ("first", kept.m_Name);
    first.reset();  // later destructions find no registry
    EXPECT_EQ(0u, Tag::getCount());

    {
        // A tag made after the registry was emptied starts again at index 0; the records that were
        // there before do not come back.
        const Tag again(Version(Version::MANAGER, "again", "", ""));
        ASSERT_EQ(1u, Tag::getCount());
        EXPECT_EQ("again", Tag::get(0).m_Name);
    }
    EXPECT_EQ(0u, Tag::getCount());
}

class TagLogTest : public qel::test::CoreFixture {
protected:
    // Picks the version records out of the recorded text calls by their logger name, so that other
    // text logged meanwhile does not disturb the counts.
    std::vector<qel::test::RecordingMessageLogger::Call> versionRecords() const {
        std::vector<qel::test::RecordingMessageLogger::Call> records;
        for (const auto& call : recorder->callsOf(qel::test::RecordingMessageLogger::TEXT)) {
            if (call.name == "qel::base::version::Tag") {
                records.push_back(call);
            }
        }
        return records;
    }
};

TEST_F(TagLogTest, LogAllWritesOneDebugRecordPerRecord) {
    const unsigned int base = Tag::getCount();
    // Both tags must live until the checks are done: destroying either would empty the registry.
    const Tag a(Version(Version::LIBRARY, "alpha", "abcdef0", "r/1"));
    const Tag b(Version(Version::CLASS, "beta", "", ""));
    Tag::logAll();
    const auto records = versionRecords();
    ASSERT_EQ(base + 2, records.size());
    const std::string count = std::to_string(base + 2);
    // Positions in the text count from 1, registry indexes from 0. With a base of 2, alpha has
    // index 2 and reads "VERSION [3/4]".
    EXPECT_EQ("VERSION [" + std::to_string(base + 1) + "/" + count + "] LIBRARY: alpha | " +
                  built() + " | Revision:abcdef0 Tag:r/1",
              records[base].text);
    EXPECT_EQ("VERSION [" + count + "/" + count + "] CLASS: beta | " + built(),
              records[base + 1].text);
    for (const auto& record : records) {
        EXPECT_EQ(5, record.level);
    }
}

TEST_F(TagLogTest, LogAllWithoutRegistryLogsNothing) {
    { const Tag gone(Version(Version::CLASS, "gone", "", "")); }
    ASSERT_EQ(0u, Tag::getCount());
    Tag::logAll();
    EXPECT_TRUE(versionRecords().empty());
}

}  // namespace
