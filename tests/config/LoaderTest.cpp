/*
 * Drives the loader through strings, streams, command lines and files, and checks the stored
 * values together with the messages logged on the way. The first groups fix the line syntax and
 * the replacement of variables and references; the last covers includes: how paths are resolved,
 * how cycles are detected and which bounds end a load. Refused lines and includes are reported
 * while loading goes on, so many tests place a setting after the refused line and expect it to be
 * stored. Messages are matched by level and text, which makes their wording part of what is
 * tested.
 */
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>

#include "config/Bounded.h"
#include "config/ConfigFixture.h"
#include "config/ConfigurationLoader.h"
#include "support/ScopedEnv.h"

using namespace qel::base::config;
using qel::test::ConfigFixture;
using qel::test::ScopedEnv;

using LoaderSyntax = ConfigFixture;

// The last dot separates section from key, so "a.b.c=1" sets c in "a.b". Blanks around the name
// and value are dropped, but one right after the dot stays in the key. "?=" stores only when the
// key is absent, "=?" only when the value resolves. Header brackets are stripped at the two ends,
// which makes "[a] x" the section "a] x". A UTF-8 byte order mark before the first line is
// skipped.
TEST_F(LoaderSyntax, AssignmentForms) {
    const struct {
        const char* text;
        const char* section;
        const char* key;
        const char* expected;  // "<missing>" when nothing is stored
    } cases[] = {
        {"a=1", "main", "a", "1"},
        {"a = 1", "main", "a", "1"},
        {"x=1 # note", "main", "x", "1"},
        {"sec.a = 1", "sec", "a", "1"},
        {"sec. a=1", "sec", " a", "1"},
        {" sec .b=2", "sec", "b", "2"},
        {"a.b.c=1", "a.b", "c", "1"},
        {"level=5\nlevel?=3", "main", "level", "5"},
        {"level?=3", "main", "level", "3"},
        {"level=?${undefined}", "main", "level", "<missing>"},
        {"level=5\nlevel=?${undefined}", "main", "level", "5"},
        {"level=?", "main", "level", "<missing>"},
        {"level=?4", "main", "level", "4"},
        {"level=${undefined}", "main", "level", ""},
        {"=v", "main", "", "v"},
        {"k==v", "main", "k", "=v"},
        {"[other]\nk=1\n[main]\nk=2", "other", "k", "1"},
        {"[a] x\nk=1", "a] x", "k", "1"},
        {"[ x ]\nk=1", " x ", "k", "1"},
        {"[[deep]]\nk=1", "deep", "k", "1"},
        {"\xEF\xBB\xBFk=1", "main", "k", "1"},
        {"\xEF\xBB\xBF[main]\nk=1", "main", "k", "1"},
        {"k=1\r\n", "main", "k", "1"},
        {"#k=1\n k=2", "main", "k", "2"},
    };
    for (const auto& c : cases) {
        // Without this, "level=5" from an earlier case would make the later "level?=3" keep the 5.
        config->clear();
        config->loadString(c.text);
        EXPECT_EQ(value(c.section, c.key), c.expected) << c.text;
    }
}

TEST_F(LoaderSyntax, StreamThatThrowsIsReportedNotPassedOn) {
    std::istringstream in("a=1\nb=2");
    // With failbit in the mask, the read that runs past the end throws inside load(). Both
    // settings have been read by then, so b is kept although load() returns false.
    in.exceptions(std::ios::failbit);
    EXPECT_FALSE(config->load(in, true, true));
    EXPECT_EQ(value("main", "b"), "2");
    EXPECT_TRUE(loggedContaining(2, "Can't read configuration stream"));
}

TEST_F(LoaderSyntax, SetIfAbsentLogsNotSet) {
    config->loadString("level=5\nlevel?=3\n");
    // The refused value appears in the message, so a log at level 5 shows which line lost against
    // the existing setting.
    EXPECT_TRUE(loggedContaining(5, "Key 'level': not set with {\"3\"}"));
}

TEST_F(LoaderSyntax, LinesWithoutEqualsAreReportedAndSkipped) {
    config->loadString("good=1\njust text\nafter=2\n");
    EXPECT_TRUE(loggedContaining(2, "missing '=' sign in \"just text\""));
    EXPECT_EQ(value("main", "after"), "2");
    const std::string path = writeFile("bad.cfg", "a=1\n\nnoequals\n");
    EXPECT_TRUE(config->loadFile(path, false));
    EXPECT_TRUE(loggedContaining(2, "missing '=' sign line 3 file \"" + path + "\""));
}

TEST_F(LoaderSyntax, AppendBuildsEntriesAndPrintsBack) {
    // Appending to an absent key creates it, as "other.more" shows. The blank and the additional
    // plus in "list ++= c" do not become part of the key.
    config->loadString("list=a\nlist+=b\nlist ++= c\nother.more+=x\n");
    const auto v = config->getSection("main")->getValue("list");
    EXPECT_EQ(v->toString(), "{\"a\",\"b\",\"c\"}");
    EXPECT_EQ(value("other", "more"), "x");
    std::ostringstream out;
    config->getSection("main")->print(out, false);
    // The first entry is printed with "=" and later ones with "+=", so loading the output again
    // rebuilds the same list.
    EXPECT_EQ(out.str(), "[main]\nlist=a\nlist+=b\nlist+=c\n");
}

using LoaderSubstitution = ConfigFixture;

TEST_F(LoaderSubstitution, EnvironmentAndReferencesUnderBothFlags) {
    const ScopedEnv home("QEL_TEST_HOME", "/home/u");
    // The variable's value is itself a reference. It must resolve to /opt, which requires
    // variables to be expanded before references.
    const ScopedEnv ref("QEL_TEST_REF", "${other.base}");
    const ScopedEnv unset("QEL_TEST_UNSET", std::nullopt);
    const struct {
        const char* value;
        // Decides what an unresolved "${other.none}" leaves behind: nothing when true, its bare
        // name "other.none" when false. An unset variable becomes empty even when this is false.
        bool emptyForUnresolved;
        // When false, percent signs stay as written, "%%" included, while "${...}" is still
        // resolved. When true, text between two percent signs is taken as a variable name: in
        // "5%-7%" that is "-7", which is unset, so "5" remains. A single percent sign is kept.
        bool expandEnvironment;
        const char* expected;
    } cases[] = {
        {"%QEL_TEST_HOME%/x", true, true, "/home/u/x"},
        {"% QEL_TEST_HOME %/x", true, true, "/home/u/x"},
        {"%QEL_TEST_HOME%/x", true, false, "%QEL_TEST_HOME%/x"},
        {"50%%", true, true, "50%"},
        {"50%%", true, false, "50%%"},
        {"5%-7%", true, true, "5"},
        {"a%QEL_TEST_UNSET%b", false, true, "ab"},
        {"100%", true, true, "100%"},
        {"${other.base}/bin", true, true, "/opt/bin"},
        {"${other.base}/bin", false, false, "/opt/bin"},
        {"${local}-x", true, true, "L-x"},
        {"${other.none}/bin", true, true, "/bin"},
        {"${other.none}/bin", false, true, "other.none/bin"},
        {"${nosec.k}/bin", false, true, "nosec.k/bin"},
        {"${unclosed", true, true, "${unclosed"},
        {"%QEL_TEST_REF%/lib", true, true, "/opt/lib"},
        {"%QEL_TEST_REF%/lib", true, false, "%QEL_TEST_REF%/lib"},
    };
    for (const auto& c : cases) {
        config->clear();
        // Loaded again for each case because clear() has removed it. "${local}" has no section
        // part and is found in "main", where the tested line is placed too.
        config->loadString("[other]\nbase=/opt\n[main]\nlocal=L\n");
        // Goes through a stream because load() takes the two flags under test.
        std::istringstream in(std::string("k=") + c.value + "\n");
        config->load(in, c.emptyForUnresolved, c.expandEnvironment);
        EXPECT_EQ(value("main", "k"), c.expected)
            << c.value << " " << c.emptyForUnresolved << c.expandEnvironment;
    }
    EXPECT_FALSE(config->hasSection("nosec"));  // references never create sections
}

TEST_F(LoaderSubstitution, SetIfResolvedNeedsEveryReference) {
    const ScopedEnv home("QEL_TEST_HOME", "/home/u");
    const ScopedEnv unset("QEL_TEST_UNSET_X", std::nullopt);
    // One unresolved part is enough to drop the line: d is not stored although ${a} resolves. An
    // unset variable counts as unresolved here, so b is missing rather than empty. c uses the
    // value of a stored two lines earlier, and e has nothing to resolve and is stored as it is.
    config->loadString(
        "a=?%QEL_TEST_HOME%\nb=?%QEL_TEST_UNSET_X%\nc=?${a}/x\nd=?${a}${nope}\ne=?plain\n");
    EXPECT_EQ(value("main", "a"), "/home/u");
    EXPECT_EQ(value("main", "b"), "<missing>");
    EXPECT_EQ(value("main", "c"), "/home/u/x");
    EXPECT_EQ(value("main", "d"), "<missing>");
    EXPECT_EQ(value("main", "e"), "plain");
}

using LoaderCommandLine = ConfigFixture;

TEST_F(LoaderCommandLine, OptionsFlagsAndInvalidArguments) {
    const std::string extra = writeFile("extra.cfg", "fromfile=1\n");
    std::vector<std::string> args = {"prog",
                                     "--a=1",
                                     "-b",
                                     "--c",
                                     "",
                                     "plain",
                                     "--Logger.level=4",
                                     "--list+=x",
                                     "--list+=y",
                                     "--include=" + extra,
                                     "--e?=5",
                                     "--r=${a}"};
    std::vector<char*> argv;
    // The pointers lead into the strings of args, so args must not be changed until parsing is
    // done. For the empty argument the pointer leads to its terminating NUL.
    for (auto& a : args)
        argv.push_back(&a[0]);
    EXPECT_TRUE(config->parseCommandLine(static_cast<int>(argv.size()), argv.data(), true, true));
    EXPECT_EQ(value("main", "a"), "1");
    // An option without "=" becomes a flag with the value "true", and its key keeps the dashes.
    // With "=", the leading dashes are dropped.
    EXPECT_EQ(value("main", "--c"), "true");
    EXPECT_EQ(value("Logger", "level"), "4");
    EXPECT_EQ(config->getSection("main")->getValue("list")->count(), 2u);
    // The include option loads the file at its place among the arguments, with the same meaning as
    // an include line in "main".
    EXPECT_EQ(value("main", "fromfile"), "1");
    EXPECT_EQ(value("main", "e?"), "5");  // the "?" forms are file syntax only
    // References see the options before them: --a=1 was already stored when --r was parsed.
    EXPECT_EQ(value("main", "r"), "1");
    EXPECT_FALSE(config->getSection("main")->has("-b"));
    EXPECT_TRUE(loggedContaining(3, "skipping invalid command line option: '-b'"));
    EXPECT_TRUE(loggedContaining(3, "skipping invalid command line option: 'plain'"));
}

// Adds two nested directories, so that a path relative to the including file differs from one
// relative to the scratch directory.
class LoaderIncludes : public ConfigFixture {
protected:
    void SetUp() override {
        ConfigFixture::SetUp();
        ASSERT_EQ(mkdir((dir + "/app").c_str(), 0700), 0);
        ASSERT_EQ(mkdir((dir + "/app/sub").c_str(), 0700), 0);
    }
};

TEST_F(LoaderIncludes, RelativePathsFollowTheIncludingFile) {
    writeFile("app/sub/b.cfg", "b=1\n");
    writeFile("common.cfg", "common=1\n");
    writeFile("app/dot.cfg", "dot=1\n");
    writeFile("abs.cfg", "abs=1\n");
    // Seen from app/a.cfg, the lines lead to app/sub/b.cfg, common.cfg one level up and
    // app/dot.cfg, while the absolute path is used as it stands. "config" works as a second name
    // for "include".
    const std::string a = writeFile("app/a.cfg",
                                    "include=sub/b.cfg\nconfig=../common.cfg\n"
                                    "include=./dot.cfg\ninclude=" +
                                        dir + "/abs.cfg\n");
    EXPECT_TRUE(config->loadFile(a, false));
    EXPECT_EQ(value("main", "b"), "1");
    EXPECT_EQ(value("main", "common"), "1");
    EXPECT_EQ(value("main", "dot"), "1");
    EXPECT_EQ(value("main", "abs"), "1");
    // The streamed part is evaluated only when the expectation fails, so front() is not called on
    // an empty vector.
    EXPECT_TRUE(logged(2).empty()) << logged(2).front();
}

TEST_F(LoaderIncludes, DirectoryOfTheIncludingFileEndsAtItsLastSeparator) {
    // A dot in a directory name is no extension of the including file.
    ASSERT_EQ(mkdir((dir + "/app-1.2").c_str(), 0700), 0);
    ASSERT_EQ(mkdir((dir + "/app-1.2/conf").c_str(), 0700), 0);
    // The files of the same name elsewhere set "wrong", so reading one of them leaves a trace of
    // its own.
    writeFile("app-1.2/conf/extra.cfg", "right=1\n");
    writeFile("extra.cfg", "wrong=1\n");
    writeFile("app-1/extra.cfg", "wrong=1\n");
    // The including file is named "main" without an extension, which puts the last dot of its path
    // inside "app-1.2". Cutting the path there would lose the "conf" directory.
    EXPECT_TRUE(config->loadFile(writeFile("app-1.2/conf/main", "include=extra.cfg\n"), false));
    EXPECT_EQ(value("main", "right"), "1");
    EXPECT_FALSE(config->getSection("main")->has("wrong"));
}

TEST_F(LoaderIncludes, OrderSectionsAndScrambledIncludes) {
    writeFile("app/sub/b.cfg", "k=included\n[inner]\nx=1\n");
    writeFile("app/sub/s.cfg", scrambled("secret=1\n"));
    writeFile("app/sub/plain.cfg", "notloaded=1\n");
    // The qualified name "main.include" triggers an include even while [outer] is the current
    // section. The included file ends in [inner], yet "after=1" must still land in "outer".
    // "bincfg" reads scrambled files, so the plain one contributes nothing.
    const std::string a =
        writeFile("app/a.cfg",
                  "[outer]\ninclude=sub/b.cfg\nmain.include=sub/b.cfg\nafter=1\nmain.k=mine\n"
                  "main.bincfg=sub/s.cfg\nmain.bincfg=sub/plain.cfg\n");
    EXPECT_TRUE(config->loadFile(a, false));
    EXPECT_EQ(value("outer", "include"), "sub/b.cfg");  // outside "main": just a value
    EXPECT_EQ(value("outer", "after"), "1");            // the include kept the section
    EXPECT_EQ(value("inner", "x"), "1");
    EXPECT_EQ(value("main", "k"), "mine");  // later lines win
    EXPECT_EQ(value("main", "secret"), "1");
    EXPECT_FALSE(config->getSection("main")->has("notloaded"));
}

TEST_F(LoaderIncludes, CyclesAreRefusedAndLoadingGoesOn) {
    const std::string a = writeFile("app/a.cfg", "a=1\ninclude=b.cfg\nafter=1\n");
    // The first include leads back to a.cfg under another spelling, the second names b.cfg itself.
    // Each is refused with one message at level 2, hence the count of two, and "bafter" shows that
    // the rest of b.cfg is still read.
    writeFile("app/b.cfg", "b=1\ninclude=./a.cfg\ninclude=b.cfg\nbafter=1\n");
    EXPECT_TRUE(config->loadFile(a, false));
    EXPECT_EQ(value("main", "b"), "1");
    EXPECT_EQ(value("main", "bafter"), "1");
    EXPECT_EQ(value("main", "after"), "1");
    EXPECT_EQ(logged(2).size(), 2u);
    EXPECT_TRUE(loggedContaining(2, "it is already being loaded"));

    config->clear();
    recorder->clear();
    config->loadString("include=" + a + "\n");  // a string load has no file of its own
    EXPECT_EQ(value("main", "after"), "1");
    // Again two: a.cfg is opened once from the string, and only the includes inside b.cfg close a
    // cycle.
    EXPECT_EQ(logged(2).size(), 2u);
}

TEST_F(LoaderIncludes, NestingDeeperThanTheBoundIsRefused) {
    // The chain goes past the bound, so n(depth + 1) does exist on disk and its absence below
    // comes from the bound, not from a file that can't be opened.
    const int files = ConfigurationImpl::Loader::kMaxIncludeDepth + 3;
    for (int i = 0; i < files; ++i)
        writeFile("app/n" + std::to_string(i) + ".cfg",
                  "n" + std::to_string(i) + "=1\ninclude=n" + std::to_string(i + 1) + ".cfg\n");
    EXPECT_TRUE(config->loadFile(dir + "/app/n0.cfg", false));
    const int depth = ConfigurationImpl::Loader::kMaxIncludeDepth;
    // n0 is loaded directly and counts as depth 0, so the file numbered with the bound itself is
    // the last one read.
    EXPECT_EQ(value("main", "n" + std::to_string(depth)), "1");
    EXPECT_EQ(value("main", "n" + std::to_string(depth + 1)), "<missing>");
    EXPECT_TRUE(loggedContaining(2, "more than 16 nested includes"));
}

TEST_F(LoaderIncludes, HardLinkToAnIncludingFileIsACycle) {
    const std::string a = writeFile("app/a.cfg", "visits+=a\ninclude=link.cfg\nafter=1\n");
    ASSERT_EQ(link(a.c_str(), (dir + "/app/link.cfg").c_str()), 0);
    // Resolving the path would unmask this symbolic link but not link.cfg, a second name of the
    // same file. Recognising both takes the identity of the file rather than its path.
    ASSERT_EQ(symlink(a.c_str(), (dir + "/app/sym.cfg").c_str()), 0);
    for (const char* start : {"a.cfg", "sym.cfg"}) {
        config->clear();
        recorder->clear();
        EXPECT_TRUE(config->loadFile(dir + "/app/" + start, false));
        // One visit means that the content was read once, whichever name the load started with.
        EXPECT_EQ(config->getSection("main")->getValue("visits")->count(), 1u) << start;
        EXPECT_EQ(value("main", "after"), "1");
        EXPECT_EQ(logged(2).size(), 1u);
        EXPECT_TRUE(loggedContaining(2, "Can't include configuration file '" + dir +
                                            "/app/link.cfg': it is already being loaded, line 2"));
    }
}

TEST_F(LoaderIncludes, FilesOneLoadOpensAreBounded) {
    // Each of 13 files includes the next one three times: 3^12 loads without a bound.
    for (int i = 0; i < 13; ++i) {
        std::string text = "visits+=" + std::to_string(i) + "\n";
        if (i < 12)
            for (int copy = 0; copy < 3; ++copy)
                text += "include=f" + std::to_string(i + 1) + ".cfg\n";
        writeFile("app/f" + std::to_string(i) + ".cfg", text);
    }
    expectBounded(qel::test::Bounds{std::chrono::seconds(30), 32}, [&] {
        EXPECT_TRUE(config->loadFile(dir + "/app/f0.cfg", false));
        const int limit = ConfigurationImpl::Loader::kMaxFilesPerLoad;
        // Each file read adds one entry to "visits", so the count equals the number of files
        // opened. The file passed to loadFile() counts towards the limit as well.
        EXPECT_EQ(config->getSection("main")->getValue("visits")->count(),
                  static_cast<unsigned>(limit));
        EXPECT_TRUE(loggedContaining(2, "more than 256 files in one load"));
        // When the limit is reached at most 13 files are open in the chain, each with at most
        // three includes left to refuse: 39 messages.
        EXPECT_LE(logged(2).size(), 3u * 13u);  // only the includes still pending are refused

        // The bound is per load: the next one starts afresh.
        config->clear();
        EXPECT_TRUE(config->loadFile(dir + "/app/f11.cfg", false));
        // f11 itself plus three loads of f12, which includes nothing.
        EXPECT_EQ(config->getSection("main")->getValue("visits")->count(), 4u);
    });
}

TEST_F(LoaderIncludes, OnlyRegularFilesAreRead) {
    const std::string fifo = dir + "/fifo.cfg";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string directory = dir + "/app";
    const std::string including = writeFile("including.cfg", "include=" + fifo + "\nafter=1\n");
    // Without a bound on the kind of file, the FIFO blocks for ever and /dev/zero grows until
    // memory runs out.
    expectBounded(qel::test::Bounds{std::chrono::seconds(20), 32}, [&] {
        for (const std::string& path : {fifo, std::string("/dev/zero"), directory}) {
            for (bool binary : {false, true}) {
                // Needed in each pass, since the messages are compared as a whole list with
                // exactly one entry.
                recorder->clear();
                EXPECT_FALSE(config->loadFile(path, binary)) << path;
                EXPECT_EQ(logged(2),
                          std::vector<std::string>{"Can't open configuration file '" + path + "'"});
            }
        }
        // As an include, the FIFO is skipped and the load of the including file still succeeds.
        EXPECT_TRUE(config->loadFile(including, false));
        EXPECT_EQ(value("main", "after"), "1");
    });
}

TEST_F(LoaderIncludes, MissingFileIsAnErrorAndLeavesTheConfigurationAlone) {
    // Unlike an include that is refused, a missing file passed to loadFile() itself makes the call
    // return false.
    EXPECT_FALSE(config->loadFile(dir + "/none.cfg", false));
    EXPECT_TRUE(loggedContaining(2, "Can't open configuration file '" + dir + "/none.cfg'"));
    EXPECT_EQ(config->getSectionCount(), 1);  // only the "main" a loader always creates
}
