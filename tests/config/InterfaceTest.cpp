// Linked against the shared library and built from the installed headers only: every
// declaration of the configuration interface an application can call must link and work.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>
#include <boost/pointer_cast.hpp>

#include <qel/base/config/Configuration.h>
#include <qel/base/config/ConfigurationImpl.h>
#include <qel/base/config/Section.h>
#include <qel/base/config/Value.h>

using namespace qel::base::config;

// Goes from an interface pointer to the wrapper, then to sections and values, and last to the
// static functions working on an installed configuration. The steps build on each other: sections
// added early are looked up again near the end.
TEST(ConfigurationInterface, ApplicationUseLinksAgainstTheLibrary) {
    const boost::shared_ptr<IConfiguration> created = IConfiguration::create();
    EXPECT_TRUE(
        created->loadString("[App]\nname=demo\nlist=a\nlist+=b\nratio=0.5\n"
                            "on=yes\ncolor=1 2 3\nbig=12345678901\n"));
    // Shares ownership with created, so what is added through impl shows up in created, in the
    // wrapper and later in the static functions.
    const auto impl = boost::dynamic_pointer_cast<ConfigurationImpl>(created);
    ASSERT_TRUE(impl);
    auto own = boost::make_shared<ConfigurationImpl>();
    own->loadString("[Own]\nk=1\n");
    impl->add(own);
    // Loaded as "Own" and found as "own": section lookup ignores case, while getName() below keeps
    // the spelling of the file.
    EXPECT_NE(impl->getSectionPtr("own"), nullptr);

    const Configuration wrapper(created);
    EXPECT_TRUE(wrapper.containsSection("app"));
    EXPECT_EQ(wrapper.get(), created);
    Section app = wrapper.getSection("APP");
    EXPECT_EQ(app.getName(), "App");
    EXPECT_EQ(app.getString("name", ""), "demo");
    EXPECT_TRUE(app.getBool("on", false));
    EXPECT_EQ(app.getInt("missing", 7), 7);
    EXPECT_EQ(app.getUInt("missing", 7u), 7u);
    // The number does not fit in 32 bits, so a getter that narrowed it would fail here.
    EXPECT_EQ(app.getInt64("big", 0), 12345678901LL);
    EXPECT_EQ(app.getUInt64("big", 0), 12345678901ULL);
    EXPECT_FLOAT_EQ(app.getFloat("ratio", 0), 0.5f);
    EXPECT_DOUBLE_EQ(app.getDouble("ratio", 0), 0.5);
    EXPECT_EQ(app.getColor("color", Color()), Color(1, 2, 3));
    EXPECT_TRUE(app.has("list"));
    EXPECT_FALSE(app.isEmpty());
    app.set("set", "x", true);
    app.add("set", "y");
    // Six keys from the text (name, list, ratio, on, color, big) plus "set". A second entry under
    // a key, as in list and set, adds no key.
    EXPECT_EQ(app.getValues().size(), 7u);
    app.dump();
    std::ostringstream printed;
    app.print(printed, false);
    EXPECT_NE(printed.str().find("set+=y"), std::string::npos);

    Value list = app.getValue("list");
    EXPECT_EQ(list.count(), 2u);
    EXPECT_EQ(list.getString(1, ""), "b");
    EXPECT_EQ(std::vector<std::string>(list.begin(), list.end()),
              (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(list.get(0).toString(), "{\"a\"}");
    // Splitting "1 2 3" at blanks gives three entries, so index 2 holds 3.
    EXPECT_EQ(app.getValue("color").split(" ", "", 0).getUShort(2, 0), 3);
    EXPECT_EQ(app.getValue("color").split(SplitSpec(" "), 0).getShort(0, 0), 1);
    // The stored digits are read as base 16, hence the same digits in the expected literal.
    EXPECT_EQ(app.getValue("big").getHex64(0, 0), 0x12345678901ULL);
    // "yes" is no hexadecimal number, so the default comes back; likewise "demo" is no colour
    // below.
    EXPECT_EQ(app.getValue("on").getHex(0, 5), 5u);
    EXPECT_EQ(app.getValue("missing").getULong(0, 9), 9ul);
    EXPECT_EQ(app.getValue("name").getColor(0, Color(4, 4, 4)), Color(4, 4, 4));
    list.print(printed, "list");

    // From here the static functions see the sections of created, including "own", which was added
    // through impl.
    EXPECT_TRUE(Configuration::setPointer(created));
    EXPECT_EQ(Configuration::findSection("app").getString("name", ""), "demo");
    EXPECT_TRUE(Configuration::hasSection("own"));
    EXPECT_EQ(Configuration::sections()->count("App"), 1u);
    EXPECT_TRUE(Configuration(Configuration::snapshot()).containsSection("own"));
    Configuration::loadString("[Main]\nk=1\n");
    std::istringstream in("[Main]\nj=2\n");
    Configuration::load(in, true, true);
    // Held in std::string objects because argv needs writable characters. Entry 0 is the program
    // name and is not an option.
    std::string prog = "prog", option = "--Main.o=3";
    char* argv[] = {&prog[0], &option[0]};
    Configuration::parseCommandLine(2, argv, true, true);
    // A load that fails must leave earlier settings in place: "o" from the command line is read
    // back right after it.
    Configuration::loadFile("/nonexistent/qel.cfg", false);
    EXPECT_EQ(Configuration::findSection("main").getString("o", ""), "3");
    EXPECT_TRUE(Configuration::getMain()->hasSection("Main"));
    Configuration::dump();
    Configuration::print(printed, true);
    Configuration::removePointer(created);
    Configuration::clear();
    // With the pointer removed and the rest cleared, a lookup still returns a usable empty
    // section.
    EXPECT_TRUE(Configuration::findSection("app").isEmpty());
    EXPECT_TRUE(Section::empty().isEmpty());
}
