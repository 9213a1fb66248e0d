// The displayed view follows the HTML tokenizer's data state closely enough
// that what a browser-based reader shows, the view shows: a tag starts with
// "<" and a letter (or "</" and a letter), quoted attribute values may hold
// ">", comments end at "-->" or "--!>", and "<!", "<?" and "</" followed by
// anything else are bogus comments up to the next ">". Where readers part
// ways on broken markup, the view shows the text rather than hide it.
// Every forward search is remembered, so a text is walked a bounded number of
// times whatever its markup.
#include "filter/DisplayedText.h"

#include <algorithm>
#include <cstring>

namespace qlfilter {

namespace {

struct NamedReference {
    const char* name;
    uint32_t first, second;
};

const NamedReference kNamed[] = {
#include "filter/HtmlReferences.inc"
};

// Compares a table name with the ASCII units s[0, n).
int CompareName(const char* name, const QlWChar* s, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        const unsigned char a = static_cast<unsigned char>(name[i]);
        if (a == 0) return -1;
        if (a != s[i]) return a < s[i] ? -1 : 1;
    }
    return name[n] == 0 ? 0 : 1;
}

const NamedReference* FindNamed(const QlWChar* s, size_t n) {
    size_t lo = 0, hi = sizeof(kNamed) / sizeof(kNamed[0]);
    while (lo < hi) {
        const size_t mid = (lo + hi) / 2;
        const int c = CompareName(kNamed[mid].name, s, n);
        if (c == 0) return &kNamed[mid];
        if (c < 0)
            lo = mid + 1;
        else
            hi = mid;
    }
    return nullptr;
}

bool IsAlpha(QlWChar c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(QlWChar c) { return c >= '0' && c <= '9'; }
bool IsHexDigit(QlWChar c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool IsSpace(QlWChar c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
QlWChar Lower(QlWChar c) { return c >= 'A' && c <= 'Z' ? static_cast<QlWChar>(c - 'A' + 'a') : c; }

// The elements that start a new line or block, or a cell, in every reader.
const char* const kBreaking[] = {
    "address", "article", "aside",   "blockquote", "body",    "br",      "caption", "center",  "dd",
    "details", "dialog",  "dir",     "div",        "dl",      "dt",      "fieldset", "figcaption", "figure",
    "footer",  "form",    "frame",   "frameset",   "h1",      "h2",      "h3",      "h4",      "h5",
    "h6",      "head",    "header",  "hgroup",     "hr",      "html",    "iframe",  "legend",  "li",
    "listing", "main",    "menu",    "nav",        "ol",      "optgroup", "option", "p",       "plaintext",
    "pre",     "section", "summary", "table",      "tbody",   "td",      "textarea", "tfoot",  "th",
    "thead",   "title",   "tr",      "ul",         "xmp",
};

bool NameIs(const QlWChar* s, size_t n, const char* name) {
    if (std::strlen(name) != n) return false;
    for (size_t i = 0; i < n; ++i)
        if (Lower(s[i]) != static_cast<unsigned char>(name[i])) return false;
    return true;
}

bool Breaks(const QlWChar* s, size_t n) {
    if (n == 0 || n > 10) return false;
    const QlWChar first = Lower(s[0]);
    for (const char* name : kBreaking)
        if (static_cast<unsigned char>(name[0]) == first && NameIs(s, n, name)) return true;
    return false;
}

// The numeric references 0x80-0x9F name the Windows-1252 characters.
const uint16_t kC1[32] = {0x20AC, 0x81,   0x201A, 0x192,  0x201E, 0x2026, 0x2020, 0x2021, 0x2C6,  0x2030, 0x160,
                          0x2039, 0x152,  0x8D,   0x17D,  0x8F,   0x90,   0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
                          0x2013, 0x2014, 0x2DC,  0x2122, 0x161,  0x203A, 0x153,  0x9D,   0x17E,  0x178};

const size_t kNone = SIZE_MAX;

class Builder {
public:
    Builder(const QlWChar* text, size_t begin, size_t end, DisplayedView* view)
        : s(text), m_nEnd(end), m_pView(view), m_nBegin(begin) {}

    bool Run() {
        size_t i = m_nBegin;
        while (i < m_nEnd) {
            const QlWChar c = s[i];
            if (c == '<') {
                const size_t j = Markup(i);
                if (j != kNone) {
                    i = j;
                    m_bChanged = true;
                    continue;
                }
            } else if (c == '&') {
                const size_t j = Reference(i);
                if (j != kNone) {
                    i = j;
                    m_bChanged = true;
                    continue;
                }
            } else if (IsInvisibleUnit(c)) {
                ++i;
                m_bChanged = true;
                continue;
            }
            // A run of plain units at once.
            size_t j = i + 1;
            while (j < m_nEnd && s[j] != '<' && s[j] != '&' && !(s[j] >= 0xAD && IsInvisibleUnit(s[j]))) ++j;
            m_pView->text.append(s + i, s + j);
            const size_t at = m_pView->source.size();
            m_pView->source.resize(at + (j - i));
            ViewSource* out = m_pView->source.data() + at;
            for (size_t k = i; k < j; ++k) *out++ = {static_cast<uint32_t>(k), static_cast<uint32_t>(k + 1)};
            i = j;
        }
        return m_bChanged;
    }

private:
    // A remembered forward search: `found` is the answer for any start in
    // [from, found] (or beyond `from`, when there was none).
    struct Memo {
        size_t from = kNone, found = kNone;
    };
    template <class Test>
    size_t Find(Memo& m, size_t p, Test&& at) {
        if (m.from != kNone && p >= m.from && (m.found == kNone || p <= m.found)) return m.found;
        m.from = p;
        m.found = kNone;
        for (size_t q = p; q < m_nEnd; ++q)
            if (at(q)) {
                m.found = q;
                break;
            }
        return m.found;
    }
    size_t NextUnit(Memo& m, size_t p, QlWChar u) {
        return Find(m, p, [&](size_t q) { return s[q] == u; });
    }

    void Put(QlWChar u, size_t b, size_t e) {
        m_pView->text.push_back(u);
        m_pView->source.push_back({static_cast<uint32_t>(b), static_cast<uint32_t>(e)});
    }
    void PutCodePoint(uint32_t cp, size_t b, size_t e) {
        if (IsInvisibleUnit(cp)) return;
        if (cp >= 0x10000) {
            cp -= 0x10000;
            Put(static_cast<QlWChar>(0xD800 + (cp >> 10)), b, e);
            Put(static_cast<QlWChar>(0xDC00 + (cp & 0x3FF)), b, e);
        } else {
            Put(static_cast<QlWChar>(cp), b, e);
        }
    }
    QlWChar At(size_t i) const { return i < m_nEnd ? s[i] : 0; }

    // A construct starting with the "<" at i: where it ends (the view got
    // what it shows), or kNone when the "<" is text.
    size_t Markup(size_t i) {
        const QlWChar c1 = At(i + 1);
        if (IsAlpha(c1)) return StartTag(i);
        if (c1 == '/') {
            const QlWChar c2 = At(i + 2);
            if (IsAlpha(c2)) {
                size_t nameEnd;
                const size_t e = TagEnd(i + 2, &nameEnd);
                if (e == kNone) return kNone;
                if (Breaks(s + i + 2, nameEnd - (i + 2))) Put(kViewBreak, i, e);
                return e;
            }
            if (c2 == '>') return i + 3;
            return BogusComment(i + 2);
        }
        if (c1 == '!') {
            // A comment without its end hides no more than a bogus one.
            if (At(i + 2) == '-' && At(i + 3) == '-') {
                const size_t e = Comment(i + 4);
                if (e != kNone) return e;
            }
            return BogusComment(i + 2);
        }
        if (c1 == '?') return BogusComment(i + 1);
        return kNone;
    }

    size_t BogusComment(size_t p) {
        const size_t gt = NextUnit(m_Gt, p, '>');
        return gt == kNone ? kNone : gt + 1;
    }

    // The body of a comment starts at p.
    size_t Comment(size_t p) {
        if (At(p) == '>') return p + 1;
        if (At(p) == '-' && At(p + 1) == '>') return p + 2;
        const size_t q = Find(m_CommentEnd, p, [&](size_t k) {
            return s[k] == '-' && At(k + 1) == '-' && (At(k + 2) == '>' || (At(k + 2) == '!' && At(k + 3) == '>'));
        });
        if (q == kNone) return kNone;
        return At(q + 2) == '>' ? q + 3 : q + 4;
    }

    size_t StartTag(size_t i) {
        size_t nameEnd;
        const size_t e = TagEnd(i + 1, &nameEnd);
        if (e == kNone) return kNone;
        const QlWChar* name = s + i + 1;
        const size_t len = nameEnd - (i + 1);
        if (Breaks(name, len)) Put(kViewBreak, i, e);
        // Scripts and style sheets are not shown; one without its end tag
        // shows what follows it.
        Memo* memo = nullptr;
        const char* raw = nullptr;
        if (NameIs(name, len, "script")) {
            memo = &m_Script;
            raw = "script";
        } else if (NameIs(name, len, "style")) {
            memo = &m_Style;
            raw = "style";
        }
        if (!raw) return e;
        const size_t rawLen = std::strlen(raw);
        const size_t close = Find(*memo, e, [&](size_t k) {
            if (s[k] != '<' || At(k + 1) != '/' || k + 2 + rawLen > m_nEnd || !NameIs(s + k + 2, rawLen, raw))
                return false;
            const QlWChar after = At(k + 2 + rawLen);
            return IsSpace(after) || after == '/' || after == '>';
        });
        if (close == kNone) return e;
        size_t closeName;
        const size_t closeEnd = TagEnd(close + 2, &closeName);
        return closeEnd == kNone ? e : closeEnd;
    }

    // The tag whose name starts at p: just past its ">", or kNone when no
    // ">" ends it. Quoted attribute values may hold ">"; once one runs to the
    // end of the text, this tag and every later one end at their first ">".
    size_t TagEnd(size_t p, size_t* nameEnd) {
        const size_t gt = NextUnit(m_Gt, p, '>');
        if (gt == kNone) return kNone;
        size_t q = p;
        while (q < gt && !IsSpace(s[q]) && s[q] != '/') ++q;
        *nameEnd = q;
        if (m_pView->lenient) return gt + 1;
        for (;;) {
            while (q < m_nEnd && (IsSpace(s[q]) || s[q] == '/')) ++q;
            if (q >= m_nEnd) break;
            if (s[q] == '>') return q + 1;
            ++q;  // an attribute name's first unit may be "="
            while (q < m_nEnd && !IsSpace(s[q]) && s[q] != '/' && s[q] != '>' && s[q] != '=') ++q;
            size_t r = q;
            while (r < m_nEnd && IsSpace(s[r])) ++r;
            if (r >= m_nEnd || s[r] != '=') {
                q = r;
                continue;
            }
            ++r;
            while (r < m_nEnd && IsSpace(s[r])) ++r;
            if (r < m_nEnd && (s[r] == '"' || s[r] == '\'')) {
                const size_t close = NextUnit(s[r] == '"' ? m_Quote : m_Apostrophe, r + 1, s[r]);
                if (close == kNone) break;
                q = close + 1;
            } else {
                while (r < m_nEnd && !IsSpace(s[r]) && s[r] != '>') ++r;
                q = r;
            }
        }
        m_pView->lenient = true;
        return gt + 1;
    }

    // A character reference at the "&" at i: where it ends, or kNone when it
    // is none (the "&" is text).
    size_t Reference(size_t i) {
        size_t p = i + 1;
        if (At(p) == '#') {
            const bool hex = At(p + 1) == 'x' || At(p + 1) == 'X';
            size_t q = p + 1 + (hex ? 1 : 0);
            const size_t digits = q;
            uint32_t value = 0;
            for (; q < m_nEnd && (hex ? IsHexDigit(s[q]) : IsDigit(s[q])); ++q) {
                const uint32_t d = IsDigit(s[q]) ? s[q] - '0' : Lower(s[q]) - 'a' + 10;
                value = std::min<uint32_t>(value * (hex ? 16 : 10) + d, 0x110000);
            }
            if (q == digits) return kNone;
            if (At(q) == ';') ++q;
            if (value == 0 || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
                value = 0xFFFD;
            else if (value >= 0x80 && value <= 0x9F)
                value = kC1[value - 0x80];
            PutCodePoint(value, i, q);
            return q;
        }
        size_t q = p;
        while (q < m_nEnd && q - p < 40 && (IsAlpha(s[q]) || IsDigit(s[q]))) ++q;
        if (q == p) return kNone;
        const NamedReference* r = nullptr;
        size_t len = q - p;
        if (At(q) == ';') r = FindNamed(s + p, len + 1);
        if (r) {
            len += 1;
        } else {
            // The names a reader also takes without ";" (at most six letters).
            for (len = std::min<size_t>(len, 6); len >= 2 && !r; --len) r = FindNamed(s + p, len);
            if (!r) return kNone;
            ++len;
        }
        PutCodePoint(r->first, i, p + len);
        if (r->second) PutCodePoint(r->second, i, p + len);
        return p + len;
    }

    const QlWChar* s;
    size_t m_nEnd;
    DisplayedView* m_pView;
    size_t m_nBegin;
    bool m_bChanged = false;
    Memo m_Gt, m_Quote, m_Apostrophe, m_CommentEnd, m_Script, m_Style;
};

}  // namespace

bool BuildDisplayedView(const QlWChar* text, size_t begin, size_t end, bool html, DisplayedView* view) {
    view->text.clear();
    view->source.clear();
    view->lenient = false;
    if (!html) {
        bool any = false;
        for (size_t i = begin; i < end && !any; ++i) any = text[i] >= 0xAD && IsInvisibleUnit(text[i]);
        if (!any) return false;
    }
    view->text.reserve(end - begin);
    view->source.reserve(end - begin);
    if (html) return Builder(text, begin, end, view).Run();
    for (size_t i = begin; i < end; ++i)
        if (!IsInvisibleUnit(text[i])) {
            view->text.push_back(text[i]);
            view->source.push_back({static_cast<uint32_t>(i), static_cast<uint32_t>(i + 1)});
        }
    return true;
}

void MaskThroughView(const QlWChar* text, size_t n, const DisplayedView& view, const QlWString& masked,
                     QlWString* out) {
    const size_t kept = std::min(masked.size(), view.text.size());
    const size_t limit = masked.size() < view.text.size() ? (kept ? view.source[kept - 1].end : 0) : n;
    out->clear();
    out->reserve(limit);
    size_t copied = 0;
    for (size_t i = 0; i < kept; ++i) {
        if (masked[i] == view.text[i]) continue;
        const ViewSource src = view.source[i];
        if (src.end - src.begin == 1) {
            out->append(text + copied, text + src.begin);
            out->push_back(masked[i]);
            copied = src.end;
            continue;
        }
        if (text[src.begin] == '<') continue;  // a break: its tag stays
        // A character reference: one mask unit per unit it displays.
        size_t j = i;
        while (j > 0 && view.source[j - 1].begin == src.begin) --j;
        size_t last = i;
        while (last + 1 < view.text.size() && view.source[last + 1].begin == src.begin) ++last;
        out->append(text + copied, text + src.begin);
        out->append(last + 1 - j, masked[i]);
        copied = src.end;
        i = last;
    }
    if (copied < limit) out->append(text + copied, text + limit);
}

}  // namespace qlfilter
