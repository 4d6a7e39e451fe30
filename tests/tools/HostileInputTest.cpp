// qel-dlt-decode on files built to make it allocate or work without bound, and on the seeds of
// its fuzzer: every file is read to its end within bounded memory, in every output form, and
// what was wrong is named in the summary; a filter that leaves the records out spares their
// payloads.
#include <dirent.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "HostileInputs.h"
#include "PeakMemory.h"
#include "support/TempDir.h"

namespace {

using qel::test::MeasuredRun;
using qel::test::readFile;
using qel::test::runMeasured;
using qel::test::TempDir;

const std::string kTool = QEL_DLT_DECODE;
// What the tool may take for any input.
constexpr long kPeakBoundKb = 100 * 1024;

// Cuts from the last occurrence of the prefix to the end, so earlier messages with the same prefix
// are dropped. Without one it returns an empty string, on which the searches for summary text
// below fail instead of passing unnoticed.
std::string summaryOf(const std::string& err) {
    const size_t at = err.rfind("qel-dlt-decode: ");
    return at == std::string::npos ? "" : err.substr(at);
}

// Runs nine inputs in six forms, 54 runs of the tool. Exit status and memory are checked in all of
// them, the summary only without options and with a filter.
TEST(DecodeHostileInput, EveryFileIsReadWithinBoundedMemoryInEveryForm) {
    if (!qel::test::canMeasureRuns())
        GTEST_SKIP() << "GNU time (/usr/bin/time) is missing";
    TempDir dir("qel-decode-hostile");
    // Rows pair with inputs() by position, so a new input needs its row at the same place here.
    const struct {
        const char* input;
        const char* summary;  // part of the summary without filters
    } named[] = {
        {"62 MiB of tiny unknown fields", "1 corrupt compressed payload"},
        {"15 MiB of tiny unknown fields", "1 record too large to show whole"},
        {"known fields out of order", "1 record too large to show whole"},
        {"99 nested groups", "1 record too large to show whole"},
        {"application type: tiny unknown fields", "1 unknown message type"},
        {"application type: 99 nested groups", "1 unknown message type"},
        {"200 cut zlib streams", "payloads left compressed (inflate bound reached)"},
        {"200 valid zlib bombs", "payloads left compressed (inflate bound reached)"},
        {"fragment sets that never complete", "80 incomplete fragment sets"},
    };
    const std::vector<std::vector<std::string>> forms = {
        {},
        {"--json"},
        {"--descriptors", QEL_TEST_DESCRIPTORS},
        {"--descriptors", QEL_TEST_DESCRIPTORS, "--json"},
        {"--app", "NONE"},
        {"--json", "--context", "^nothing$"},
    };
    const auto inputs = qel::test::hostile::inputs();
    // Must stop the test on a mismatch: the loop runs to inputs.size() and indexes named with the
    // same i.
    ASSERT_EQ(std::size(named), inputs.size());
    for (size_t i = 0; i < inputs.size(); ++i) {
        ASSERT_STREQ(named[i].input, inputs[i].name);
        const std::string path = dir.write("hostile.dlt", inputs[i].bytes);
        for (const auto& form : forms) {
            std::vector<std::string> argv{kTool};
            argv.insert(argv.end(), form.begin(), form.end());
            argv.push_back(path);
            const std::string what =
                std::string(inputs[i].name) + (form.empty() ? "" : " with " + form[0]);
            const MeasuredRun r = runMeasured(argv, dir);
            // Damaged payloads still mean exit status 0; they show up in the summary instead.
            EXPECT_EQ(0, r.status) << what << "\n" << r.err;
            if (qel::test::kPeakMemoryMeaningful) {
                // The bound is 102400 kB, or 100 MiB: a 62 MiB payload fits once when inflated,
                // but two whole copies (124 MiB) do not.
                EXPECT_LT(r.peakKb, kPeakBoundKb) << what;
            }
            const std::string summary = summaryOf(r.err);
            // The size test comes first, so {} and {"--json"} never reach form[1]. {"--json",
            // "--context", ...} is recognised by its second element.
            const bool filtered =
                form.size() >= 2 && (form[0] == "--app" || form[1] == "--context");
            if (filtered) {
                // Even the corrupt inputs must report no problems here, since payloads of records
                // filtered out are not to be unpacked. The leading space keeps "10 records shown"
                // from matching.
                EXPECT_NE(std::string::npos, summary.find(" 0 records shown, no problems"))
                    << what << ": " << summary;
            } else if (form.empty()) {
                EXPECT_NE(std::string::npos, summary.find(named[i].summary))
                    << what << ": " << summary;
            }
        }
    }
}

// The seeds of the fuzzer (tests/fuzz/corpus/dlt_decode) start with a byte that steers the
// fuzz target; the rest is a file.
TEST(DecodeHostileInput, FuzzSeedsAreReadWithinBoundedMemory) {
    if (!qel::test::canMeasureRuns())
        GTEST_SKIP() << "GNU time (/usr/bin/time) is missing";
    TempDir dir("qel-decode-seeds");
    const std::string corpus = std::string(QEL_SOURCE_DIR) + "/tests/fuzz/corpus/dlt_decode";
    DIR* d = ::opendir(corpus.c_str());
    ASSERT_NE(nullptr, d) << corpus;
    std::vector<std::string> seeds;
    // Skips "." and ".." along with hidden files.
    while (const dirent* e = ::readdir(d))
        if (e->d_name[0] != '.')
            seeds.push_back(e->d_name);
    ::closedir(d);
    // Without a minimum, an empty corpus would pass with nothing checked.
    EXPECT_GE(seeds.size(), 10u);
    for (const std::string& seed : seeds) {
        const std::string bytes = readFile(corpus + "/" + seed);
        // An empty seed has no steering byte, and substr(1) on it would throw. A seed of one byte
        // is fine and gives an empty file.
        ASSERT_FALSE(bytes.empty()) << seed;
        const std::string path = dir.write("seed.dlt", bytes.substr(1));
        for (const bool json : {false, true}) {
            std::vector<std::string> argv{kTool, "--descriptors", QEL_TEST_DESCRIPTORS};
            if (json)
                argv.push_back("--json");
            argv.push_back(path);
            const MeasuredRun r = runMeasured(argv, dir);
            EXPECT_EQ(0, r.status) << seed << "\n" << r.err;
            if (qel::test::kPeakMemoryMeaningful) {
                EXPECT_LT(r.peakKb, kPeakBoundKb) << seed;
            }
            // Seeds differ in what is wrong with them, so this only asks that the run got as far
            // as its summary, whatever follows the count.
            EXPECT_NE(std::string::npos, summaryOf(r.err).find(" shown, ")) << seed;
        }
    }
}

}  // namespace
