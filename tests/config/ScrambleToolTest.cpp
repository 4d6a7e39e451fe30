/*
 * Runs the scramble tool as a child process and checks its exit status, output files and error
 * text against the fixture's own scrambling and loading. The run() helper replaces out and err on
 * each call, so a result has to be checked before the next call. When QEL_CFGSCRAMBLE is not
 * defined, the tests are skipped.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/ConfigFixture.h"
#include "support/ChildProcess.h"

using qel::test::ConfigFixture;
using qel::test::readFile;

// The qel-cfgscramble tool, run as a user would.
class ScrambleTool : public ConfigFixture {
protected:
    void SetUp() override {
#ifndef QEL_CFGSCRAMBLE
        // Returns from SetUp at once, so the fixture is not prepared and the test body does not
        // run.
        GTEST_SKIP() << "tools are not built";
#endif
        ConfigFixture::SetUp();
    }

    // Exit status of the tool with the arguments and standard input; its standard output in
    // out and its standard error in err.
    int run(std::vector<std::string> arguments, const std::string& input = "") {
#ifdef QEL_CFGSCRAMBLE
        arguments.insert(arguments.begin(), QEL_CFGSCRAMBLE);
        qel::test::ChildOptions options;
        options.input = input;
        const qel::test::ChildResult result = qel::test::runProgram(arguments, options);
        out = result.out;
        err = result.err;
        return result.status;
#else
        (void)arguments;
        (void)input;
        // Keeps the helper compiling without the tool; SetUp has already skipped the test by then.
        return -1;
#endif
    }

    std::string out;
    std::string err;
};

TEST_F(ScrambleTool, ScrambledOutputLoadsAndUnscramblesBack) {
    const std::string text = "[DLT]\nLogger=file\nlevel=4\n";
    const std::string plain = writeFile("plain.cfg", text);
    ASSERT_EQ(run({"-o", dir + "/s.cfg", plain}), 0) << err;
    EXPECT_EQ(readFile(dir + "/s.cfg"), scrambled(text));
    EXPECT_TRUE(config->loadFile(dir + "/s.cfg", true));
    EXPECT_EQ(value("DLT", "Logger"), "file");

    // Without -o the result goes to standard output; without a file name, as in the next call, the
    // text comes from standard input.
    ASSERT_EQ(run({"-d", dir + "/s.cfg"}), 0) << err;
    EXPECT_EQ(out, text);
    ASSERT_EQ(run({}, text), 0) << err;
    EXPECT_EQ(out, scrambled(text));
    // A dash names standard output after -o and standard input as the file; empty input must
    // succeed too.
    ASSERT_EQ(run({"-o", "-", "-"}, ""), 0) << err;
    EXPECT_EQ(out, scrambled(""));
}

TEST_F(ScrambleTool, RefusesWithAMessageAndNonZeroStatus) {
    const std::string plain = writeFile("plain.cfg", "k=1\n");
    const std::string existing = writeFile("existing.cfg", "keep\n");
    const struct {
        std::vector<std::string> arguments;
        const char* message;
    } cases[] = {
        {{dir + "/missing.cfg"}, "cannot read"},
        {{dir}, "cannot read"},
        {{"-o", existing, plain}, "exists (use -f to replace it)"},
        {{"-d", plain}, "is not a scrambled configuration file"},
        {{"-o", dir + "/nodir/x.cfg", plain}, "cannot write"},
        {{"-x"}, "Usage"},
        {{"a", "b"}, "Usage"},
    };
    for (const auto& c : cases) {
        // run() takes its arguments by value, so front() is still the case's own first argument
        // and not the program path.
        EXPECT_NE(run(c.arguments), 0) << c.arguments.front();
        EXPECT_NE(err.find(c.message), std::string::npos) << c.arguments.front() << ": " << err;
    }
    // The refused -o case above must have left the file's content alone.
    EXPECT_EQ(readFile(existing), "keep\n");

    ASSERT_EQ(run({"-f", "-o", existing, plain}), 0) << err;
    EXPECT_EQ(readFile(existing), scrambled("k=1\n"));
    // This relies on the -f run just before, which left scrambled content in the file.
    EXPECT_NE(run({existing}), 0);
    EXPECT_NE(err.find("already scrambled"), std::string::npos) << err;
}
