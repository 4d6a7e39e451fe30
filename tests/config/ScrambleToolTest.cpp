#include <gtest/gtest.h>

#include <stdio.h>
#include <sys/wait.h>

#include <fstream>
#include <sstream>

#include "config/ConfigFixture.h"

using qel::test::ConfigFixture;

// The qel-cfgscramble tool, run as a user would.
class ScrambleTool : public ConfigFixture {
protected:
    void SetUp() override {
#ifndef QEL_CFGSCRAMBLE
        GTEST_SKIP() << "tools are not built";
#endif
        ConfigFixture::SetUp();
    }

    // Exit status of the tool with the arguments; its standard error in err.
    int run(const std::string& arguments) {
#ifdef QEL_CFGSCRAMBLE
        const std::string command =
            std::string("'") + QEL_CFGSCRAMBLE + "' " + arguments + " 2>'" + dir + "/err'";
        const int status = system(command.c_str());
        err = read(dir + "/err");
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
#else
        (void)arguments;
        return -1;
#endif
    }

    static std::string read(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }

    std::string err;
};

TEST_F(ScrambleTool, ScrambledOutputLoadsAndUnscramblesBack) {
    const std::string text = "[DLT]\nLogger=file\nlevel=4\n";
    const std::string plain = writeFile("plain.cfg", text);
    ASSERT_EQ(run("-o '" + dir + "/s.cfg' '" + plain + "'"), 0) << err;
    EXPECT_EQ(read(dir + "/s.cfg"), scrambled(text));
    EXPECT_TRUE(config->loadFile(dir + "/s.cfg", true));
    EXPECT_EQ(value("DLT", "Logger"), "file");

    ASSERT_EQ(run("-d '" + dir + "/s.cfg' > '" + dir + "/back.cfg'"), 0) << err;
    EXPECT_EQ(read(dir + "/back.cfg"), text);
    ASSERT_EQ(run("< '" + plain + "' > '" + dir + "/piped.cfg'"), 0) << err;
    EXPECT_EQ(read(dir + "/piped.cfg"), scrambled(text));
    ASSERT_EQ(run("-o - - < '" + writeFile("empty.cfg", "") + "' > '" + dir + "/e.cfg'"), 0);
    EXPECT_EQ(read(dir + "/e.cfg"), scrambled(""));
}

TEST_F(ScrambleTool, RefusesWithAMessageAndNonZeroStatus) {
    const std::string plain = writeFile("plain.cfg", "k=1\n");
    const std::string existing = writeFile("existing.cfg", "keep\n");
    const struct {
        std::string arguments;
        const char* message;
    } cases[] = {
        {"'" + dir + "/missing.cfg'", "cannot read"},
        {"'" + dir + "'", "cannot read"},
        {"-o '" + existing + "' '" + plain + "'", "exists (use -f to replace it)"},
        {"-d '" + plain + "'", "is not a scrambled configuration file"},
        {"-o '" + dir + "/nodir/x.cfg' '" + plain + "'", "cannot write"},
        {"-x", "Usage"},
        {"a b", "Usage"},
    };
    for (const auto& c : cases) {
        EXPECT_NE(run(c.arguments), 0) << c.arguments;
        EXPECT_NE(err.find(c.message), std::string::npos) << c.arguments << ": " << err;
    }
    EXPECT_EQ(read(existing), "keep\n");

    ASSERT_EQ(run("-f -o '" + existing + "' '" + plain + "'"), 0) << err;
    EXPECT_EQ(read(existing), scrambled("k=1\n"));
    EXPECT_NE(run("'" + existing + "'"), 0);
    EXPECT_NE(err.find("already scrambled"), std::string::npos) << err;
}
