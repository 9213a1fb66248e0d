#include <gtest/gtest.h>

#include "filter/WildMatch.h"

using qlfilter::WildMatch;

namespace {

struct Row {
    const QlWChar* pattern;
    const QlWChar* text;
    bool match;
};

const Row kRows[] = {
    {QLW(""), QLW(""), true},
    {QLW(""), QLW("a"), false},
    {QLW("*"), QLW(""), true},
    {QLW("***"), QLW("abc"), true},
    {QLW("abc"), QLW("abc"), true},
    {QLW("abc"), QLW("abcd"), false},   // the whole text must be consumed
    {QLW("ABC"), QLW("abc"), false},    // case-sensitive
    {QLW("a?c"), QLW("abc"), true},
    {QLW("a?c"), QLW("ac"), false},     // "?" is exactly one unit
    {QLW("*a?c*"), QLW("xxabcxx"), true},
    {QLW("*ABC*"), QLW("xxabcxx"), false},
    {QLW("**"), QLW("anything"), true}, // an empty policy pattern framed by "*"
    {QLW("a*b*c"), QLW("aXbYc"), true},
    {QLW("a*b*c"), QLW("aXbYcZ"), false},
    {QLW("*c"), QLW("abcabc"), true},   // backtracks to the last "*"
    {QLW("*ab*ab"), QLW("xabyab"), true},
    {QLW("*ab*ab"), QLW("xabyaba"), false},
    {QLW("*?"), QLW(""), false},
    {QLW("*?"), QLW("x"), true},
    {QLW("a*"), QLW("a"), true},        // trailing stars match the end
    {QLW("?*?"), QLW("a"), false},
    {QLW("*<bob@x.org>*"), QLW("Bob <bob@x.org>"), true},
    {QLW("*\u00e9t\u00e9*"), QLW("\u00c9t\u00e9 \u00e9t\u00e9"), true},
    {nullptr, nullptr, true},           // null is the empty string
    {QLW("*"), nullptr, true},
    {nullptr, QLW("a"), false},
};

TEST(WildMatch, Table) {
    for (const Row& r : kRows) {
        const std::string p = r.pattern ? std::string(r.pattern, r.pattern + QlWLen(r.pattern)) : "(null)";
        EXPECT_EQ(WildMatch(r.pattern, r.text), r.match) << "pattern " << p;
    }
}

// Many stars against a long text that almost matches: a recursive matcher
// would blow the stack or take exponential time.
TEST(WildMatch, LongTextAndManyStars) {
    QlWString text(200000, QLW('a'));
    QlWString pattern;
    for (int i = 0; i < 100; ++i) pattern += QLW("*a");
    pattern += QLW("b*");
    EXPECT_FALSE(WildMatch(pattern.c_str(), text.c_str()));
    text += QLW('b');
    EXPECT_TRUE(WildMatch(pattern.c_str(), text.c_str()));
}

}  // namespace
