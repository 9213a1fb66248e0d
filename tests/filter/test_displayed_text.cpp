// Keywords on the displayed view: a word split by markup, character
// references or invisible units is found and masked where the reader sees it;
// what no reader sees is not; texts without such forms give the results of
// the plain match.
#include <gtest/gtest.h>

#include <memory>

#include "filter/DisplayedText.h"
#include "filter/MatchStrings.h"

using namespace match_strings_ex;
using qlfilter::BuildDisplayedView;
using qlfilter::DisplayedView;

namespace {

std::string Narrow(const QlWString& s) {
    std::string out;
    for (QlWChar c : s) {
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else {
            char buf[12];
            snprintf(buf, sizeof buf, "\\u%04X", static_cast<unsigned>(c));
            out += buf;
        }
    }
    return out;
}

std::unique_ptr<CMatchStringsBase> Make(bool regex) {
    if (regex) return std::make_unique<CRegexMatchStringsEx>();
    return std::make_unique<CQuickMatchString>();
}

struct Outcome {
    std::vector<uint32_t> hits;
    uint32_t flags = 0;
    QlWString output;
    bool operator==(const Outcome& o) const { return hits == o.hits && flags == o.flags && output == o.output; }
};

struct Kw {
    const QlWChar* text;
    uint32_t flags;
};

Outcome RunKw(bool regex, bool displayed, const std::vector<Kw>& keywords, const QlWString& text, uint32_t markup) {
    auto m = Make(regex);
    for (const Kw& k : keywords) m->AddKeyword(k.text, k.flags);
    Outcome o;
    if (displayed)
        m->MatchDisplayed(text.c_str(), &o.output, markup);
    else
        m->Match(text.c_str(), &o.output, markup);
    o.hits = m->m_Hits;
    o.flags = m->m_nFlags;
    return o;
}

// Keyword "password", flags 2 (mask), in both matchers: the hits and the
// written text (the expression matcher writes nothing without a hit).
TEST(DisplayedText, EvasionsAreFoundAndMaskedWhereTheReaderSeesThem) {
    const struct Row {
        const char* name;
        QlWString text;
        uint32_t markup;
        uint32_t hits;
        QlWString masked;
    } rows[] = {
        {"empty inline tags", QLW("pass<b></b>word"), 1, 1, QLW("****<b></b>****")},
        {"a span around letters", QLW("pa<span>ss</span>word"), 1, 1, QLW("**<span>**</span>****")},
        {"decimal reference", QLW("&#112;assword"), 1, 1, QLW("********")},
        {"hex reference", QLW("p&#x61;ssword"), 1, 1, QLW("********")},
        {"reference without ;", QLW("p&#97ssword"), 1, 1, QLW("********")},
        {"named soft hyphen", QLW("pass&shy;word"), 1, 1, QLW("****&shy;****")},
        {"named zero-width space", QLW("pass&ZeroWidthSpace;word"), 1, 1, QLW("****&ZeroWidthSpace;****")},
        {"soft hyphen without ;", QLW("pass&shyword"), 1, 1, QLW("****&shy****")},
        {"comment", QLW("pass<!-- x -->word"), 1, 1, QLW("****<!-- x -->****")},
        {"tag, reference, in one word", QLW("<p>pa<b></b>ss&#119;ord</p>"), 1, 1, QLW("<p>**<b></b>******</p>")},
        {"quoted > in an attribute", QLW("pass<span title=\">\">word"), 1, 1, QLW("****<span title=\">\">****")},
        {"a script between the halves", QLW("pass<script>x</script>word"), 1, 1, QLW("****<script>x</script>****")},
        {"upper-case tag", QLW("pass<B>word</B>"), 1, 1, QLW("****<B>****</B>")},
        {"zero-width space, plain", QLW("pass\u200Bword"), 0, 1, QLW("****\u200B****")},
        {"zero-width non-joiner, plain", QLW("pass\u200Cword"), 0, 1, QLW("****\u200C****")},
        {"zero-width joiner, plain", QLW("pass\u200Dword"), 0, 1, QLW("****\u200D****")},
        {"word joiner, plain", QLW("p\u2060assword"), 0, 1, QLW("*\u2060*******")},
        {"byte order mark, plain", QLW("passwor\uFEFFd"), 0, 1, QLW("*******\uFEFF*")},
        {"soft hyphen, plain", QLW("pass\u00ADword"), 0, 1, QLW("****\u00AD****")},
        {"invisible units in HTML", QLW("<b>pa\u200Bss\u00ADword</b>"), 1, 1, QLW("<b>**\u200B**\u00AD****</b>")},
        {"a plain text keeps its references", QLW("&#112;assword"), 0, 0, QLW("&#112;assword")},
        {"only the body range counts",
         QLW("<html><head>password</head><body>pass<b>word</b> &amp; more</body>password"), 1, 1,
         QLW("<html><head>password</head><body>****<b>****</b> &amp; more</body>password")},
        // Words on either side of a line or block break stay apart.
        {"br", QLW("pass<br>word"), 1, 0, QLW("pass<br>word")},
        {"paragraphs", QLW("<p>pass</p><p>word</p>"), 1, 0, QLW("<p>pass</p><p>word</p>")},
        {"table cells", QLW("<td>pass</td><td>word</td>"), 1, 0, QLW("<td>pass</td><td>word</td>")},
        // What no reader is shown.
        {"attribute", QLW("<a title=\"password\">x</a>"), 1, 0, QLW("<a title=\"password\">x</a>")},
        {"script", QLW("<SCRIPT>var password;</SCRIPT>"), 1, 0, QLW("<SCRIPT>var password;</SCRIPT>")},
        {"style", QLW("<style>.password{}</style>"), 1, 0, QLW("<style>.password{}</style>")},
        {"comment body", QLW("<!-- password -->"), 1, 0, QLW("<!-- password -->")},
        {"comment ended by --!>", QLW("<!-- x --!>password"), 1, 1, QLW("<!-- x --!>********")},
        // Malformed forms stay text, unended ones are shown.
        {"unknown reference", QLW("&unknown;password"), 1, 1, QLW("&unknown;********")},
        {"reference without digits", QLW("pass&#;word"), 1, 0, QLW("pass&#;word")},
        {"a < that starts no tag", QLW("1 < 2 password"), 1, 1, QLW("1 < 2 ********")},
        {"a tag without its >", QLW("x <b password"), 1, 1, QLW("x <b ********")},
        {"a comment without its end", QLW("<!-- password"), 1, 1, QLW("<!-- ********")},
        {"a comment without its end, then a >", QLW("<!-- x > password"), 1, 1, QLW("<!-- x > ********")},
        {"a script without its end tag", QLW("<script>password"), 1, 1, QLW("<script>********")},
    };
    for (const Row& r : rows)
        for (bool regex : {false, true}) {
            const Outcome o = RunKw(regex, true, {{QLW("password"), 2}}, r.text, r.markup);
            const char* which = regex ? " (regex)" : " (quick)";
            EXPECT_EQ(o.hits, std::vector<uint32_t>{r.hits}) << r.name << which;
            EXPECT_EQ(o.flags, r.hits ? 2u : 0u) << r.name << which;
            const QlWString want = regex && !r.hits ? QlWString() : r.masked;
            EXPECT_EQ(Narrow(o.output), Narrow(want)) << r.name << which;
        }
}

// A block after a mask: the expression matcher's output ends where the
// masked hit ends in the source; a first hit that blocks writes nothing.
TEST(DisplayedText, BlockingHitsCutTheOutputAsInThePlainMatch) {
    const QlWString html = QLW("<p>a pa<i>ss</i>word</p><p>b secret c</p>");
    Outcome o = RunKw(true, true, {{QLW("password"), 2}, {QLW("secret"), 4}}, html, 1);
    EXPECT_EQ(o.hits, (std::vector<uint32_t>{1, 1}));
    EXPECT_EQ(o.flags, 6u);
    EXPECT_EQ(Narrow(o.output), "<p>a **<i>**</i>****");
    o = RunKw(false, true, {{QLW("password"), 2}, {QLW("secret"), 4}}, html, 1);
    EXPECT_EQ(Narrow(o.output), "<p>a **<i>**</i>****</p><p>b secret c</p>");
    o = RunKw(true, true, {{QLW("password"), 6}}, html, 1);
    EXPECT_EQ(o.flags, 6u);
    EXPECT_TRUE(o.output.empty());
}

// Without a tag inside a word, a reference or an invisible unit, the view
// gives what the plain match gives: plain texts as they are, HTML with its
// tags between the words.
TEST(DisplayedText, TextsWithoutTheseFormsAreMatchedAsBefore) {
    const struct Row {
        const char* name;
        QlWString text;
        uint32_t markup;
        bool hidden = false;  // holds a keyword no reader sees
    } rows[] = {
        {"plain", QLW("the secret word, a secret code"), 0},
        {"plain with markup characters", QLW("a <b>secret</b> & code > 3"), 0},
        {"plain, empty keyword text around", QLW("secretsecret code"), 0},
        {"HTML body", QLW("<html><body><a title=\"secret\">the secret <b>word</b></a></body></html>"), 1, true},
        {"HTML paragraphs", QLW("<p>code</p>\r\n<div class=\"x\">the secret</div><br/>code"), 1},
        {"HTML with a script", QLW("<p>secret</p><script>secret()</script><p>code</p>"), 1, true},
        {"HTML body range", QLW("<html><head>secret</head><body><p>secret code</p></body>code"), 1},
        {"HTML without tags", QLW("secret code"), 1},
    };
    const std::vector<std::vector<Kw>> sets = {
        {{QLW("secret"), 2}, {QLW("code"), 1}},
        {{QLW("secret"), 2}, {QLW("code"), 4}},
        {{QLW("code"), 6}, {QLW("secret"), 2}},
    };
    for (const Row& r : rows)
        for (bool regex : {false, true})
            for (const auto& kws : sets) {
                const Outcome plain = RunKw(regex, false, kws, r.text, r.markup);
                const Outcome shown = RunKw(regex, true, kws, r.text, r.markup);
                EXPECT_EQ(shown.hits, plain.hits) << r.name << (regex ? " (regex)" : " (quick)");
                EXPECT_EQ(shown.flags, plain.flags) << r.name << (regex ? " (regex)" : " (quick)");
                // A blocked expression match's output is cut after the last
                // shown hit; the plain match also kept a hidden one's text.
                if (!(regex && r.hidden && (plain.flags & 4)))
                    EXPECT_EQ(Narrow(shown.output), Narrow(plain.output)) << r.name << (regex ? " (regex)" : " (quick)");
            }
    // Expressions: "^" and "\b" decide at the body's start and at tags as
    // before; "$" and look-behind see the displayed text, not the tags.
    const struct Anchor {
        const QlWChar* keyword;
        uint32_t plain, shown;
    } anchors[] = {{QLW("^secret"), 0, 0}, {QLW("\\bsecret\\b"), 1, 1}, {QLW("secret$"), 0, 1}, {QLW("(?<=>)secret"), 1, 0}};
    for (const Anchor& a : anchors) {
        const QlWString html = QLW("<html><body><b>secret</b></body></html>");
        EXPECT_EQ(RunKw(true, false, {{a.keyword, 2}}, html, 1).hits, std::vector<uint32_t>{a.plain}) << Narrow(a.keyword);
        EXPECT_EQ(RunKw(true, true, {{a.keyword, 2}}, html, 1).hits, std::vector<uint32_t>{a.shown}) << Narrow(a.keyword);
    }
}

// The view and where each of its units comes from.
TEST(DisplayedText, ViewAndSourceMap) {
    const struct Row {
        QlWString text;
        bool html;
        QlWString view;
        std::vector<std::pair<uint32_t, uint32_t>> source;
    } rows[] = {
        {QLW("a<b>c</b>&amp;<br>d\u200Be"), true, QLW("ac&\nde"), {{0, 1}, {4, 5}, {9, 14}, {14, 18}, {18, 19}, {20, 21}}},
        {QLW("&#x1F600;!"), true, QLW("\U0001F600!"), {{0, 9}, {0, 9}, {9, 10}}},
        {QLW("&#0;&#128;&notin;&notit;"), true, QLW("\uFFFD\u20AC\u2209\u00ACit;"),
         {{0, 4}, {4, 10}, {10, 17}, {17, 21}, {21, 22}, {22, 23}, {23, 24}}},
        {QLW("x\u00ADy"), false, QLW("xy"), {{0, 1}, {2, 3}}},
    };
    for (const Row& r : rows) {
        DisplayedView v;
        EXPECT_TRUE(BuildDisplayedView(r.text.c_str(), 0, r.text.size(), r.html, &v)) << Narrow(r.text);
        EXPECT_EQ(Narrow(v.text), Narrow(r.view));
        std::vector<std::pair<uint32_t, uint32_t>> got;
        for (const auto& s : v.source) got.emplace_back(s.begin, s.end);
        EXPECT_EQ(got, r.source) << Narrow(r.text);
        EXPECT_FALSE(v.lenient);
    }
    DisplayedView v;
    const QlWString plain = QLW("a <b> &amp; c");
    EXPECT_FALSE(BuildDisplayedView(plain.c_str(), 0, plain.size(), false, &v));
    EXPECT_TRUE(v.text.empty());
    const QlWString bare = QLW("no markup here");
    EXPECT_FALSE(BuildDisplayedView(bare.c_str(), 0, bare.size(), true, &v));
    EXPECT_EQ(Narrow(v.text), "no markup here");
    // A quoted value that never closes: the tag ends at its first ">".
    const QlWString open = QLW("<a title=\"x>shown");
    EXPECT_TRUE(BuildDisplayedView(open.c_str(), 0, open.size(), true, &v));
    EXPECT_EQ(Narrow(v.text), "shown");
    EXPECT_TRUE(v.lenient);
}

}  // namespace
