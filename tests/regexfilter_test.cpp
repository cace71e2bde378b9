/*
 * Exercises RegexFilter and MessageFilter, which compile a pattern and then search a byte range
 * given by pointer and length. Each test builds a fresh filter and calls Compile before Search,
 * because a failed Compile leaves the filter uncompiled and Search then reports NotFound.
 * RegexFilter reports one of three results: Found, NotFound, or GaveUp when a match limit stops
 * runaway backtracking. MessageFilter turns a match into keep or drop according to its exclude
 * flag, and it keeps the message when it has no expression or gives up.
 */
#include "output/regexfilter.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace zarn {
namespace {

using Result = RegexFilter::SearchResult;

// Turns a result into text, so a failed EXPECT_EQ prints a readable name instead of an enum value;
// any value other than Found or NotFound prints as "GaveUp".
const char* Name(Result r) {
    return r == Result::Found ? "Found" : r == Result::NotFound ? "NotFound" : "GaveUp";
}

// Appends whole units until the text reaches at least `length`, then cuts it to exactly `length`,
// so the last unit may be partial: Repeat("ab", 5) gives "ababa". The reserve covers the final
// append that overshoots.
std::string Repeat(const std::string& unit, size_t length) {
    std::string text;
    text.reserve(length + unit.size());
    while (text.size() < length) {
        text += unit;
    }
    text.resize(length);
    return text;
}

// Holds one search case; text is a std::string so that it can carry embedded NUL bytes.
struct SearchCase {
    const char* pattern;
    std::string text;
    Result expected;
};

TEST(RegexFilter, SearchesWithTheFilterGrammar) {
    const std::vector<SearchCase> cases = {
        {"error", "disk ERROR on sda", Result::Found},
        {"error", "Error", Result::Found},
        {"error", "all fine", Result::NotFound},
        {"error", "err or", Result::NotFound},
        // No multi-line mode: anchors belong to the whole text.
        {"^link", "link down", Result::Found},
        {"^link", "uplink down", Result::NotFound},
        {"^link", "port 1\nlink down", Result::NotFound},
        {"down$", "link down", Result::Found},
        {"down$", "link down\n", Result::NotFound},
        {"down$", "link down\r", Result::NotFound},
        {"down$", "link down\nup", Result::NotFound},
        {"a.b", "a\tb", Result::Found},
        {"a.b", "a\rb", Result::NotFound},
        {"a.b", "a\nb", Result::NotFound},
        {"\\u0041b", "xaBx", Result::Found},
        {"\\x41", "A", Result::Found},
        {"\\u{42}", "b", Result::Found},
        {"\\u0041", "u0041", Result::NotFound},
        // A group that took no part matches the empty text.
        {"(a)?\\1b", "b", Result::Found},
        {"x(a)?\\1y", "xy", Result::Found},
        {"^$", "", Result::Found},
        {"x", "", Result::NotFound},
        {"", "anything", Result::Found},
        {"error", std::string("a\0error", 7), Result::Found},
        {"a\\x00b", std::string("a\0b", 3), Result::Found},
        {"^b", std::string("a\0b", 3), Result::NotFound},
    };
    // Each case gets a new filter, so no compiled state carries from one case to the next.
    for (const SearchCase& c : cases) {
        RegexFilter regex;
        std::string errorText;
        ASSERT_TRUE(regex.Compile(c.pattern, errorText)) << c.pattern << ": " << errorText;
        EXPECT_TRUE(regex.IsCompiled());
        // The length is passed explicitly, so text after an embedded NUL is still searched; this
        // is how "a\0error" finds "error".
        Result result = regex.Search(c.text.data(), c.text.size(), errorText);
        EXPECT_EQ(Name(result), Name(c.expected)) << c.pattern << " in \"" << c.text << "\"";
    }
}

// Only the first `length` bytes are searched: the first 6 bytes, "link d", miss "down", while all
// 9 find it. A null pointer with length 0 searches nothing and gives NotFound.
TEST(RegexFilter, SearchStopsAtTheGivenLength) {
    RegexFilter regex;
    std::string errorText;
    ASSERT_TRUE(regex.Compile("down", errorText));
    const char text[] = "link down";
    EXPECT_EQ(regex.Search(text, 6, errorText), Result::NotFound);
    EXPECT_EQ(regex.Search(text, 9, errorText), Result::Found);
    EXPECT_EQ(regex.Search(nullptr, 0, errorText), Result::NotFound);
}

// An error text is the library message followed by the offset where parsing stopped, for example
// "(ab" fails at offset 3, its end. CheckRegex must report exactly the same text as Compile.
TEST(RegexFilter, InvalidPatternsGiveTheLibraryTextAndOffset) {
    struct Case {
        const char* pattern;
        const char* errorText;
    };
    const Case cases[] = {
        {"(", "missing closing parenthesis at offset 1"},
        {"(ab", "missing closing parenthesis at offset 3"},
        {"[a", "missing terminating ] for character class at offset 2"},
        {"a)", "unmatched closing parenthesis at offset 1"},
        {"*a", "quantifier does not follow a repeatable item at offset 0"},
        {"a{3,1}", "numbers out of order in {} quantifier at offset 5"},
    };
    for (const Case& c : cases) {
        RegexFilter regex;
        std::string errorText;
        EXPECT_FALSE(regex.Compile(c.pattern, errorText)) << c.pattern;
        EXPECT_FALSE(regex.IsCompiled());
        EXPECT_EQ(errorText, c.errorText);
        std::string checkText;
        EXPECT_FALSE(CheckRegex(c.pattern, checkText));
        EXPECT_EQ(checkText, c.errorText);
    }
}

// On success CheckRegex leaves errorText empty; the empty pattern counts as valid.
TEST(RegexFilter, CheckRegexAcceptsEmptyAndValidPatterns) {
    for (const char* pattern : {"", "error", "^link", "(a)?\\1", "\\u0041"}) {
        std::string errorText;
        EXPECT_TRUE(CheckRegex(pattern, errorText)) << pattern;
        EXPECT_EQ(errorText, "");
    }
}

// A second Compile replaces the first expression rather than adding to it, so "alpha" is no longer
// found.
TEST(RegexFilter, RecompileReplacesTheExpression) {
    RegexFilter regex;
    std::string errorText;
    ASSERT_TRUE(regex.Compile("alpha", errorText));
    ASSERT_TRUE(regex.Compile("beta", errorText));
    EXPECT_EQ(regex.Search("alpha", 5, errorText), Result::NotFound);
    EXPECT_EQ(regex.Search("beta", 4, errorText), Result::Found);
    // A failed compilation leaves nothing from the one before.
    EXPECT_FALSE(regex.Compile("(", errorText));
    EXPECT_FALSE(regex.IsCompiled());
    EXPECT_EQ(regex.Search("beta", 4, errorText), Result::NotFound);
    ASSERT_TRUE(regex.Compile("gamma", errorText));
    regex.Clear();
    EXPECT_FALSE(regex.IsCompiled());
}

// Each pattern backtracks without bound on its text, so Search must return GaveUp with an error
// text that names a limit. The same compiled filter must then still find shortText.
TEST(RegexFilter, RunawayBacktrackingGivesUpWithTheLibraryText) {
    struct Case {
        const char* pattern;
        std::string text;
        const char* shortText;  // one the expression finds
    };
    const Case cases[] = {
        {"(a+)+$", Repeat("a", 40) + "!", "aa"},
        {"(a|aa)+$", Repeat("a", 100) + "!", "aa"},
        {"(\\w+\\s?)+$", Repeat("word ", 1000) + "!", "a b"},
        // Too deep for the matcher's stack: one group repetition per character.
        {"(a|b)*c", Repeat("ab", 100000) + "c", "abc"},
    };
    for (const Case& c : cases) {
        RegexFilter regex;
        std::string errorText;
        ASSERT_TRUE(regex.Compile(c.pattern, errorText));
        EXPECT_EQ(Name(regex.Search(c.text.data(), c.text.size(), errorText)), Name(Result::GaveUp)) << c.pattern;
        EXPECT_TRUE(errorText.find("limit") != std::string::npos) << c.pattern << ": " << errorText;
        // The same expression still serves the next text.
        EXPECT_EQ(regex.Search(c.shortText, std::string(c.shortText).size(), errorText), Result::Found)
            << c.pattern;
    }
}

// The texts are about a megabyte each. logText ends in "final ERROR" with no newline, so "final
// error$" matches it, and it starts with "<134>", so "^link" does not. Cases whose pattern can run
// away list more than one acceptable result.
TEST(RegexFilter, MegabyteMessagesComeBack) {
    const size_t kMegabyte = 1 << 20;
    const std::string logText =
        Repeat("<134>Jan  1 00:00:00 fw01 kernel: link down on eth0 src=10.1.2.3 dst=10.9.8.7 proto=TCP\n",
               kMegabyte) +
        "final ERROR";
    // The trailing "!" means "(a+)+$" can never match, which forces the matcher to try every split
    // of the a's.
    const std::string letters = Repeat("a", kMegabyte) + "!";
    const std::string xs = Repeat("x", kMegabyte);
    const std::string pairs = Repeat("ab", kMegabyte);
    struct Case {
        const char* pattern;
        const std::string& text;
        std::set<Result> allowed;  // the interpreter and the JIT may stop in different ways
    };
    const Case cases[] = {
        {"error", logText, {Result::Found}},
        {"final error$", logText, {Result::Found}},
        {"^link", logText, {Result::NotFound}},
        {"eth9\\b", logText, {Result::NotFound}},
        {"src=10\\.1\\.\\d+\\.\\d+", logText, {Result::Found}},
        {"down.*eth9", logText, {Result::NotFound}},
        {"(a+)+$", letters, {Result::GaveUp}},
        {"(a|aa)+$", letters, {Result::GaveUp}},
        {"(x+x+)+y", xs, {Result::GaveUp, Result::NotFound}},
        {"(a|b)*c", pairs, {Result::GaveUp, Result::NotFound}},
        {".*x", letters, {Result::NotFound}},
    };
    for (const Case& c : cases) {
        RegexFilter regex;
        std::string errorText;
        ASSERT_TRUE(regex.Compile(c.pattern, errorText));
        Result result = regex.Search(c.text.data(), c.text.size(), errorText);
        EXPECT_TRUE(c.allowed.count(result) == 1) << c.pattern << " gave " << Name(result) << " " << errorText;
    }
}

// A message is kept when the match result differs from exclude. An empty pattern compiles to no
// expression, so IsCompiled is false and every message is kept whatever exclude is.
TEST(MessageFilter, KeepsOrDropsByTheExcludeSense) {
    struct Case {
        const char* pattern;
        bool exclude;
        const char* text;
        bool kept;
    };
    const Case cases[] = {
        {"error", false, "disk ERROR on sda", true},
        {"error", false, "all fine", false},
        {"error", true, "disk ERROR on sda", false},
        {"error", true, "all fine", true},
        {"^link", false, "uplink down", false},
        {"^link", true, "uplink down", true},
        {"", false, "anything", true},
        {"", true, "anything", true},
    };
    for (const Case& c : cases) {
        MessageFilter filter;
        std::string errorText;
        ASSERT_TRUE(filter.Compile(c.pattern, c.exclude, errorText)) << c.pattern;
        EXPECT_EQ(filter.IsCompiled(), c.pattern[0] != '\0');
        // gaveUp starts true so the later EXPECT_FALSE proves that Matches writes false on a
        // normal match.
        bool gaveUp = true;
        EXPECT_EQ(filter.Matches(c.text, std::string(c.text).size(), gaveUp, errorText), c.kept)
            << c.pattern << (c.exclude ? " (exclude) " : " ") << c.text;
        EXPECT_FALSE(gaveUp);
    }
}

// A pattern that fails to compile leaves the filter without an expression, and every message is
// kept under both exclude settings.
TEST(MessageFilter, InvalidPatternKeepsEverything) {
    for (bool exclude : {false, true}) {
        MessageFilter filter;
        std::string errorText;
        EXPECT_FALSE(filter.Compile("[a", exclude, errorText));
        EXPECT_EQ(errorText, "missing terminating ] for character class at offset 2");
        EXPECT_FALSE(filter.IsCompiled());
        bool gaveUp = true;
        EXPECT_TRUE(filter.Matches("a", 1, gaveUp, errorText));
        EXPECT_FALSE(gaveUp);
    }
}

// When the search gives up, Matches keeps the message and sets gaveUp whatever exclude is. The
// next call must search again and clear gaveUp.
TEST(MessageFilter, GivingUpKeepsTheMessageAndTheNextIsTestedAgain) {
    const std::string runaway = Repeat("a", 40) + "!";
    for (bool exclude : {false, true}) {
        MessageFilter filter;
        std::string errorText;
        ASSERT_TRUE(filter.Compile("(a+)+$", exclude, errorText));
        bool gaveUp = false;
        EXPECT_TRUE(filter.Matches(runaway.data(), runaway.size(), gaveUp, errorText));
        EXPECT_TRUE(gaveUp);
        EXPECT_EQ(errorText, "matching time limit exceeded");  // the budget ends it before the step limit
        // A message the expression finds: kept without exclude, dropped with it.
        EXPECT_EQ(filter.Matches("aaa", 3, gaveUp, errorText), !exclude);
        EXPECT_FALSE(gaveUp);
    }
}

}  // namespace
}  // namespace zarn
