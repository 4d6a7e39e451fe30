/*
 * Feeds the configuration loader random, truncated and oversized input and checks that it stays
 * within set limits of time and memory. Each test wraps its loads in expectBounded and then looks
 * at both the stored values and the log. The limits on one value, on one line and on the
 * substitutions of a load are tested separately, each with input that breaks one of them. Ordinary
 * lines around the offending ones must still be loaded.
 */
#include <gtest/gtest.h>

#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "config/Bounded.h"
#include "config/ConfigFixture.h"
#include "config/ConfigurationLoader.h"

using qel::base::config::ConfigurationImpl;
using qel::test::Bounds;
using qel::test::ConfigFixture;
using qel::test::expectBounded;

namespace {

using Loader = ConfigurationImpl::Loader;

// Eleven lines, each key ten copies of the one before: k10 would be 10^11 bytes.
std::string growingReferences() {
    // The text itself is tiny, 555 bytes; only resolving the references multiplies it, to 100
    // bytes for k1, 1000 for k2 and so on.
    std::string text = "k0=0123456789\n";
    for (int i = 1; i <= 10; ++i) {
        text += "k" + std::to_string(i) + "=";
        for (int copy = 0; copy < 10; ++copy)
            text += "${k" + std::to_string(i - 1) + "}";
        text += "\n";
    }
    return text;
}

// Looks at every entry, not just the first of each key, so appended entries count too; without any
// entries the result is 0.
size_t longestValue(const ConfigurationImpl& configuration) {
    size_t longest = 0;
    for (int i = 0; i < configuration.getSectionCount(); ++i) {
        const auto section = configuration.getSection(i).second;
        for (int k = 0; k < section->getValueCount(); ++k) {
            const auto value = section->getValue(k).second;
            for (unsigned e = 0; e < value->count(); ++e)
                longest = std::max(longest, value->getString(e, "").size());
        }
    }
    return longest;
}

}  // namespace

// Malformed and hostile input is reported or stored, within bounds of time and memory, and
// never escapes as an exception: random bytes, every truncation of a file that uses all of the
// syntax (plain and scrambled), and input made to grow.
using LoaderRobustness = ConfigFixture;

TEST_F(LoaderRobustness, RandomBytes) {
    expectBounded(Bounds{std::chrono::seconds(60), 64}, [&] {
        std::mt19937 random(12345);
        // The string ends before the \x00, as it is built from a C string. The zero byte still
        // gets drawn: the index below can equal size(), where operator[] yields '\0'.
        const std::string alphabet = "[]=?+.#%${} \t\r\nab\xEF\xBB\xBF\x0C\x00";
        for (int round = 0; round < 300; ++round) {
            std::string bytes(random() % 200, '\0');
            for (char& b : bytes)
                b = round % 2 ? static_cast<char>(random())
                              : alphabet[random() % (alphabet.size() + 1)];
            config->clear();
            EXPECT_TRUE(config->loadString(bytes));
            // The choices repeat with periods 2, 3 and 4, so every 12 rounds cover each mix of
            // byte source, binary flag and plain or scrambled file.
            const bool binary = round % 3 == 0;
            // A regular file of any content is read.
            EXPECT_TRUE(config->loadFile(
                writeFile("r.cfg", round % 4 < 2 ? bytes : scrambled(bytes)), binary));
            std::ostringstream out;
            // Whatever the garbage was stored as must also print and load again; here only the
            // success of the load is checked, not equality.
            config->print(out, false);
            EXPECT_TRUE(config->loadString(out.str()));
        }
    });
}

TEST_F(LoaderRobustness, TruncatedFiles) {
    const std::string full =
        "\xEF\xBB\xBF[main]\nlist=a\nlist+=b\nk?=${list}\nr=?%HOME%\n[ s ]\ns.k=1 # c\n"
        "include=missing.cfg\nx=${s.k}%%\n";
    for (const std::string& bytes : {full, scrambled(full)}) {
        // Runs from the empty file up to and including the complete one.
        for (size_t n = 0; n <= bytes.size(); ++n) {
            config->clear();
            EXPECT_TRUE(config->loadFile(writeFile("t.cfg", bytes.substr(0, n)), false));
            config->loadString(bytes.substr(0, n));
        }
    }
    config->clear();
    config->loadString(full);
    // The trailing comment of s.k is cut off and %% becomes one percent sign, giving "1%". The
    // include of a file that is not there does not keep the line after it from being read.
    EXPECT_EQ(value(" s ", "x"), "1%");
    EXPECT_EQ(value("main", "k"), "a");
}

TEST_F(LoaderRobustness, ReferencesThatGrowStopAtTheValueBoundInEveryEntryPoint) {
    const std::string text = growingReferences();
    const std::string path = writeFile("grow.cfg", text);
    std::vector<std::string> arguments = {"prog"};
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);)
        arguments.push_back("--" + line);
    // Collected only after the last push_back, since a growing vector may move its strings and
    // leave earlier pointers dangling.
    std::vector<char*> argv;
    for (auto& a : arguments)
        argv.push_back(&a[0]);

    const struct {
        const char* entryPoint;
        std::function<bool()> load;
    } cases[] = {
        {"loadString", [&] { return config->loadString(text); }},
        {"loadFile", [&] { return config->loadFile(path, false); }},
        {"load",
         [&] {
             std::istringstream in(text);
             return config->load(in, true, true);
         }},
        {"parseCommandLine",
         [&] {
             return config->parseCommandLine(static_cast<int>(argv.size()), argv.data(), true,
                                             true);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.entryPoint);
        expectBounded(Bounds{std::chrono::seconds(30), 32}, [&] {
            // Both are reset for each entry point; otherwise values and messages of the previous
            // one could satisfy the checks below.
            config->clear();
            recorder->clear();
            EXPECT_TRUE(c.load());
            // k4 (10^5 bytes) is within the bound, k5 is refused once, and the later ones
            // refer to a key that is not there.
            EXPECT_EQ(value("main", "k4").size(), 100000u);
            // k5 was never stored, whereas k10 is stored with an empty value, so the two read
            // differently.
            EXPECT_EQ(value("main", "k5"), "<missing>");
            EXPECT_EQ(value("main", "k10"), "");
            EXPECT_LE(longestValue(*config), Loader::kMaxValueSize);
            EXPECT_EQ(logged(2).size(), 1u);
            EXPECT_TRUE(loggedContaining(2, "value of key 'k5' longer than 262144 bytes not set"));
        });
    }
}

TEST_F(LoaderRobustness, CopiesOfALargeValueStopAtTheBudgetOfTheLoad) {
    // 200 KiB copied by 1000 short lines would be 200 MB.
    std::string text = "big=" + std::string(200 * 1024, 'x') + "\n";
    for (int i = 0; i < 1000; ++i)
        text += "c" + std::to_string(i) + "=${big}\n";
    text += "after=1\n";
    expectBounded(Bounds{std::chrono::seconds(30), 64}, [&] {
        EXPECT_TRUE(config->loadString(text));
        const auto main = config->getSection("main");
        // 16777216 / 204800 is 81 after rounding down, so c0 to c80 are set and c81 is the first
        // to be refused. A single copy is below the 262144 bytes allowed for one value, so only
        // the total can stop it.
        const size_t copies = Loader::kMaxSubstitutedBytes / (200 * 1024);
        EXPECT_TRUE(main->has("c" + std::to_string(copies - 1)));
        EXPECT_FALSE(main->has("c" + std::to_string(copies)));
        // A line without references is still loaded after the budget has run out.
        EXPECT_EQ(value("main", "after"), "1");
        EXPECT_EQ(logged(2).size(), 1u);  // once for the load, not once per line
        EXPECT_TRUE(loggedContaining(2, "substitutions of one load exceed 16777216 bytes"));
    });
}

TEST_F(LoaderRobustness, OverlongLinesAndArgumentsAreSkipped) {
    const std::string longLine = "long=" + std::string(Loader::kMaxLineSize, 'x');
    const std::string text = "before=1\n" + longLine + "\nafter=1\n";
    expectBounded(Bounds{std::chrono::seconds(30), 64}, [&] {
        EXPECT_TRUE(config->loadString(text));
        // Has to be checked before the file is loaded, because the message for the file contains
        // this text as well.
        EXPECT_TRUE(loggedContaining(2, "line longer than 2097152 bytes skipped, line 2"));
        EXPECT_TRUE(config->loadFile(writeFile("long.cfg", text), false));  // streamed
        EXPECT_TRUE(loggedContaining(2, "line longer than 2097152 bytes skipped, line 2 file"));
        EXPECT_EQ(value("main", "after"), "1");
        EXPECT_FALSE(config->getSection("main")->has("long"));

        // The argument is skipped on its own, and the message names its index in argv. The option
        // after it still takes effect.
        std::string option = "--" + longLine;
        std::string prog = "prog", next = "--next=1";
        char* argv[] = {&prog[0], &option[0], &next[0]};
        EXPECT_TRUE(config->parseCommandLine(3, argv, true, true));
        EXPECT_TRUE(loggedContaining(2, "command line option 1 longer than 2097152 bytes"));
        EXPECT_EQ(value("main", "next"), "1");
    });
}
