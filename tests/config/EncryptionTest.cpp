/*
 * Checks the scrambling from the bytes up: first the buffer functions against a second
 * implementation and fixed bytes, then the two stream filters on short sources, then whole files
 * loaded through the configuration. The file tests write through the fixture and read back the
 * stored values, the logged errors and the load path taken. Their loops clear the configuration
 * before each load, and the recorder wherever log output is examined, so that one case can't
 * satisfy the next.
 */
#include <gtest/gtest.h>

#include <sstream>

#include <boost/iostreams/device/array.hpp>
#include <boost/iostreams/filtering_stream.hpp>

#include <qel/base/version/BuildInfo.h>

#include "config/ConfigFixture.h"
#include "config/ConfigurationLoader.h"
#include "config/DecryptionFilters.h"
#include "config/Encryption.h"

using namespace qel::base::config;
using qel::test::ConfigFixture;

namespace {

// Built with an explicit length, so the signature is taken as a fixed number of bytes and needs no
// terminating NUL.
const std::string kSignatureText(crypt::kSignature, crypt::kSignatureSize);

// Pulls bytes through a default-constructed Filter and returns what comes out. The source has to
// be pushed last, since it completes the chain and makes it readable.
template <typename Filter>
std::string filtered(const std::string& bytes) {
    boost::iostreams::filtering_istream in;
    in.push(Filter());
    in.push(boost::iostreams::array_source(bytes.data(), bytes.size()));
    std::ostringstream out;
    // When the filter yields nothing, this insertion sets failbit on out; str() then still returns
    // the empty string that the table expects.
    out << in.rdbuf();
    return out.str();
}

std::string allBytes() {
    std::string s;
    // The counter is an int because an 8-bit one would wrap before reaching 256 and the loop would
    // not end.
    for (int i = 0; i < 256; ++i)
        s += static_cast<char>(i);
    return s;
}

}  // namespace

TEST(Scrambling, KeepsLengthRoundTripsAndRestartsPerBuffer) {
    // Two identical halves, so a difference between their scrambled forms can come only from the
    // running state.
    const std::string plain = allBytes() + allBytes();
    std::string buffer = plain;
    ASSERT_TRUE(encryptBuffer(&buffer[0], buffer.size()));
    EXPECT_EQ(buffer.size(), plain.size());
    EXPECT_NE(buffer, plain);
    // The state runs over the whole buffer: the two halves scramble differently.
    EXPECT_NE(buffer.substr(0, 256), buffer.substr(256));
    ASSERT_TRUE(decryptBuffer(&buffer[0], buffer.size()));
    EXPECT_EQ(buffer, plain);

    // A null buffer and a zero length are each refused with false.
    EXPECT_FALSE(encryptBuffer(nullptr, 4));
    EXPECT_FALSE(decryptBuffer(&buffer[0], 0));
}

TEST(Scrambling, MatchesTheSchemeByteForByte) {
    // The scheme written out once more, independently: plain = (c ^ s) + addend, and the state
    // is fed with the scrambled byte, s = c + s * multiplier.
    const uint8_t seed = QEL_CRYPT_SEED, addend = QEL_CRYPT_ADDEND,
                  multiplier = QEL_CRYPT_MULTIPLIER;
    const std::string plain = "[DLT]\nLogger=file\n" + allBytes();
    std::string expected;
    uint8_t state = seed;
    for (const char p : plain) {
        // With seed 0x5A, addend 0x3B and multiplier 0x65, '[' is 0x5B: 0x5B - 0x3B = 0x20, and
        // 0x20 ^ 0x5A = 0x7A. The state becomes 0x7A + 0x5A * 0x65, cut to 8 bits: 0xFC. Then 'D'
        // (0x44) gives 0x09 ^ 0xFC = 0xF5.
        const uint8_t c = static_cast<uint8_t>(static_cast<uint8_t>(p - addend) ^ state);
        expected += static_cast<char>(c);
        state = static_cast<uint8_t>(c + state * multiplier);
    }
    std::string buffer = plain;
    ASSERT_TRUE(encryptBuffer(&buffer[0], buffer.size()));
    EXPECT_EQ(buffer, expected);
    ASSERT_TRUE(decryptBuffer(&buffer[0], buffer.size()));
    EXPECT_EQ(buffer, plain);

    // A known answer for the constants this tree ships with.
    if (seed != 0x5A || addend != 0x3B || multiplier != 0x65)
        GTEST_SKIP() << "built with other scrambling constants";
    // Reached only with the three constants tested above. With others the comparison against the
    // written-out scheme has already run before the skip.
    const unsigned char known[] = {0x7A, 0xF5, 0x70, 0xAC, 0x37, 0x4F, 0xDE, 0xBD, 0xE6,
                                   0xB4, 0x86, 0x55, 0xFD, 0xB3, 0x85, 0xCD, 0x13, 0x5F};
    std::string text = "[DLT]\nLogger=file\n";
    // The second encryption in this test: it gives the known bytes only if the state starts from
    // the seed again.
    encryptBuffer(&text[0], text.size());
    EXPECT_EQ(text, std::string(reinterpret_cast<const char*>(known), sizeof known));
}

TEST(Scrambling, ConcatenatedFilesDoNotDecryptAsOneStream) {
    std::string a = "first=1\n", b = "second=2\n";
    encryptBuffer(&a[0], a.size());
    encryptBuffer(&b[0], b.size());
    // The first 8 bytes are a and decrypt normally. From byte 8 on the state has been fed by a,
    // whereas b was scrambled from the seed, so its text does not come back.
    std::string joined = a + b;
    decryptBuffer(&joined[0], joined.size());
    EXPECT_EQ(joined.substr(0, 8), "first=1\n");
    EXPECT_NE(joined.substr(8), "second=2\n");
}

TEST(DecryptionFilters, TableOfSources) {
    std::string body = "k=v\n";
    encryptBuffer(&body[0], body.size());
    const struct {
        std::string source;
        // Decrypted text after a full signature, otherwise the source unchanged. A source that
        // ends or departs partway through the signature must still give back the bytes that
        // matched.
        std::string autoOut;
        // The same after a full signature, but nothing at all without one.
        std::string binaryOut;
    } cases[] = {
        {kSignatureText + body, "k=v\n", "k=v\n"},
        {"plain text\n", "plain text\n", ""},
        {"", "", ""},
        {kSignatureText, "", ""},
        {kSignatureText.substr(0, 3), kSignatureText.substr(0, 3), ""},
        {kSignatureText.substr(0, 3) + "rest", kSignatureText.substr(0, 3) + "rest", ""},
        {kSignatureText.substr(0, 5) + "x", kSignatureText.substr(0, 5) + "x", ""},
        {"\x0C", "\x0C", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(filtered<AutoDecryptionFilter>(c.source), c.autoOut);
        EXPECT_EQ(filtered<BinaryDecryptionFilter>(c.source), c.binaryOut);
    }
}

using ScrambledFiles = ConfigFixture;

TEST_F(ScrambledFiles, LoadLikeThePlainTextOnBothPaths) {
    const std::string line = "[sec]\nkey=value with blanks\nlist=a\nlist+=b\n";
    // This comment line alone is longer than the limit, which pushes the second case onto the
    // streamed path.
    const std::string big = std::string(ConfigurationImpl::Loader::kBufferedLimit, '#') + "\n";
    const struct {
        std::string text;
        bool buffered;
    } cases[] = {{line, true}, {line + big, false}};
    for (const auto& c : cases) {
        for (bool binary : {false, true}) {
            config->clear();
            recorder->clear();
            const std::string path = writeFile("s.cfg", scrambled(c.text));
            EXPECT_TRUE(config->loadFile(path, binary));
            EXPECT_EQ(value("sec", "key"), "value with blanks");
            EXPECT_EQ(config->getSection("sec")->getValue("list")->count(), 2u);
            EXPECT_EQ(bufferedPathUsed(), c.buffered) << c.text.size();
            EXPECT_TRUE(logged(2).empty());
        }
    }
}

TEST_F(ScrambledFiles, BufferedAndStreamedPathsMeetAt512KiB) {
    // Files of one setting padded with comment lines to an exact size.
    // One setting and one long comment line, to an exact size.
    const auto fileOfSize = [](size_t size) {
        std::string s = "k=1\n";
        // Pads with one comment line that has no final newline. The size must be at least 4, or
        // resize would cut into the setting itself.
        s.resize(size, '#');
        return s;
    };
    const size_t limit = ConfigurationImpl::Loader::kBufferedLimit;
    const struct {
        size_t size;
        bool buffered;
    } cases[] = {{limit - 1, true}, {limit, false}, {limit + 1, false}, {7, true}, {6, false}};
    // The buffered path covers 7 bytes up to limit - 1. A file of 6 bytes is streamed, as is one
    // of exactly limit bytes.
    for (const auto& c : cases) {
        config->clear();
        recorder->clear();
        std::string text = c.size >= 7 ? fileOfSize(c.size) : std::string("k=1\n#\n");
        ASSERT_EQ(text.size(), c.size);
        EXPECT_TRUE(config->loadFile(writeFile("p.cfg", text), false));
        EXPECT_EQ(value("main", "k"), "1") << c.size;
        EXPECT_EQ(bufferedPathUsed(), c.buffered) << c.size;
    }
}

TEST_F(ScrambledFiles, PartialSignatureInAPlainFileStaysText) {
    const std::string prefix = kSignatureText.substr(0, 3);
    for (size_t pad : {size_t(0), size_t(600 * 1024)}) {
        config->clear();
        // The start of the signature serves as a key here, so losing or changing one of its bytes
        // would make the lookup fail. The newlines add size but no settings.
        const std::string text = prefix + "=x\nk=1\n" + std::string(pad, '\n');
        EXPECT_TRUE(config->loadFile(writeFile("p.cfg", text), false));
        EXPECT_EQ(value("main", prefix), "x") << pad;
        EXPECT_EQ(value("main", "k"), "1") << pad;
    }
}

TEST_F(ScrambledFiles, PlainFileLoadedAsBinaryGivesNothing) {
    for (size_t pad : {size_t(0), size_t(600 * 1024)}) {
        config->clear();
        recorder->clear();
        // The load counts as successful because the file could be opened. Without a signature no
        // text reaches the parser, and nothing is logged at level 2 or 3.
        EXPECT_TRUE(config->loadFile(writeFile("p.cfg", "k=1\n" + std::string(pad, '\n')), true));
        EXPECT_FALSE(config->getSection("main")->has("k"));
        EXPECT_TRUE(logged(2).empty());
        EXPECT_TRUE(logged(3).empty());
    }
}

TEST_F(ScrambledFiles, KpiMonitorsTimeTheLoad) {
    // The comment line brings the file to 19 bytes; below 7 the load would be streamed and
    // "load_buffered" would not appear.
    EXPECT_TRUE(config->loadFile(writeFile("t.cfg", "k=1\n# enough bytes\n"), false));
    const auto names = monitorsLogged();
    EXPECT_NE(std::find(names.begin(), names.end(), "ProcessFile"), names.end());
    EXPECT_NE(std::find(names.begin(), names.end(), "load_buffered"), names.end());
    for (const auto& c : recorder->callsOf(qel::test::RecordingMessageLogger::PROTOBUF))
        EXPECT_EQ(c.name, "qel::base::config::ConfigurationImpl::Loader::KPI");
}
