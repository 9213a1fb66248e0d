// The regular-expression matcher runs on Boost.Regex: its matcher keeps its
// backtracking state on the heap (no recursion per character, so no text
// length can overflow the worker's stack), and a search whose work exceeds
// its complexity bound throws instead of running for hours.
#include <boost/regex.hpp>

#include <algorithm>

#include "filter/MatchStrings.h"

namespace match_strings_ex {

namespace {

// Boost's wide traits are those of wchar_t, which is 32 bits outside
// Windows: there each UTF-16 unit is widened to one wchar_t, so positions
// and the unit-by-unit semantics stay the same.
#if defined(_WIN32)
typedef const wchar_t* RegexIter;
struct WideText {
    explicit WideText(const QlWChar* s, size_t n) : p(s), len(n) {}
    const wchar_t* p;
    size_t len;
};
std::wstring ToRegexString(const QlWString& s) { return s; }
#else
typedef const wchar_t* RegexIter;
struct WideText {
    WideText(const QlWChar* s, size_t n) : buffer(s, s + n), p(buffer.c_str()), len(n) {}
    std::wstring buffer;
    const wchar_t* p;
    size_t len;
};
std::wstring ToRegexString(const QlWString& s) { return std::wstring(s.begin(), s.end()); }
#endif

const boost::regex_constants::syntax_option_type kSyntax =
    boost::regex_constants::ECMAScript | boost::regex_constants::no_mod_m | boost::regex_constants::no_mod_s;
// An empty match is never a hit: the search moves on to the next non-empty
// one, so a keyword like "a*" still finds the runs of "a".
const boost::regex_constants::match_flag_type kSearch =
    boost::regex_constants::match_default | boost::regex_constants::match_not_null;

// A keyword's back references \1..\9.. point at its own groups; inside the
// joined expression its groups start after `offset` others.
std::wstring ShiftBackReferences(const std::wstring& kw, unsigned offset, unsigned ownGroups) {
    if (ownGroups == 0) return kw;
    std::wstring out;
    bool inClass = false;
    for (size_t i = 0; i < kw.size(); ++i) {
        const wchar_t c = kw[i];
        if (c == L'\\' && i + 1 < kw.size()) {
            const wchar_t d = kw[i + 1];
            if (!inClass && d >= L'1' && d <= L'9') {
                size_t j = i + 1;
                unsigned n = 0;
                while (j < kw.size() && kw[j] >= L'0' && kw[j] <= L'9' && n <= ownGroups) n = n * 10 + (kw[j++] - L'0');
                if (n >= 1 && n <= ownGroups) {
                    out += L"\\g{" + std::to_wstring(n + offset) + L"}";
                    i = j - 1;
                    continue;
                }
            }
            out += c;
            out += d;
            ++i;
            continue;
        }
        if (c == L'[') inClass = true;
        else if (c == L']') inClass = false;
        out += c;
    }
    return out;
}

}  // namespace

struct CRegexMatchStringsEx::Expr {
    boost::wregex re;  // the keyword alone
    unsigned marks = 0;
    bool valid = false;
};

struct CRegexMatchStringsEx::Group {
    size_t first = 0, last = 0;  // its keyword indexes
    // The valid keywords, joined as alternatives in the order added: one
    // search finds the leftmost match of any of them, the earliest-added at
    // one place.
    std::vector<size_t> keywords;
    std::vector<unsigned> groups;  // the group of each in `joined`
    boost::wregex joined;
    bool separate = false;  // the joined expression cannot be built: one search per keyword
};

namespace {

// The next match of one search: [s, e) of keyword k; s == kNone when none.
const size_t kNone = SIZE_MAX;
struct NextMatch {
    size_t s = kNone, e = 0, k = 0;
    bool known = false;
    // Still the leftmost match from `from`: it was found from a position no
    // later than `from` and starts at or after it (or there was none).
    bool HoldsFrom(size_t from) const { return known && (s == kNone || s >= from); }
};

bool Before(const NextMatch& a, const NextMatch& b) {
    return a.s != kNone && (b.s == kNone || a.s < b.s || (a.s == b.s && a.k < b.k));
}

}  // namespace

CRegexMatchStringsEx::CRegexMatchStringsEx() = default;

CRegexMatchStringsEx::~CRegexMatchStringsEx() {
    ClearKeywords();
}

void CRegexMatchStringsEx::ClearKeywords() {
    CMatchStringsBase::ClearKeywords();
    m_Patterns.clear();
    m_nInLastPattern = 0;
    m_Refused.clear();
    for (Expr* e : m_Exprs) delete e;
    m_Exprs.clear();
    for (Group* g : m_Groups) delete g;
    m_Groups.clear();
    m_bCompiled = false;
}

bool CRegexMatchStringsEx::IsValidKeyword(const QlWChar* keyword, std::string* error) {
    try {
        boost::wregex re(ToRegexString(keyword ? keyword : QLW("")), kSyntax);
        return true;
    } catch (const boost::regex_error& e) {
        if (error) *error = e.what();
        return false;
    }
}

void CRegexMatchStringsEx::AddKeyword(const QlWChar* keyword, uint32_t flags) {
    CMatchStringsBase::AddKeyword(keyword, flags);
    if (m_nInLastPattern == 0) m_Patterns.emplace_back();
    QlWString& pattern = m_Patterns.back();
    pattern += pattern.empty() ? QLW("(") : QLW("|(");
    pattern += m_Keywords.back();
    pattern += QLW(")");
    m_nInLastPattern = (m_nInLastPattern + 1) % kKeywordsPerPattern;
    m_bCompiled = false;
    // Compiled alone as it comes: an invalid keyword is refused here, by
    // name, and the others stay in force.
    auto* e = new Expr;
    m_Exprs.push_back(e);
    try {
        e->re.assign(ToRegexString(m_Keywords.back()), kSyntax);
        e->marks = static_cast<unsigned>(e->re.mark_count());
        e->valid = true;
    } catch (const boost::regex_error& error) {
        m_Refused.push_back({m_Keywords.size() - 1, error.what()});
    }
}

// Each keyword's own group count (from its compilation alone) says where the
// next keyword's group lies in the joined expression, so a keyword with
// groups of its own does not shift the hits of the others.
void CRegexMatchStringsEx::Compile() {
    for (Group* g : m_Groups) delete g;
    m_Groups.clear();
    for (size_t first = 0; first < m_Keywords.size(); first += kKeywordsPerPattern) {
        auto* g = new Group;
        m_Groups.push_back(g);
        g->first = first;
        g->last = std::min(m_Keywords.size(), first + kKeywordsPerPattern);
        std::wstring joined;
        unsigned group = 1;
        for (size_t k = g->first; k < g->last; ++k) {
            const Expr& e = *m_Exprs[k];
            if (!e.valid) continue;
            if (!joined.empty()) joined += L'|';
            joined += L'(';
            joined += ShiftBackReferences(ToRegexString(m_Keywords[k]), group, e.marks);
            joined += L')';
            g->keywords.push_back(k);
            g->groups.push_back(group);
            group += 1 + e.marks;
        }
        if (g->keywords.empty()) continue;
        try {
            g->joined.assign(joined, kSyntax);
        } catch (const boost::regex_error&) {
            g->separate = true;
        }
    }
    m_bCompiled = true;
}

void CRegexMatchStringsEx::Match(const QlWChar* text, QlWString* output, uint32_t markup) {
    if (m_Patterns.empty() || !text) return;
    m_pOutput = output;
    if (!m_bCompiled) Compile();
    m_bRanAway.assign(m_Keywords.size(), false);
    const QlWChar* current = text;
    QlWString saved;
    for (size_t p = 0; p < m_Groups.size(); ++p) {
        // Each pattern's pass works on the result of the previous one.
        if (output && !output->empty()) {
            saved.swap(*output);
            output->clear();
            current = saved.c_str();
        }
        Pass(p, current, output, markup);
        if (output && output->empty() && !saved.empty()) *output = saved;
    }
}

void CRegexMatchStringsEx::Pass(size_t pattern, const QlWChar* text, QlWString* output, uint32_t markup) {
    const Group& g = *m_Groups[pattern];
    if (g.keywords.empty()) return;
    const size_t n = QlWLen(text);
    WideText wide(text, n);
    size_t start = 0, end = n;
    const bool bodyRange = FindBodyRange(text, n, markup);
    if (bodyRange) {
        start = static_cast<size_t>(m_pRangeStart - text);
        end = static_cast<size_t>(m_pRangeEnd - text);
    }
    // Every search sees the range as a whole: it starts at a later position
    // of it with the text before that position available, so "^", "\b" and
    // look-behind decide there as they do when the whole range is searched.
    const RegexIter base = wide.p + start;
    const RegexIter last = wide.p + end;
    boost::match_results<RegexIter> m;
    auto search = [&](const boost::wregex& re, size_t from) {
        boost::regex_constants::match_flag_type flags = kSearch;
        if (from > start) flags |= boost::regex_constants::match_prev_avail;
        return boost::regex_search(wide.p + from, last, m, re, flags, base);
    };
    // A keyword that runs away on this text counts as one hit of it and is
    // not searched again in it.
    auto ranAway = [&](size_t k) {
        m_bRanAway[k] = true;
        m_Runaway.push_back(k);
        RecordHit(k);
    };

    bool separate = g.separate;
    NextMatch joined;
    std::vector<NextMatch> each;
    auto next = [&](size_t from) -> NextMatch {
        if (!separate) {
            if (joined.HoldsFrom(from)) return joined;
            try {
                joined = NextMatch();
                joined.known = true;
                if (from <= end && search(g.joined, from)) {
                    joined.s = static_cast<size_t>(m[0].first - wide.p);
                    joined.e = static_cast<size_t>(m[0].second - wide.p);
                    joined.k = g.keywords[0];
                    for (size_t j = 0; j < g.groups.size(); ++j)
                        if (m[g.groups[j]].matched) {
                            joined.k = g.keywords[j];
                            break;
                        }
                }
                return joined;
            } catch (const boost::regex_error&) {
                // Over the bound: each keyword on its own, to find the ones
                // that run away alone.
                separate = true;
            }
        }
        if (each.empty()) each.resize(g.keywords.size());
        NextMatch best;
        for (size_t j = 0; j < g.keywords.size(); ++j) {
            const size_t k = g.keywords[j];
            if (m_bRanAway[k]) continue;
            NextMatch& x = each[j];
            if (!x.HoldsFrom(from)) {
                x = NextMatch();
                x.known = true;
                x.k = k;
                try {
                    if (from <= end && search(m_Exprs[k]->re, from)) {
                        x.s = static_cast<size_t>(m[0].first - wide.p);
                        x.e = static_cast<size_t>(m[0].second - wide.p);
                    }
                } catch (const boost::regex_error&) {
                    ranAway(k);
                    continue;
                }
            }
            if (Before(x, best)) best = x;
        }
        return best;
    };

    CMarkupScan markupScan(text + n);
    size_t segment = start;
    bool found = false;
    for (;;) {
        const NextMatch hit = next(segment);
        if (hit.s == kNone) break;
        found = true;
        const size_t s = hit.s, e = hit.e, k = hit.k;
        bool mask = false;
        if (markup != 1 || !markupScan.Inside(text + e)) mask = (RecordHit(k) & KEYWORD_FLAG_MASK) != 0;
        if (output && !(m_nFlags & KEYWORD_FLAG_BLOCK)) {
            if (mask) {
                output->append(text + segment, text + s);
                output->append(e - s, QLW('*'));
            } else {
                output->append(text + segment, text + e);
            }
        }
        segment = e;
    }
    if (!found) return;
    if (output && !(m_nFlags & KEYWORD_FLAG_BLOCK)) output->append(text + segment, text + n);
    if (output && !output->empty() && bodyRange && start > 0) output->insert(0, text, start);
}

}  // namespace match_strings_ex
