#include <gtest/gtest.h>

#include <random>
#include <sstream>

#include "config/ConfigFixture.h"

using qel::test::ConfigFixture;

// Malformed input is reported or stored, never a crash: random bytes, and every truncation of
// a file that uses all of the syntax, plain and scrambled.
using LoaderRobustness = ConfigFixture;

TEST_F(LoaderRobustness, RandomBytes) {
    std::mt19937 random(12345);
    const std::string alphabet = "[]=?+.#%${} \t\r\nab\xEF\xBB\xBF\x0C\x00";
    for (int round = 0; round < 300; ++round) {
        std::string bytes(random() % 200, '\0');
        for (char& b : bytes)
            b = round % 2 ? static_cast<char>(random())
                          : alphabet[random() % (alphabet.size() + 1)];
        config->clear();
        config->loadString(bytes);
        const bool binary = round % 3 == 0;
        config->loadFile(writeFile("r.cfg", round % 4 < 2 ? bytes : scrambled(bytes)), binary);
        std::ostringstream out;
        config->print(out, false);
    }
    SUCCEED();
}

TEST_F(LoaderRobustness, TruncatedFiles) {
    const std::string full =
        "\xEF\xBB\xBF[main]\nlist=a\nlist+=b\nk?=${list}\nr=?%HOME%\n[ s ]\ns.k=1 # c\n"
        "include=missing.cfg\nx=${s.k}%%\n";
    for (const std::string& bytes : {full, scrambled(full)}) {
        for (size_t n = 0; n <= bytes.size(); ++n) {
            config->clear();
            EXPECT_TRUE(config->loadFile(writeFile("t.cfg", bytes.substr(0, n)), false));
            config->loadString(bytes.substr(0, n));
        }
    }
    config->clear();
    config->loadString(full);
    EXPECT_EQ(value(" s ", "x"), "1%");
    EXPECT_EQ(value("main", "k"), "a");
}
