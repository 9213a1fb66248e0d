// The displayed view: every unit's source lies in the text and in order, a
// text with nothing to hide or decode is its own view, and masking the
// matched units and viewing the result again shows the mask units exactly
// where the matches were (a character reference masked in part is masked
// whole; a break keeps its tag). The bytes 0xF1-0xF5 stand for the
// invisible units after U+00AD.
#include "FilterFuzzInput.h"
#include "FuzzUtil.h"
#include "filter/DisplayedText.h"
#include "filter/MatchStrings.h"

using namespace match_strings_ex;
using qlfilter::BuildDisplayedView;
using qlfilter::DisplayedView;
using qlfilter::IsInvisibleUnit;
using qlfilter::MaskThroughView;

namespace {

void Invisibles(QlWString& s) {
    static const QlWChar kUnits[] = {0x200B, 0x200C, 0x200D, 0x2060, 0xFEFF};
    for (QlWChar& c : s)
        if (c >= 0xF1 && c <= 0xF5) c = kUnits[c - 0xF1];
}

void CheckMap(const QlWString& text, const DisplayedView& v) {
    FUZZ_CHECK(v.source.size() == v.text.size());
    for (size_t i = 0; i < v.text.size(); ++i) {
        const qlfilter::ViewSource s = v.source[i];
        FUZZ_CHECK(v.text[i] != 0);
        FUZZ_CHECK(s.begin < s.end && s.end <= text.size());
        if (i == 0) continue;
        const qlfilter::ViewSource p = v.source[i - 1];
        FUZZ_CHECK((s.begin == p.begin && s.end == p.end) || s.begin >= p.end);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    CFilterFuzzInput in(data, size);
    if (size < 2) return 0;
    Invisibles(in.text);
    for (QlWString& k : in.keywords) Invisibles(k);
    const bool html = in.markup == 1;
    const QlWString& text = in.text;

    DisplayedView v;
    const bool changed = BuildDisplayedView(text.c_str(), 0, text.size(), html, &v);
    if (changed || html) CheckMap(text, v);
    bool plain = true;
    for (QlWChar c : text) plain = plain && !IsInvisibleUnit(c) && !(html && (c == '<' || c == '&'));
    if (plain) {
        FUZZ_CHECK(!changed);
        if (html) FUZZ_CHECK(v.text == text);
    }
    if (!changed || in.keywords.empty()) return 0;

    // The matches of the keywords in the view, masked, written back and
    // viewed again.
    CQuickMatchString quick;
    for (const QlWString& k : in.keywords) quick.AddKeyword(k.c_str(), KEYWORD_FLAG_MASK);
    QlWString masked;
    quick.Match(v.text.c_str(), &masked, 0);
    FUZZ_CHECK(masked.size() == v.text.size());
    QlWString written;
    MaskThroughView(text.c_str(), text.size(), v, masked, &written);
    if (!v.lenient) {
        QlWString expected = masked;
        for (size_t i = 0; i < v.text.size(); ++i) {
            if (masked[i] == v.text[i]) continue;
            // A break's tag stays as it is.
            const qlfilter::ViewSource src = v.source[i];
            if (src.end - src.begin > 1 && text[src.begin] == QLW('<')) {
                expected[i] = v.text[i];
                continue;
            }
            // Every unit of a reference that displays a masked unit.
            for (size_t j = i; j < v.text.size() && v.source[j].begin == v.source[i].begin; ++j)
                if (v.source[i].end - v.source[i].begin > 1) expected[j] = QLW('*');
            for (size_t j = i; j > 0 && v.source[j - 1].begin == v.source[i].begin; --j)
                if (v.source[i].end - v.source[i].begin > 1) expected[j - 1] = QLW('*');
        }
        DisplayedView again;
        if (BuildDisplayedView(written.c_str(), 0, written.size(), html, &again))
            FUZZ_CHECK(again.text == expected);
        else
            FUZZ_CHECK(written == expected);
    }

    // The matcher's own entry gives the same on a text without a body range.
    if (text.find(QLW("<body>")) == QlWString::npos) {
        CQuickMatchString entry;
        for (const QlWString& k : in.keywords) entry.AddKeyword(k.c_str(), KEYWORD_FLAG_MASK);
        QlWString out;
        entry.MatchDisplayed(text.c_str(), &out, in.markup);
        FUZZ_CHECK(out == written);
        FUZZ_CHECK(entry.m_Hits == quick.m_Hits);
        CRegexMatchStringsEx regex;
        for (const QlWString& k : in.keywords) regex.AddKeyword(k.c_str(), KEYWORD_FLAG_MASK);
        QlWString regexOut;
        regex.MatchDisplayed(text.c_str(), &regexOut, in.markup);
    }
    return 0;
}
