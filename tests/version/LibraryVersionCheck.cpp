// The records this library registers when it is loaded; runs against the shared library.
#include <gtest/gtest.h>

#include <string>

#include <qel/base/version/BuildInfo.h>
#include <qel/base/version/Tag.h>

using qel::base::version::Tag;
using qel::base::version::Version;

namespace {

TEST(LibraryVersion, LoadingRegistersBothLibraryRecordsInOrder) {
    // A lower bound, because other records may be registered behind these two. It is an assertion
    // because the loop reads indexes 0 and 1.
    ASSERT_GE(Tag::getCount(), 2u);
    const char* const names[] = {"qel_logging", "qelbase"};
    for (unsigned int i = 0; i < 2; ++i) {
        const Version v = Tag::get(i);
        EXPECT_EQ(names[i], v.m_Name);
        EXPECT_EQ(Version::LIBRARY, v.m_Kind);
        EXPECT_EQ(QEL_BUILD_REVISION, v.m_Revision);
        EXPECT_EQ(QEL_BUILD_RELEASE_TAG, v.m_Tag);
        EXPECT_EQ("", v.m_Extra);
    }
    EXPECT_EQ(std::string("LIBRARY: qel_logging | ") + Tag::buildDate() + " " + Tag::buildTime() +
                  " | Revision:" + QEL_BUILD_REVISION + " Tag:" + QEL_BUILD_RELEASE_TAG,
              Tag::describe(Tag::get(0)));
    // Valid indexes run from 0 to the count minus one, so the count itself is the first index
    // outside. get answers it with an UNDEFINED record without a name.
    const Version outside = Tag::get(Tag::getCount());
    EXPECT_EQ(Version::UNDEFINED, outside.m_Kind);
    EXPECT_EQ("", outside.m_Name);
}

}  // namespace
