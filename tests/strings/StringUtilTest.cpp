/*
 * Pins down the string helpers and the case-insensitive map ordering with literal inputs and
 * results. Many helpers edit their argument in place, so the table-driven tests copy each text
 * into a fresh string before the call. Helpers that return pieces fill a vector given by the
 * caller, and the tests reuse or pre-fill it to show that old content is dropped. No test depends
 * on another.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include <qel/base/strings/CaseInsensitiveComparer.h>
#include "strings/StringUtil.h"

using qel::base::strings::CaseInsensitiveComparer;
using qel::base::strings::StringUtil;

namespace {

using Pieces = std::vector<std::string>;

TEST(StringUtilTest, TrimRemovesListedCharactersAtTheChosenEnds) {
    struct Case {
        const char* text;
        const char* chars;
        const char* left;
        const char* right;
        const char* both;
    };
    // The characters form a set, not a sequence: "[]][" is trimmed to nothing by "[]". Trimming
    // stops at the first character outside the set, so the blank inside "a b" stays. An empty set
    // removes nothing.
    const Case cases[] = {
        {"[[main]]", "[]", "main]]", "[[main", "main"},
        {"", "[]", "", "", ""},
        {"  \t a b \t", " \t", "a b \t", "  \t a b", "a b"},
        {"[]][", "[]", "", "", ""},
        {"abc", "", "abc", "abc", "abc"},
    };
    for (const Case& c : cases) {
        std::string left(c.text), right(c.text), both(c.text);
        StringUtil::trimLeft(left, c.chars);
        StringUtil::trimRight(right, c.chars);
        StringUtil::trim(both, c.chars);
        EXPECT_EQ(c.left, left) << c.text;
        EXPECT_EQ(c.right, right) << c.text;
        EXPECT_EQ(c.both, both) << c.text;
    }
    // A null set is accepted and, like an empty one, leaves the text alone.
    std::string untouched(" x ");
    StringUtil::trim(untouched, nullptr);
    EXPECT_EQ(" x ", untouched);
}

// The last argument is true when case matters. An affix longer than the text never matches in
// these cases, whichever way the flag is set, and an empty prefix matches.
TEST(StringUtilTest, PrefixSuffixAndContainsHonourCase) {
    EXPECT_TRUE(StringUtil::endsWith("key+", "+", false));
    EXPECT_TRUE(StringUtil::startsWith("--a", "--", false));
    EXPECT_FALSE(StringUtil::startsWith("A", "ab", true));
    EXPECT_FALSE(StringUtil::startsWith("A", "ab", false));
    EXPECT_TRUE(StringUtil::startsWith("Include", "INC", false));
    EXPECT_FALSE(StringUtil::startsWith("Include", "INC", true));
    EXPECT_TRUE(StringUtil::endsWith("file.CFG", ".cfg", false));
    EXPECT_FALSE(StringUtil::endsWith("file.CFG", ".cfg", true));
    EXPECT_FALSE(StringUtil::endsWith("g", ".cfg", false));
    EXPECT_TRUE(StringUtil::contains("Hello World", "o w", false));
    EXPECT_FALSE(StringUtil::contains("Hello World", "o w", true));
    EXPECT_FALSE(StringUtil::contains("ab", "abc", false));
    EXPECT_TRUE(StringUtil::startsWith("x", "", true));
    EXPECT_EQ("mixed 1", StringUtil::toLower("MiXeD 1"));
    EXPECT_EQ("MIXED 1", StringUtil::toUpper("MiXeD 1"));
}

TEST(StringUtilTest, SplitKeepsOrSkipsEmptyPiecesAndTrimsAfterTheTest) {
    struct Case {
        const char* text;
        const char* separator;
        bool skipEmpty;
        const char* trimChars;
        Pieces expected;
    };
    // Splitting an empty text yields one empty piece, or none when empty pieces are skipped. An
    // empty separator leaves the text whole.
    const Case cases[] = {
        {"a,,b", ",", false, nullptr, {"a", "", "b"}},
        {"a,,b", ",", true, nullptr, {"a", "b"}},
        {"", ",", false, nullptr, {""}},
        {"", ",", true, nullptr, {}},
        {",a,", ",", false, nullptr, {"", "a", ""}},
        {"a :: b::c", "::", false, " ", {"a", "b", "c"}},
        // Emptiness is tested before trimming: a blank piece stays as an empty entry.
        {"a, ,b", ",", true, " ", {"a", "", "b"}},
        {"abc", "", false, nullptr, {"abc"}},
    };
    for (const Case& c : cases) {
        // The old entry must vanish, even in the case that produces no pieces.
        Pieces out{"stale"};
        StringUtil::split(c.text, c.separator, out, c.skipEmpty, c.trimChars);
        EXPECT_EQ(c.expected, out) << '"' << c.text << "\" by \"" << c.separator << '"';
    }
}

TEST(StringUtilTest, SplitPathAndTokenize) {
    Pieces out;
    // A leading slash becomes a piece of its own, which keeps absolute and relative paths apart;
    // doubled and trailing slashes add nothing.
    StringUtil::splitPath("/etc//app/", out);
    EXPECT_EQ((Pieces{"/", "etc", "app"}), out);
    StringUtil::splitPath("a/b", out);
    EXPECT_EQ((Pieces{"a", "b"}), out);
    StringUtil::splitPath("", out);
    EXPECT_TRUE(out.empty());

    // Blanks and tabs separate tokens except inside quotes. The quotes and the backslash stay in
    // the token, and an escaped quote does not end it.
    StringUtil::tokenize("  run -f \"my file.cfg\"\t\"a \\\" b\" ", out);
    EXPECT_EQ((Pieces{"run", "-f", "\"my file.cfg\"", "\"a \\\" b\""}), out);
    StringUtil::tokenize(" \t ", out);
    EXPECT_TRUE(out.empty());
}

TEST(StringUtilTest, SubstituteReplacesEachReferenceOnce) {
    std::vector<std::string> names;
    // Records the names in the order they are asked for. LOOP resolves to its own reference, so a
    // substitution that rescanned its output would not come to an end.
    const auto resolver = [&names](const std::string& name) {
        names.push_back(name);
        if (name == "LOOP") {
            return std::string("${LOOP}");
        }
        return "<" + name + ">";
    };
    struct Case {
        const char* text;
        const char* open;
        const char* close;
        const char* expected;
    };
    // Where both delimiters are the same, a doubled one stands for a single literal: "%%%%" gives
    // "%%". An unclosed reference is copied as it is, while "${}" is resolved with an empty name.
    const Case cases[] = {
        {"a ${x} b ${y.z}", "${", "}", "a <x> b <y.z>"},
        {"${LOOP}-${LOOP}", "${", "}", "${LOOP}-${LOOP}"},  // not rescanned
        {"100%% of %HOME%", "%", "%", "100% of <HOME>"},
        {"%%%%", "%", "%", "%%"},
        {"open ${never", "${", "}", "open ${never"},
        {"${}", "${", "}", "<>"},
        {"%A%%B%", "%", "%", "<A><B>"},
    };
    for (const Case& c : cases) {
        std::string text(c.text);
        StringUtil::substitute(text, c.open, c.close, resolver);
        EXPECT_EQ(c.expected, text) << c.text;
    }
    // The table above has already filled the list through the same resolver.
    names.clear();
    std::string text("${a}${b}");
    StringUtil::substitute(text, "${", "}", resolver);
    EXPECT_EQ((std::vector<std::string>{"a", "b"}), names);

    // Neither an empty opening delimiter nor an empty resolver changes the text.
    std::string unchanged("${a}");
    StringUtil::substitute(unchanged, "", "}", resolver);
    StringUtil::substitute(unchanged, "${", "}", StringUtil::Resolver());
    EXPECT_EQ("${a}", unchanged);
}

TEST(StringUtilTest, InPlaceEditing) {
    // One pass over the original text, left to right; what was inserted is not looked at
    // again, so a replacement that recreates from ends too.
    const struct {
        const char* from;
        const char* to;
        const char* text;
        const char* expected;
    } replacements[] = {
        {"aa", "a", "aaaa", "aa"},  {".", "..", "a.b.c", "a..b..c"}, {"ab", "bbaa", "aab", "abbaa"},
        {"ab", "b", "aabb", "abb"}, {"x", "", "xaxbx", "ab"},        {"abc", "X", "ab", "ab"},
        {"", "x", "abc", "abc"},
    };
    // For "ab" to "bbaa" in "aab", the first a is kept and "bbaa" appended, giving "abbaa"; the
    // "ab" now at its start is not replaced. An empty search text changes nothing.
    for (const auto& r : replacements) {
        std::string text(r.text);
        StringUtil::replaceAll(r.from, r.to, text);
        EXPECT_EQ(r.expected, text) << r.from << " -> " << r.to << " in " << r.text;
    }
    std::string s;

    EXPECT_EQ("C:/x/y.txt", StringUtil::toUnixPath("C:\\x\\y.txt"));

    // Suffixes are stripped repeatedly, in whatever order they occur: ".BAK", ".bak", then ".cfg".
    // The empty entry matches any text, so it must not count as a removal or the stripping would
    // never finish.
    s = "file.cfg.bak.BAK";
    StringUtil::removeSuffixes(s, {".bak", ".cfg", ""}, false);
    EXPECT_EQ("file", s);
    s = "file.cfg.BAK";
    StringUtil::removeSuffixes(s, {".bak"}, true);
    EXPECT_EQ("file.cfg.BAK", s);

    // The part behind the separator moves to the front and the separator itself is dropped.
    // Without a separator the text stays.
    s = "key=value";
    StringUtil::rotateAround("=", s);
    EXPECT_EQ("valuekey", s);
    s = "novalue";
    StringUtil::rotateAround("=", s);
    EXPECT_EQ("novalue", s);
}

TEST(StringUtilTest, BoundedCopiesAlwaysTerminate) {
    // Filled without a terminator, so that a copy which forgot to write one would show. The size
    // includes the terminator: "abc" just fits in 4 bytes, while "abcd" is cut to "abc" and
    // reported as false.
    char buffer[4] = {'x', 'x', 'x', 'x'};
    EXPECT_TRUE(StringUtil::copyString(buffer, "abc", sizeof(buffer)));
    EXPECT_STREQ("abc", buffer);
    EXPECT_FALSE(StringUtil::copyString(buffer, "abcd", sizeof(buffer)));
    EXPECT_STREQ("abc", buffer);
    // A null source counts as an empty text and succeeds; a null target or a size of 0 fails, as
    // there is no room even for the terminator.
    EXPECT_TRUE(StringUtil::copyString(buffer, nullptr, sizeof(buffer)));
    EXPECT_STREQ("", buffer);
    EXPECT_FALSE(StringUtil::copyString(nullptr, "a", 4));
    EXPECT_FALSE(StringUtil::copyString(buffer, "a", 0));

    EXPECT_EQ(3u, StringUtil::boundedLength("abc", 10));
    EXPECT_EQ(2u, StringUtil::boundedLength("abc", 2));
    EXPECT_EQ(0u, StringUtil::boundedLength(nullptr, 2));
}

TEST(StringUtilTest, NumberAndHexFormatting) {
    // At least eight digits are written, and more when the value needs them: -1 appears as its
    // 64-bit two's complement, sixteen F's.
    EXPECT_EQ("0x000000FF", StringUtil::toHexString(255));
    EXPECT_EQ("0xFFFFFFFFFFFFFFFF", StringUtil::toHexString(-1));
    EXPECT_EQ("0x00000000", StringUtil::toHexString(0));
    const unsigned char bytes[] = {0x00, 0xAB, 0x7F};
    EXPECT_EQ("00ab7f", StringUtil::toHex(bytes, 3, false));
    EXPECT_EQ("00AB7F", StringUtil::toHex(bytes, 3, true));
    EXPECT_EQ("", StringUtil::toHex(bytes, 0, true));
    // Floating-point values carry up to 15 significant digits without trailing zeros, which hides
    // the rounding of 0.1.
    EXPECT_EQ("0.1", StringUtil::toString(0.1L));
    EXPECT_EQ("3.14159265358979", StringUtil::toString(3.14159265358979323846L));
    EXPECT_EQ("18446744073709551615", StringUtil::toString(18446744073709551615ULL));
    EXPECT_EQ("-42", StringUtil::toString(-42LL));
    // Leading blanks are skipped and parsing ends at the first non-digit. Text without a number
    // gives 0, so callers can't tell it from a real 0.
    EXPECT_EQ(42u, StringUtil::parseUInt(" 42x"));
    EXPECT_EQ(0u, StringUtil::parseUInt("x42"));
    EXPECT_EQ(0u, StringUtil::parseUInt(""));
}

TEST(StringUtilTest, RandomizeTemplateFillsOnlyPlaceholders) {
    // The filled text is random, so only its shape is checked: 9 fixed characters, 4 lowercase hex
    // digits in place of the percent signs, and 2 fixed ones.
    const std::string result = StringUtil::randomizeTemplate("/tmp/qel-%%%%-x");
    ASSERT_EQ(15u, result.size());
    EXPECT_EQ("/tmp/qel-", result.substr(0, 9));
    EXPECT_EQ("-x", result.substr(13));
    for (size_t i = 9; i < 13; ++i) {
        EXPECT_NE(std::string::npos, std::string("0123456789abcdef").find(result[i])) << result;
    }
}

TEST(StringUtilTest, JapaneseClasses) {
    const std::string halfWidth = "\xEF\xBD\xB1\xEF\xBE\x9D";  // U+FF71 U+FF9D
    const std::string katakana = "\xE3\x82\xAB\xE3\x83\xBC";   // U+30AB U+30FC
    const std::string hiragana = "\xE3\x81\x82";               // U+3042
    const std::string kanji = "\xE6\xBC\xA2";                  // U+6F22
    // The "is" checks need every character to belong to the class, the "contains" checks just one.
    // They differ on empty text: isKatakana accepts it, isHalfWidthKatakana does not.
    EXPECT_TRUE(StringUtil::isHalfWidthKatakana(halfWidth));
    EXPECT_FALSE(StringUtil::isHalfWidthKatakana(""));
    EXPECT_FALSE(StringUtil::isHalfWidthKatakana(halfWidth + "a"));
    EXPECT_TRUE(StringUtil::isKatakana(katakana));
    EXPECT_TRUE(StringUtil::isKatakana(""));
    EXPECT_FALSE(StringUtil::isKatakana(hiragana));
    EXPECT_TRUE(StringUtil::containsJapanese("x" + hiragana));
    EXPECT_TRUE(StringUtil::containsJapanese(kanji));
    EXPECT_FALSE(StringUtil::containsJapanese("plain \xC3\xA9"));
    // In these cases containsCjk responds to kanji but not to kana, and containsKana the other way
    // round, with half-width forms included.
    EXPECT_TRUE(StringUtil::containsCjk("a" + kanji));
    EXPECT_FALSE(StringUtil::containsCjk(katakana));
    EXPECT_TRUE(StringUtil::containsKana(halfWidth));
    EXPECT_TRUE(StringUtil::containsKana(hiragana));
    EXPECT_FALSE(StringUtil::containsKana(kanji));
}

TEST(StringUtilTest, CapitalizeName) {
    struct Case {
        const char* text;
        const char* expected;
    };
    // Hyphens start a new word, and two-byte letters change case too. Some words have a fixed
    // form: "van" is lowered inside a text, while "OHG" and Roman numerals stay in capitals, even
    // before a full stop. The literals are split after \xBC because the hex escape would otherwise
    // swallow the "de" that follows.
    const Case cases[] = {
        {"LUDWIG VAN BEETHOVEN STRASSE II", "Ludwig van Beethoven Strasse II"},
        {"van gogh", "Van Gogh"},  // a listed word first in the text keeps its capital
        {"m\xC3\xBCller-l\xC3\xBC"
         "denscheid ohg",
         "M\xC3\xBCller-L\xC3\xBC"
         "denscheid OHG"},
        {"\xC3\xA9TOILE", "\xC3\x89toile"},
        {"a  b", "A  B"},
        {"", ""},
        {"HEINRICH VIII.", "Heinrich VIII."},
    };
    for (const Case& c : cases) {
        std::string text(c.text);
        StringUtil::capitalizeName(text);
        EXPECT_EQ(c.expected, text) << c.text;
    }
}

TEST(StringUtilTest, ByteOrderMarkAndCaseInsensitiveOrdering) {
    EXPECT_EQ("\xEF\xBB\xBF", StringUtil::utf8Bom());
    std::map<std::string, int, CaseInsensitiveComparer> names;
    names["Logger"] = 1;
    // Equal to "Logger" under this comparer, so the value is overwritten and no second entry
    // appears.
    names["LOGGER"] = 2;
    names["apid"] = 3;
    ASSERT_EQ(2u, names.size());
    EXPECT_EQ(2, names["logger"]);
    // Plain byte order would put the capital L before the small a.
    EXPECT_EQ("apid", names.begin()->first);
    // A byte comparison would give the opposite answer for both pairs, since capitals precede
    // small letters there.
    EXPECT_FALSE(CaseInsensitiveComparer()("B", "a"));
    EXPECT_TRUE(CaseInsensitiveComparer()("a", "B"));
}

}  // namespace
