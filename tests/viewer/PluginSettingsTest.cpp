// The dlt-viewer plugin's configuration: which descriptor sets it decodes application types
// with, from a configuration file, a descriptor set or a directory of them.
#include <sys/stat.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "PluginSettings.h"
#include "dltdecode/Lookup2.h"
#include "dltdecode/TypeRegistry.h"
#include "support/TempDir.h"

namespace {

using qel::test::readFile;
using qel::test::TempDir;
using qel::tools::viewer::buildTypes;
using qel::tools::viewer::defaultSettingsPath;
using qel::tools::viewer::formatSettings;
using qel::tools::viewer::parseSettings;
using qel::tools::viewer::PluginSettings;
using qel::tools::viewer::readSettings;

const std::string kDemoDescriptors = QEL_TEST_DEMO_DESCRIPTORS;

TEST(PluginSettings, ConfigurationLines) {
    const struct {
        const char* text;
        std::vector<std::string> sets;
        std::vector<std::string> problems;
    } cases[] = {
        {"", {}, {}},
        {"# a comment\n\n   \t\r\n", {}, {}},
        {"descriptors = /abs/a.desc\ndescriptors=rel/b.desc\r\n  descriptors =  c.desc  ",
         {"/abs/a.desc", "/conf/rel/b.desc", "/conf/c.desc"},
         {}},
        {"descriptor = a.desc\ndescriptors a.desc\ndescriptors =\ndescriptors = ok.desc",
         {"/conf/ok.desc"},
         {"line 1: unknown setting \"descriptor\"", "line 2: expected \"descriptors = FILE\"",
          "line 3: no file after \"descriptors =\""}},
    };
    for (const auto& c : cases) {
        // Both outputs are new for each case, so nothing left by one case can count in the next.
        PluginSettings settings;
        std::vector<std::string> problems;
        // The result is true only if no problem was found, but a bad line does not end the
        // parsing: in the last case three lines are reported and the fourth still adds its set.
        // Relative names are joined to the given directory, so rel/b.desc becomes
        // /conf/rel/b.desc, while /abs/a.desc stays as it is.
        EXPECT_EQ(c.problems.empty(), parseSettings(c.text, "/conf", settings, problems)) << c.text;
        EXPECT_EQ(c.sets, settings.descriptorSets) << c.text;
        EXPECT_EQ(c.problems, problems) << c.text;
    }
    EXPECT_EQ("/home/u/.dlt/config/qel-dlt-viewer-plugin.conf", defaultSettingsPath("/home/u"));
}

TEST(PluginSettings, FromAFileADescriptorSetOrADirectoryOfThem) {
    TempDir dir("qel-viewer-settings");
    ASSERT_EQ(0, ::mkdir(dir.file("sets").c_str(), 0700));
    // Empty files are enough, because reading the settings only collects paths; the sets
    // themselves are opened by buildTypes.
    dir.write("sets/b.desc", "");
    dir.write("sets/a.pb", "");
    dir.write("sets/notes.txt", "");
    const std::string conf = dir.write("plugin.conf", "descriptors = sets/b.desc\n");

    PluginSettings settings;
    std::vector<std::string> problems;
    EXPECT_TRUE(readSettings(conf, settings, problems));
    EXPECT_TRUE(readSettings(dir.file("sets"), settings, problems));
    EXPECT_TRUE(readSettings(dir.file("sets/b.desc"), settings, problems));
    EXPECT_TRUE(problems.empty());
    // The three calls append to the same settings. The configuration file gives the first b.desc,
    // relative to its own directory; the sets directory gives a.pb and b.desc, sorted by name and
    // without notes.txt; the direct path gives the last one. Repeated sets are kept.
    const std::vector<std::string> expected = {dir.file("sets/b.desc"), dir.file("sets/a.pb"),
                                               dir.file("sets/b.desc"), dir.file("sets/b.desc")};
    EXPECT_EQ(expected, settings.descriptorSets);

    EXPECT_FALSE(readSettings(dir.file("missing.conf"), settings, problems));
    ASSERT_EQ(1u, problems.size());
    EXPECT_NE(std::string::npos, problems[0].find("missing.conf")) << problems[0];
    // Cleared so that the count below is of the next call alone.
    problems.clear();
    EXPECT_FALSE(readSettings(dir.write("bad.conf", "nonsense\n"), settings, problems));
    ASSERT_EQ(1u, problems.size());
    // The problem of a line is reported with the path of its file in front, which parseSettings
    // alone does not know.
    EXPECT_EQ(dir.file("bad.conf") + ": line 1: expected \"descriptors = FILE\"", problems[0]);

    // What saveConfig writes reads back as the same settings.
    PluginSettings back;
    EXPECT_TRUE(readSettings(dir.write("saved.conf", formatSettings(settings)), back, problems));
    // Order and repeated entries have to survive the round trip too.
    EXPECT_EQ(settings.descriptorSets, back.descriptorSets);
}

TEST(PluginSettings, DescriptorSetsAddApplicationTypes) {
    TempDir dir("qel-viewer-settings");
    PluginSettings settings;
    // One usable set, one whose bytes do not parse and one that does not exist: dir.file only
    // forms the path. The two failures are reported in the order of the list and do not keep the
    // usable set out.
    settings.descriptorSets = {kDemoDescriptors, dir.write("broken.desc", "\xff\xff\xff"),
                               dir.file("missing.desc")};
    std::vector<std::string> problems;
    size_t added = 0;
    const auto types = buildTypes(settings, problems, added);
    EXPECT_EQ(1u, added);
    const auto* demo = types->find(qel::tools::dltdecode::messageTypeId("NDemo.DemoStatus"));
    ASSERT_NE(nullptr, demo);
    EXPECT_EQ("NDemo.DemoStatus", demo->name());
    // The sets add to the library's own types and do not replace them.
    EXPECT_NE(nullptr, types->find(qel::tools::dltdecode::messageTypeId("NPerfLog.PerfLog")));
    ASSERT_EQ(2u, problems.size());
    EXPECT_NE(std::string::npos, problems[0].find("is not a descriptor set")) << problems[0];
    EXPECT_NE(std::string::npos, problems[1].find("cannot open")) << problems[1];
    EXPECT_FALSE(readFile(kDemoDescriptors).empty());
}

}  // namespace
