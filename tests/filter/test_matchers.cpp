#include <gtest/gtest.h>

#include <memory>
#include <pthread.h>

#include "filter/MatchStrings.h"

using namespace match_strings_ex;

namespace {

struct Kw {
    const QlWChar* text;
    uint32_t flags;
};

struct Result {
    std::vector<uint32_t> hits;
    uint32_t flags = 0;
    QlWString output;
};

// QUICK_LINKS: the literal matcher with its automaton's failure links (the
// form it takes when the dense table would not fit its bound).
enum Kind { QUICK, REGEX, QUICK_LINKS };

std::unique_ptr<CMatchStringsBase> Make(Kind kind) {
    if (kind == REGEX) return std::make_unique<CRegexMatchStringsEx>();
    auto m = std::make_unique<CQuickMatchString>();
    if (kind == QUICK_LINKS) m->SetTableBudget(0);
    return m;
}

const char* Name(Kind kind) { return kind == QUICK ? " (quick)" : kind == REGEX ? " (regex)" : " (links)"; }

Result RunMatcher(Kind kind, const std::vector<Kw>& keywords, const QlWChar* text, uint32_t markup, bool output = true) {
    auto m = Make(kind);
    for (const Kw& k : keywords) m->AddKeyword(k.text, k.flags);
    Result r;
    m->Match(text, output ? &r.output : nullptr, markup);
    r.hits = m->m_Hits;
    r.flags = m->m_nFlags;
    return r;
}

std::string Narrow(const QlWString& s) { return std::string(s.begin(), s.end()); }

uint32_t Sum(const std::vector<uint32_t>& v) {
    uint32_t n = 0;
    for (uint32_t x : v) n += x;
    return n;
}

// Rows where the two matchers must agree on the hits and the gathered flags
// (literal keywords, at most 31 of them).
struct SameRow {
    const char* name;
    std::vector<Kw> keywords;
    const QlWChar* text;
    uint32_t markup;
    std::vector<uint32_t> hits;
    uint32_t flags;
};

const SameRow kSame[] = {
    {"case matters", {{QLW("Offer"), 1}}, QLW("offer OFFER"), 0, {0}, 0},
    {"longer first", {{QLW("ab"), 1}, {QLW("b"), 1}}, QLW("ab"), 0, {1, 0}, 1},
    {"leftmost wins", {{QLW("b"), 1}, {QLW("ab"), 1}}, QLW("ab"), 0, {0, 1}, 1},
    {"earliest added wins at one place", {{QLW("abc"), 1}, {QLW("ab"), 1}}, QLW("abcab"), 0, {1, 1}, 1},
    {"no overlap", {{QLW("aa"), 1}}, QLW("aaaaa"), 0, {2}, 1},
    // No hit's bit is lost, whatever the order or the size of the flags.
    {"duplicate gets the bits of both", {{QLW("x"), 2}, {QLW("x"), 6}}, QLW("x x"), 0, {2, 0}, 6},
    {"duplicate with a smaller block value", {{QLW("x"), 0xA}, {QLW("x"), 4}}, QLW("x"), 0, {1, 0}, 0xE},
    {"block then mask keeps both", {{QLW("k4"), 4}, {QLW("k2"), 2}}, QLW("k4 k2"), 0, {1, 1}, 6},
    {"mask then block merges", {{QLW("k4"), 4}, {QLW("k2"), 2}}, QLW("k2 k4"), 0, {1, 1}, 6},
    {"0xA then 4 keeps the block", {{QLW("a"), 0xA}, {QLW("b"), 4}}, QLW("a b"), 0, {1, 1}, 0xE},
    {"zero flags count but gather nothing", {{QLW("z"), 0}}, QLW("zz"), 0, {2}, 0},
    {"in a tag attribute", {{QLW("x"), 1}}, QLW("<a href=\"x\">x</a>"), 1, {1}, 1},
    {"markup off counts the tag", {{QLW("x"), 1}}, QLW("<a href=\"x\">x</a>"), 0, {2}, 1},
    {"in a script", {{QLW("x"), 1}}, QLW("<p>x</p><script>var x;</script>"), 1, {1}, 1},
    {"body range", {{QLW("x"), 1}}, QLW("<html><head>x</head><body>x</body>x"), 1, {1}, 1},
    {"upper-case body tag: whole text", {{QLW("x"), 1}}, QLW("<head>x</head><BODY>x</BODY>x"), 1, {3}, 1},
    {"body tag with attributes: whole text", {{QLW("x"), 1}}, QLW("<head>x</head><body class=a>x</body>x"), 1, {3}, 1},
    {"close before open: nothing", {{QLW("x"), 1}}, QLW("x</body>x<body>x"), 1, {0}, 0},
    {"keyword across the body end", {{QLW("x</"), 1}}, QLW("<body>x</body>"), 1, {0}, 0},
    {"open tag with no close", {{QLW("x"), 1}}, QLW("x <b"), 1, {1}, 1},
    {"script with no end", {{QLW("x"), 1}}, QLW("x <script>"), 1, {1}, 1},
    {"surrogates and 0xFFFF", {{QLW("\U0001F600"), 1}, {QLW("\uFFFF"), 2}}, QLW("a\U0001F600\uFFFF"), 0, {1, 1}, 3},
    {"long keywords: windows skip to them", {{QLW("needle"), 1}, {QLW("eedlex"), 2}}, QLW("haystack needle eedlex needlex"), 0,
     {2, 1}, 3},
    {"long keyword at the very end", {{QLW("abc"), 1}}, QLW("xxabc"), 0, {1}, 1},
    {"long keyword cut by the body end", {{QLW("abc"), 1}}, QLW("<body>ab</body>c abc"), 1, {0}, 0},
    // An automaton finds a match by its end: the one that starts first, and
    // at one start the earliest added, must still win.
    {"a later start found first loses", {{QLW("xabcdefg"), 1}, {QLW("cd"), 2}}, QLW("xabcdefg"), 0, {1, 0}, 1},
    {"the longer one fails at its end", {{QLW("xabcdefg"), 1}, {QLW("cd"), 2}}, QLW("xabcdefX cd"), 0, {0, 2}, 2},
    {"shorter added first, same start", {{QLW("ab"), 1}, {QLW("abc"), 2}}, QLW("abc"), 0, {1, 0}, 1},
    {"longer added first, same start", {{QLW("abc"), 1}, {QLW("ab"), 2}}, QLW("abc abd"), 0, {1, 1}, 3},
    {"inside a longer one that fails", {{QLW("abcd"), 1}, {QLW("bc"), 2}}, QLW("abce"), 0, {0, 1}, 2},
    {"suffix of a failed prefix", {{QLW("bcd"), 1}, {QLW("abcde"), 2}}, QLW("abcdx"), 0, {1, 0}, 1},
    {"restart just past the hit", {{QLW("aba"), 1}, {QLW("ab"), 2}}, QLW("ababab"), 0, {1, 1}, 3},
    {"empty keyword never matches", {{QLW(""), 1}, {QLW("a"), 2}}, QLW("aa"), 0, {0, 2}, 2},
};

TEST(Matchers, AgreeOnHitsAndFlags) {
    for (const SameRow& row : kSame)
        for (Kind kind : {QUICK, REGEX, QUICK_LINKS}) {
            Result r = RunMatcher(kind, row.keywords, row.text, row.markup);
            EXPECT_EQ(r.hits, row.hits) << row.name << Name(kind);
            EXPECT_EQ(r.flags, row.flags) << row.name << Name(kind);
        }
}

// What each matcher writes to the output.
struct OutRow {
    const char* name;
    Kind kind;
    std::vector<Kw> keywords;
    const QlWChar* text;
    uint32_t markup;
    const QlWChar* output;
};

const OutRow kOutput[] = {
    {"quick masks every counted hit", QUICK, {{QLW("ab"), 1}, {QLW("cd"), 2}}, QLW("xabcdx"), 0, QLW("x****x")},
    {"regex masks only flag 2", REGEX, {{QLW("ab"), 1}, {QLW("cd"), 2}}, QLW("xabcdx"), 0, QLW("xab**x")},
    {"quick body range keeps the rest", QUICK, {{QLW("x"), 2}}, QLW("<html><head>x</head><body>x</body>x"), 1,
     QLW("<html><head>x</head><body>*</body>x")},
    {"regex body range keeps the rest", REGEX, {{QLW("x"), 2}}, QLW("<html><head>x</head><body>x</body>x"), 1,
     QLW("<html><head>x</head><body>*</body>x")},
    {"quick tag hit unmasked", QUICK, {{QLW("x"), 2}}, QLW("<a x>x</a>"), 1, QLW("<a x>*</a>")},
    {"regex tag hit copied", REGEX, {{QLW("x"), 2}}, QLW("<a x>x</a>"), 1, QLW("<a x>*</a>")},
    {"quick block first: full copy", QUICK, {{QLW("b"), 4}, {QLW("m"), 2}}, QLW("b m"), 0, QLW("b m")},
    {"regex block first: nothing", REGEX, {{QLW("b"), 4}, {QLW("m"), 2}}, QLW("b m"), 0, QLW("")},
    {"quick mask then block", QUICK, {{QLW("aa"), 2}, {QLW("bb"), 4}}, QLW("xaaybbz"), 0, QLW("x**ybbz")},
    {"regex mask then block stops the output", REGEX, {{QLW("aa"), 2}, {QLW("bb"), 4}}, QLW("xaaybbz"), 0, QLW("x**")},
    {"regex no match writes nothing", REGEX, {{QLW("q"), 2}}, QLW("abc"), 0, QLW("")},
    {"quick no match copies", QUICK, {{QLW("q"), 2}}, QLW("abc"), 0, QLW("abc")},
    {"regex dot", REGEX, {{QLW("a.c"), 2}}, QLW("abc a.c"), 0, QLW("*** ***")},
    {"quick dot is literal", QUICK, {{QLW("a.c"), 2}}, QLW("abc a.c"), 0, QLW("abc ***")},
    {"regex dot stops at a line end", REGEX, {{QLW("a.c"), 2}}, QLW("a\nc"), 0, QLW("")},
    {"regex empty matches move on", REGEX, {{QLW("a*"), 2}}, QLW("baab"), 0, QLW("b**b")},
    {"quick 0xA then 4 freezes after the block", QUICK, {{QLW("a"), 0xA}, {QLW("b"), 4}, {QLW("c"), 2}}, QLW("a b c"),
     0, QLW("* b c")},
};

// Keywords with a literal start are tried only where it occurs: the hits,
// flags and output are those of searching the whole text.
TEST(RegexMatcher, LiteralStartsFindWhatWholeSearchesFind) {
    const struct Row {
        const char* name;
        std::vector<Kw> keywords;
        const QlWChar* text;
        uint32_t markup;
    } rows[] = {
        {"classes and alternatives", {{QLW("inv[0-9]+"), 2}, {QLW("pa(ss|th)"), 2}, {QLW("ab|abc"), 1}},
         QLW("inv inv42 path pass abc inv7x"), 0},
        {"one keyword without a literal start", {{QLW("[0-9]{3}"), 2}, {QLW("code"), 2}, {QLW("x\\d"), 4}},
         QLW("code 123 x4 code 99"), 0},
        {"assertions first", {{QLW("\\bword"), 2}, {QLW("(?<=a)b"), 2}, {QLW("^st"), 2}, {QLW("\\<w"), 2}},
         QLW("start sword word ab b w"), 0},
        {"a mask makes no new start", {{QLW("x"), 2}, {QLW("a\\*b"), 2}}, QLW("axb a*b"), 0},
        {"earlier-added keyword at the same place", {{QLW("ab"), 2}, {QLW("a[a-z]+"), 2}}, QLW("abc axy"), 0},
        {"body range and markup", {{QLW("se(c|k)ret"), 2}, {QLW("[a-z]ecret"), 2}},
         QLW("secret<body><a title=secret>secret sekret</a></body>secret"), 1},
        {"quantified first unit", {{QLW("a?bc"), 2}, {QLW("d*ef"), 2}, {QLW("g{0,2}h"), 2}, {QLW("k+l"), 2}},
         QLW("bc abc ef ddef h ggh kkl l"), 0},
    };
    for (const Row& r : rows) {
        CRegexMatchStringsEx on, off;
        off.SetPrefilter(false);
        for (const Kw& k : r.keywords) {
            on.AddKeyword(k.text, k.flags);
            off.AddKeyword(k.text, k.flags);
        }
        QlWString a, b;
        on.Match(r.text, &a, r.markup);
        off.Match(r.text, &b, r.markup);
        EXPECT_EQ(on.m_Hits, off.m_Hits) << r.name;
        EXPECT_EQ(on.m_nFlags, off.m_nFlags) << r.name;
        EXPECT_EQ(Narrow(a), Narrow(b)) << r.name;
        EXPECT_NE(Sum(on.m_Hits), 0u) << r.name;
    }
    // More places than two per text unit: every search runs whole, with
    // the same result.
    CRegexMatchStringsEx m;
    for (const QlWChar* k : {QLW("a+b"), QLW("aa+c"), QLW("aaa+d"), QLW("xa")}) m.AddKeyword(k, 2);
    const QlWString text = QLW("xa ") + QlWString(6000, QLW('a')) + QLW("b xa");
    QlWString out;
    m.Match(text.c_str(), &out, 0);
    EXPECT_EQ(m.m_Hits, (std::vector<uint32_t>{1, 0, 0, 2}));
    EXPECT_EQ(Narrow(out), "** " + std::string(6001, '*') + " **");
}

// A keyword matches in the text exactly where it matches when the same text
// is searched as a whole: each later search sees the text before it.
struct ContextRow {
    const char* name;
    std::vector<Kw> keywords;
    const QlWChar* text;
    uint32_t markup;
    std::vector<uint32_t> hits;
    const QlWChar* output;
};

const ContextRow kContext[] = {
    {"\\b after an earlier hit", {{QLW("pass"), 2}, {QLW("\\bword\\b"), 2}}, QLW("password"), 0, {1, 0},
     QLW("****word")},
    {"\\b where a word does start", {{QLW("pass"), 2}, {QLW("\\bword\\b"), 2}}, QLW("pass word"), 0, {1, 1},
     QLW("**** ****")},
    {"^ only at the start", {{QLW("a"), 2}, {QLW("^b"), 2}}, QLW("ab"), 0, {1, 0}, QLW("*b")},
    {"^ at the start of the body range", {{QLW("^<body>x"), 2}}, QLW("<p><body>x</body>"), 1, {1},
     QLW("<p>*******</body>")},
    {"look-behind sees the hit before", {{QLW("x"), 2}, {QLW("(?<=x)y"), 2}}, QLW("xy"), 0, {1, 1}, QLW("**")},
    {"negative look-behind sees it too", {{QLW("x"), 2}, {QLW("(?<!x)y"), 2}}, QLW("xy zy"), 0, {1, 1},
     QLW("*y z*")},
    {"\\B after a hit", {{QLW("ab"), 2}, {QLW("\\Bc"), 2}}, QLW("abc"), 0, {1, 1}, QLW("***")},
};

TEST(RegexMatcher, SearchesSeeTheTextBefore) {
    for (const ContextRow& row : kContext) {
        Result r = RunMatcher(REGEX, row.keywords, row.text, row.markup);
        EXPECT_EQ(r.hits, row.hits) << row.name;
        EXPECT_EQ(Narrow(r.output), Narrow(row.output)) << row.name;
    }
}

TEST(Matchers, Output) {
    for (const OutRow& row : kOutput) {
        Result r = RunMatcher(row.kind, row.keywords, row.text, row.markup);
        EXPECT_EQ(Narrow(r.output), Narrow(row.output)) << row.name;
    }
}

TEST(Matchers, NoKeywordsLeaveTheOutputAlone) {
    for (Kind kind : {QUICK, REGEX}) {
        auto m = Make(kind);
        QlWString out = QLW("kept");
        m->Match(QLW("text"), &out, 0);
        EXPECT_EQ(Narrow(out), "kept");
        EXPECT_EQ(m->m_nFlags, 0u);
    }
}

TEST(Matchers, ResultsAccumulateUntilReset) {
    for (Kind kind : {QUICK, REGEX}) {
        auto m = Make(kind);
        m->AddKeyword(QLW("w"), 1);
        m->Match(QLW("w"), nullptr, 0);
        m->Match(QLW("ww"), nullptr, 0);
        EXPECT_EQ(m->m_Hits[0], 3u);
        m->ResetResults();
        EXPECT_EQ(m->m_Hits[0], 0u);
        EXPECT_EQ(m->m_nFlags, 0u);
        m->Clear();
        EXPECT_TRUE(m->m_Keywords.empty());
        m->Match(QLW("w"), nullptr, 0);
        EXPECT_TRUE(m->m_Hits.empty());
    }
}

QlWString Numbered(int i) {
    QlWString s = QLW("kw");
    for (char c : std::to_string(i)) s += static_cast<QlWChar>(c);
    return s + QLW("_");
}

TEST(RegexMatcher, ThirtyTwoKeywordsMakeTwoPatterns) {
    CRegexMatchStringsEx m;
    for (int i = 0; i < 32; ++i) m.AddKeyword(Numbered(i).c_str(), i == 31 ? 2 : 1);
    ASSERT_EQ(m.m_Patterns.size(), 2u);
    EXPECT_EQ(m.m_nInLastPattern, 1u);
    EXPECT_EQ(Narrow(m.m_Patterns[1]), "(kw31_)");
    QlWString out;
    m.Match(QLW("a kw31_ kw0_"), &out, 0);
    EXPECT_EQ(m.m_Hits[31], 1u);
    EXPECT_EQ(m.m_Hits[0], 1u);
    // The second pattern's pass works on the first one's result.
    EXPECT_EQ(Narrow(out), "a ***** kw0_");
}

// A keyword with groups of its own must not move the hits of the keywords
// after it in the same expression, nor its back references onto them.
TEST(RegexMatcher, OwnGroupsAndBackReferencesStayWithTheirKeyword) {
    CRegexMatchStringsEx m;
    m.AddKeyword(QLW("(a)(b)"), 1);
    m.AddKeyword(QLW("c"), 2);
    m.AddKeyword(QLW("(x)\\1"), 4);
    m.AddKeyword(QLW("d(e|f)"), 8);
    QlWString out;
    m.Match(QLW("c ab df xx x"), &out, 0);
    EXPECT_EQ(m.m_Hits, (std::vector<uint32_t>{1, 1, 1, 1}));
    EXPECT_EQ(Narrow(out), "* ab df");  // the block on "xx" stops the output
    EXPECT_EQ(m.m_nFlags, 1u | 2u | 4u | 8u);
}

// An invalid keyword is refused as it is added, by name; the others match.
// One that would close the joined expression's group early is invalid on
// its own.
TEST(RegexMatcher, InvalidKeywordIsRefusedAndTheOthersMatch) {
    CRegexMatchStringsEx m;
    m.AddKeyword(QLW("fine"), 2);
    m.AddKeyword(QLW("bad("), 4);
    m.AddKeyword(QLW("a)|(b"), 4);
    m.AddKeyword(QLW("ok"), 2);
    ASSERT_EQ(m.m_Refused.size(), 2u);
    EXPECT_EQ(m.m_Refused[0].keyword, 1u);
    EXPECT_EQ(m.m_Refused[1].keyword, 2u);
    EXPECT_FALSE(m.m_Refused[0].error.empty());
    EXPECT_FALSE(CRegexMatchStringsEx::IsValidKeyword(QLW("bad("), nullptr));
    EXPECT_TRUE(CRegexMatchStringsEx::IsValidKeyword(QLW("fi(n)e"), nullptr));
    QlWString out;
    m.Match(QLW("fine b ok"), &out, 0);
    EXPECT_EQ(m.m_Hits, (std::vector<uint32_t>{1, 0, 0, 1}));
    EXPECT_EQ(m.m_nFlags, 2u);
    EXPECT_EQ(Narrow(out), "**** b **");
}

// A search that runs over the complexity bound on one text counts its
// keyword as hit there (its actions apply); the other keywords of the same
// expression, and of the next one, are matched on that text as usual.
TEST(RegexMatcher, RunawaySearchCountsAsAHitAndTheOthersStillMatch) {
    CRegexMatchStringsEx m;
    m.AddKeyword(QLW("ok"), 2);
    m.AddKeyword(QLW("(a*)*b"), 4);
    m.AddKeyword(QLW("\\bzz"), 2);
    m.AddKeyword(QLW("[q]q"), 2);  // no literal start: searched beside the runaway one
    for (int i = 4; i < 32; ++i) m.AddKeyword(Numbered(i).c_str(), 1);
    const QlWString text = QLW("ok zz kw31_ qq ") + QlWString(40, QLW('a'));
    m.Match(text.c_str(), nullptr, 0);
    EXPECT_EQ(m.m_Hits[0], 1u);
    EXPECT_EQ(m.m_Hits[1], 1u);
    EXPECT_EQ(m.m_Hits[2], 1u);
    EXPECT_EQ(m.m_Hits[3], 1u);
    EXPECT_EQ(m.m_Hits[31], 1u);
    EXPECT_EQ(m.m_Runaway, (std::vector<size_t>{1}));
    EXPECT_EQ(m.m_nFlags, 1u | 2u | 4u);
    // On the next text it is searched again, and matches as usual.
    m.ResetResults();
    QlWString out;
    m.Match(QLW("ok aab"), &out, 0);
    EXPECT_EQ(m.m_Hits[0], 1u);
    EXPECT_EQ(m.m_Hits[1], 1u);
    EXPECT_TRUE(m.m_Runaway.empty());
    EXPECT_EQ(Narrow(out), "**");  // the block on "aab" stops the output

    // The same where the keyword is tried only at its literal start.
    CRegexMatchStringsEx led;
    led.AddKeyword(QLW("x(b*)*c"), 4);
    led.AddKeyword(QLW("ok"), 2);
    const QlWString ledText = QLW("xbc ok x") + QlWString(40, QLW('b'));
    led.Match(ledText.c_str(), nullptr, 0);
    EXPECT_EQ(led.m_Runaway, (std::vector<size_t>{0}));
    EXPECT_EQ(led.m_Hits, (std::vector<uint32_t>{2, 1}));
    EXPECT_EQ(led.m_nFlags, 6u);
}

// The worker's stack is 1 MiB; a recursive engine overflows it on a few
// thousand characters.
void* MatchLargeBody(void* arg) {
    auto* hits = static_cast<std::vector<uint32_t>*>(arg);
    QlWString body;
    const QlWString line = QLW("Dear customer, the offer ends soon. Reply to claim your prize now.\r\n");
    while (body.size() < 512 * 1024) body += line;  // 1 MiB of UTF-16
    CRegexMatchStringsEx m;
    m.AddKeyword(QLW("pri[sz]e"), 2);
    m.AddKeyword(QLW("of+er"), 2);
    m.AddKeyword(QLW("(Re|de)ply"), 1);
    m.AddKeyword(QLW("ends\\s+soon\\."), 1);
    QlWString out;
    m.Match(body.c_str(), &out, 0);
    *hits = m.m_Hits;
    hits->push_back(out.size() == body.size() ? 1 : 0);
    return nullptr;
}

TEST(RegexMatcher, OneMebibyteBodyOnAWorkerSizedStack) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 1024 * 1024);
    std::vector<uint32_t> hits;
    pthread_t thread;
    ASSERT_EQ(pthread_create(&thread, &attr, &MatchLargeBody, &hits), 0);
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
    const uint32_t lines = (512 * 1024 + 67) / 68;
    EXPECT_EQ(hits, (std::vector<uint32_t>{lines, lines, lines, lines, 1}));
}

struct MarkupRow {
    const QlWChar* text;
    size_t after;  // offset just past the match
    bool inside;
};

TEST(IsInsideMarkup, Table) {
    const MarkupRow rows[] = {
        {QLW("<a x>"), 3, true},                   // ">" before the next "<"
        {QLW("x y>"), 1, true},                    // ">" with no "<" after
        {QLW("x <b>"), 1, false},                  // "<" first, no script
        {QLW("x"), 1, false},                      // nothing follows
        {QLW("x <b"), 1, false},                   // "<" with no ">": not inside
        {QLW("var x;</script>"), 5, true},         // "/script>" before "<script"
        {QLW("x</p><script>y</script>"), 1, false},// "<script" first
        {QLW("x <script>"), 1, false},             // "<script" with no end
    };
    for (const MarkupRow& r : rows) {
        EXPECT_EQ(CMatchStringsBase::IsInsideMarkup(r.text + r.after, r.text), r.inside) << Narrow(r.text);
    }
    EXPECT_FALSE(CMatchStringsBase::IsInsideMarkup(nullptr, QLW("x")));
    EXPECT_FALSE(CMatchStringsBase::IsInsideMarkup(QLW(">"), nullptr));
}

}  // namespace
