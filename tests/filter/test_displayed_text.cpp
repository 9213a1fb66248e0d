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
        {"empty inline tags", u"pass<b></b>word", 1, 1, u"****<b></b>****"},
        {"a span around letters", u"pa<span>ss</span>word", 1, 1, u"**<span>**</span>****"},
        {"decimal reference", u"&#112;assword", 1, 1, u"********"},
        {"hex reference", u"p&#x61;ssword", 1, 1, u"********"},
        {"reference without ;", u"p&#97ssword", 1, 1, u"********"},
        {"named soft hyphen", u"pass&shy;word", 1, 1, u"****&shy;****"},
        {"named zero-width space", u"pass&ZeroWidthSpace;word", 1, 1, u"****&ZeroWidthSpace;****"},
        {"soft hyphen without ;", u"pass&shyword", 1, 1, u"****&shy****"},
        {"comment", u"pass<!-- x -->word", 1, 1, u"****<!-- x -->****"},
        {"tag, reference, in one word", u"<p>pa<b></b>ss&#119;ord</p>", 1, 1, u"<p>**<b></b>******</p>"},
        {"quoted > in an attribute", u"pass<span title=\">\">word", 1, 1, u"****<span title=\">\">****"},
        {"a script between the halves", u"pass<script>x</script>word", 1, 1, u"****<script>x</script>****"},
        {"upper-case tag", u"pass<B>word</B>", 1, 1, u"****<B>****</B>"},
        {"zero-width space, plain", u"pass\u200Bword", 0, 1, u"****\u200B****"},
        {"zero-width non-joiner, plain", u"pass\u200Cword", 0, 1, u"****\u200C****"},
        {"zero-width joiner, plain", u"pass\u200Dword", 0, 1, u"****\u200D****"},
        {"word joiner, plain", u"p\u2060assword", 0, 1, u"*\u2060*******"},
        {"byte order mark, plain", u"passwor\uFEFFd", 0, 1, u"*******\uFEFF*"},
        {"soft hyphen, plain", u"pass\u00ADword", 0, 1, u"****\u00AD****"},
        {"invisible units in HTML", u"<b>pa\u200Bss\u00ADword</b>", 1, 1, u"<b>**\u200B**\u00AD****</b>"},
        {"a plain text keeps its references", u"&#112;assword", 0, 0, u"&#112;assword"},
        {"only the body range counts",
         u"<html><head>password</head><body>pass<b>word</b> &amp; more</body>password", 1, 1,
         u"<html><head>password</head><body>****<b>****</b> &amp; more</body>password"},
        // Words on either side of a line or block break stay apart.
        {"br", u"pass<br>word", 1, 0, u"pass<br>word"},
        {"paragraphs", u"<p>pass</p><p>word</p>", 1, 0, u"<p>pass</p><p>word</p>"},
        {"table cells", u"<td>pass</td><td>word</td>", 1, 0, u"<td>pass</td><td>word</td>"},
        // What no reader is shown.
        {"attribute", u"<a title=\"password\">x</a>", 1, 0, u"<a title=\"password\">x</a>"},
        {"script", u"<SCRIPT>var password;</SCRIPT>", 1, 0, u"<SCRIPT>var password;</SCRIPT>"},
        {"style", u"<style>.password{}</style>", 1, 0, u"<style>.password{}</style>"},
        {"comment body", u"<!-- password -->", 1, 0, u"<!-- password -->"},
        {"comment ended by --!>", u"<!-- x --!>password", 1, 1, u"<!-- x --!>********"},
        // Malformed forms stay text, unended ones are shown.
        {"unknown reference", u"&unknown;password", 1, 1, u"&unknown;********"},
        {"reference without digits", u"pass&#;word", 1, 0, u"pass&#;word"},
        {"a < that starts no tag", u"1 < 2 password", 1, 1, u"1 < 2 ********"},
        {"a tag without its >", u"x <b password", 1, 1, u"x <b ********"},
        {"a comment without its end", u"<!-- password", 1, 1, u"<!-- ********"},
        {"a script without its end tag", u"<script>password", 1, 1, u"<script>********"},
    };
    for (const Row& r : rows)
        for (bool regex : {false, true}) {
            const Outcome o = RunKw(regex, true, {{u"password", 2}}, r.text, r.markup);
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
    const QlWString html = u"<p>a pa<i>ss</i>word</p><p>b secret c</p>";
    Outcome o = RunKw(true, true, {{u"password", 2}, {u"secret", 4}}, html, 1);
    EXPECT_EQ(o.hits, (std::vector<uint32_t>{1, 1}));
    EXPECT_EQ(o.flags, 6u);
    EXPECT_EQ(Narrow(o.output), "<p>a **<i>**</i>****");
    o = RunKw(false, true, {{u"password", 2}, {u"secret", 4}}, html, 1);
    EXPECT_EQ(Narrow(o.output), "<p>a **<i>**</i>****</p><p>b secret c</p>");
    o = RunKw(true, true, {{u"password", 6}}, html, 1);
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
        {"plain", u"the secret word, a secret code", 0},
        {"plain with markup characters", u"a <b>secret</b> & code > 3", 0},
        {"plain, empty keyword text around", u"secretsecret code", 0},
        {"HTML body", u"<html><body><a title=\"secret\">the secret <b>word</b></a></body></html>", 1, true},
        {"HTML paragraphs", u"<p>code</p>\r\n<div class=\"x\">the secret</div><br/>code", 1},
        {"HTML with a script", u"<p>secret</p><script>secret()</script><p>code</p>", 1, true},
        {"HTML body range", u"<html><head>secret</head><body><p>secret code</p></body>code", 1},
        {"HTML without tags", u"secret code", 1},
    };
    const std::vector<std::vector<Kw>> sets = {
        {{u"secret", 2}, {u"code", 1}},
        {{u"secret", 2}, {u"code", 4}},
        {{u"code", 6}, {u"secret", 2}},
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
    } anchors[] = {{u"^secret", 0, 0}, {u"\\bsecret\\b", 1, 1}, {u"secret$", 0, 1}, {u"(?<=>)secret", 1, 0}};
    for (const Anchor& a : anchors) {
        const QlWString html = u"<html><body><b>secret</b></body></html>";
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
        {u"a<b>c</b>&amp;<br>d\u200Be", true, u"ac&\nde", {{0, 1}, {4, 5}, {9, 14}, {14, 18}, {18, 19}, {20, 21}}},
        {u"&#x1F600;!", true, u"\U0001F600!", {{0, 9}, {0, 9}, {9, 10}}},
        {u"&#0;&#128;&notin;&notit;", true, u"\uFFFD\u20AC\u2209\u00ACit;",
         {{0, 4}, {4, 10}, {10, 17}, {17, 21}, {21, 22}, {22, 23}, {23, 24}}},
        {u"x\u00ADy", false, u"xy", {{0, 1}, {2, 3}}},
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
    const QlWString plain = u"a <b> &amp; c";
    EXPECT_FALSE(BuildDisplayedView(plain.c_str(), 0, plain.size(), false, &v));
    EXPECT_TRUE(v.text.empty());
    const QlWString bare = u"no markup here";
    EXPECT_FALSE(BuildDisplayedView(bare.c_str(), 0, bare.size(), true, &v));
    EXPECT_EQ(Narrow(v.text), "no markup here");
    // A quoted value that never closes: the tag ends at its first ">".
    const QlWString open = u"<a title=\"x>shown";
    EXPECT_TRUE(BuildDisplayedView(open.c_str(), 0, open.size(), true, &v));
    EXPECT_EQ(Narrow(v.text), "shown");
    EXPECT_TRUE(v.lenient);
}

}  // namespace
