// The regular-expression matcher runs on Boost.Regex: its matcher keeps its
// backtracking state on the heap (no recursion per character, so no text
// length can overflow the worker's stack), and a search whose work exceeds
// its complexity bound throws instead of running for hours.
#include <boost/regex.hpp>

#include <algorithm>
#include <memory>
#include <cwchar>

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
    // Literal texts one of which every match of the keyword starts with;
    // empty when the keyword has no usable literal start.
    std::vector<QlWString> prefixes;
};

// The keywords of one pattern, joined as alternatives in the order added:
// one search finds the leftmost match of any of them, the earliest-added at
// one place.
struct Joined {
    std::vector<size_t> keywords;
    std::vector<unsigned> groups;  // the group of each in `re`
    boost::wregex re;
    bool separate = false;  // `re` cannot be built: one search per keyword
};

struct CRegexMatchStringsEx::Group {
    size_t first = 0, last = 0;  // its keyword indexes
    Joined all;                  // every valid keyword
    Joined rest;                 // those without a literal start
    std::vector<size_t> prefiltered;
};

namespace {

bool IsHex(wchar_t c) { return (c >= L'0' && c <= L'9') || (c >= L'a' && c <= L'f') || (c >= L'A' && c <= L'F'); }

// Skips a group that starts at i (an opening parenthesis), with the escapes
// and classes inside it; returns the index just past it, or npos.
size_t SkipGroup(const std::wstring& p, size_t i) {
    int depth = 0;
    bool inClass = false;
    for (; i < p.size(); ++i) {
        const wchar_t c = p[i];
        if (c == L'\\') {
            ++i;
            continue;
        }
        if (inClass) {
            if (c == L']') inClass = false;
            continue;
        }
        if (c == L'[') {
            // "[]" and "[^]" read differently across engines: not taken.
            if (i + 1 < p.size() && (p[i + 1] == L']' || (p[i + 1] == L'^' && i + 2 < p.size() && p[i + 2] == L']')))
                return std::wstring::npos;
            inClass = true;
        } else if (c == L'(') {
            ++depth;
        } else if (c == L')' && --depth == 0) {
            return i + 1;
        }
    }
    return std::wstring::npos;
}

// The literal units a branch's every match starts with: after the
// zero-width assertions it starts with (^, \b, \B, look-around), the plain
// and escaped units up to the first construct that is not one unit exactly
// once (a unit followed by ?, * or {0 is not taken; by + or {n it is, and
// ends the run).
QlWString BranchPrefix(const std::wstring& b) {
    size_t i = 0;
    for (;;) {
        if (i < b.size() && b[i] == L'^') {
            ++i;
        } else if (i + 1 < b.size() && b[i] == L'\\' && (b[i + 1] == L'b' || b[i + 1] == L'B')) {
            i += 2;
        } else if (b.compare(i, 3, L"(?=") == 0 || b.compare(i, 3, L"(?!") == 0 || b.compare(i, 4, L"(?<=") == 0 ||
                   b.compare(i, 4, L"(?<!") == 0) {
            i = SkipGroup(b, i);
            if (i == std::wstring::npos) return QlWString();
        } else {
            break;
        }
    }
    static const wchar_t kSpecial[] = L"^$.|?*+()[]{}";
    QlWString out;
    while (i < b.size() && out.size() < 32) {
        const wchar_t c = b[i];
        wchar_t unit;
        size_t width;
        if (c == L'\\') {
            if (i + 1 >= b.size()) break;
            const wchar_t d = b[i + 1];
            width = 2;
            if (d == L't') unit = L'\t';
            else if (d == L'n') unit = L'\n';
            else if (d == L'r') unit = L'\r';
            else if (d == L'f') unit = L'\f';
            else if (d == L'v') unit = L'\v';
            else if (d == L'x' && i + 3 < b.size() && IsHex(b[i + 2]) && IsHex(b[i + 3])) {
                unit = static_cast<wchar_t>(std::stoul(b.substr(i + 2, 2), nullptr, 16));
                width = 4;
            } else if (d == L'u' && i + 5 < b.size() && IsHex(b[i + 2]) && IsHex(b[i + 3]) && IsHex(b[i + 4]) &&
                       IsHex(b[i + 5])) {
                unit = static_cast<wchar_t>(std::stoul(b.substr(i + 2, 4), nullptr, 16));
                width = 6;
            } else if (d != 0 && wcschr(L"^$\\.*+?()[]{}|/-", d)) {
                unit = d;  // an escaped syntax character stands for itself (not \< or \>: word edges)
            } else {
                break;
            }
        } else if (wcschr(kSpecial, c) || c == 0) {
            break;
        } else {
            unit = c;
            width = 1;
        }
        const size_t after = i + width;
        const wchar_t q = after < b.size() ? b[after] : 0;
        if (q == L'?' || q == L'*') break;
        if (q == L'{' && (after + 1 >= b.size() || b[after + 1] == L'0' || b[after + 1] == L',')) break;
        // A "*" may be made by masking in an earlier pass: no start holds one.
        if (unit > 0xFFFF || unit == L'*') break;
        out += static_cast<QlWChar>(unit);
        if (q == L'+' || q == L'{') break;
        i = after;
    }
    return out;
}

// The literal starts of a keyword: one per top-level alternative, each of
// them non-empty, or none at all. Constructs that change where a match
// starts or how text compares (\K, \G, inline options, verbs) give none.
std::vector<QlWString> LiteralPrefixes(const std::wstring& kw) {
    std::vector<QlWString> out;
    std::vector<std::wstring> branches(1);
    int depth = 0;
    bool inClass = false;
    for (size_t i = 0; i < kw.size(); ++i) {
        const wchar_t c = kw[i];
        if (c == L'\\') {
            if (i + 1 < kw.size() && (kw[i + 1] == L'K' || kw[i + 1] == L'G')) return {};
            branches.back() += c;
            if (i + 1 < kw.size()) branches.back() += kw[++i];
            continue;
        }
        if (inClass) {
            if (c == L']') inClass = false;
            branches.back() += c;
            continue;
        }
        if (c == L'[') {
            inClass = true;
        } else if (c == L'(') {
            if (i + 1 < kw.size() && kw[i + 1] == L'*') return {};
            if (i + 1 < kw.size() && kw[i + 1] == L'?') {
                const wchar_t d = i + 2 < kw.size() ? kw[i + 2] : 0;
                const bool lookBehind = d == L'<' && i + 3 < kw.size() && (kw[i + 3] == L'=' || kw[i + 3] == L'!');
                if (d != L':' && d != L'=' && d != L'!' && !lookBehind) return {};
            }
            ++depth;
        } else if (c == L')') {
            --depth;
        } else if (c == L'|' && depth == 0) {
            branches.emplace_back();
            continue;
        }
        branches.back() += c;
    }
    for (const std::wstring& b : branches) {
        QlWString prefix = BranchPrefix(b);
        if (prefix.empty()) return {};
        out.push_back(prefix);
    }
    return out;
}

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
    delete m_pStarts;
    m_pStarts = nullptr;
    m_StartKeywords.clear();
    m_Candidates.clear();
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
        if (m_bPrefilter) e->prefixes = LiteralPrefixes(ToRegexString(m_Keywords.back()));
    } catch (const boost::regex_error& error) {
        m_Refused.push_back({m_Keywords.size() - 1, error.what()});
    }
}

namespace {

// Each keyword's own group count (from its compilation alone) says where the
// next keyword's group lies in the joined expression, so a keyword with
// groups of its own does not shift the hits of the others.
void Join(Joined& j, const std::vector<size_t>& keywords, const std::vector<QlWString>& texts,
          const std::vector<unsigned>& marks) {
    std::wstring joined;
    unsigned group = 1;
    for (size_t k : keywords) {
        if (!joined.empty()) joined += L'|';
        joined += L'(';
        joined += ShiftBackReferences(ToRegexString(texts[k]), group, marks[k]);
        joined += L')';
        j.keywords.push_back(k);
        j.groups.push_back(group);
        group += 1 + marks[k];
    }
    if (j.keywords.empty()) return;
    try {
        j.re.assign(joined, kSyntax);
    } catch (const boost::regex_error&) {
        j.separate = true;
    }
}

}  // namespace

void CRegexMatchStringsEx::Compile() {
    for (Group* g : m_Groups) delete g;
    m_Groups.clear();
    delete m_pStarts;
    m_pStarts = nullptr;
    m_StartKeywords.clear();
    std::vector<unsigned> marks(m_Keywords.size());
    for (size_t k = 0; k < m_Keywords.size(); ++k) marks[k] = m_Exprs[k]->marks;
    std::unordered_map<QlWString, uint32_t> startIds;
    for (size_t first = 0; first < m_Keywords.size(); first += kKeywordsPerPattern) {
        auto* g = new Group;
        m_Groups.push_back(g);
        g->first = first;
        g->last = std::min(m_Keywords.size(), first + kKeywordsPerPattern);
        std::vector<size_t> all, rest;
        for (size_t k = g->first; k < g->last; ++k) {
            const Expr& e = *m_Exprs[k];
            if (!e.valid) continue;
            all.push_back(k);
            if (e.prefixes.empty()) {
                rest.push_back(k);
                continue;
            }
            g->prefiltered.push_back(k);
            // One automaton finds the literal starts of every keyword.
            for (const QlWString& prefix : e.prefixes) {
                auto it = startIds.emplace(prefix, static_cast<uint32_t>(m_StartKeywords.size())).first;
                if (it->second == m_StartKeywords.size()) {
                    m_StartKeywords.emplace_back();
                    if (!m_pStarts) m_pStarts = new CQuickMatchString;
                    m_pStarts->AddKeyword(prefix.c_str(), 0);
                }
                m_StartKeywords[it->second].push_back(static_cast<uint32_t>(k));
            }
        }
        Join(g->all, all, m_Keywords, marks);
        Join(g->rest, rest, m_Keywords, marks);
    }
    if (m_pStarts) m_pStarts->Prepare();
    m_bCompiled = true;
}

void CRegexMatchStringsEx::Match(const QlWChar* text, QlWString* output, uint32_t markup) {
    if (m_Patterns.empty() || !text) return;
    m_pOutput = output;
    if (!m_bCompiled) Compile();
    m_bRanAway.assign(m_Keywords.size(), false);
    // The places where a keyword's literal start occurs in the caller's
    // text, per pattern, in order. A later pass works on the output of the
    // one before, which differs from this text only where hits were masked
    // (or where a block cut it short): no literal start occurs there that
    // does not occur here, so these places hold every match of it.
    m_Candidates.assign(m_Groups.size(), std::vector<Candidate>());
    m_bCandidates = false;
    size_t length = SIZE_MAX;
    if (m_pStarts) {
        std::vector<std::pair<uint32_t, uint32_t>>& starts = m_Starts;
        starts.clear();
        if (m_pStarts->FindAll(text, &length, &starts, 4096)) {
            m_bCandidates = true;
            for (const auto& st : starts)
                for (uint32_t k : m_StartKeywords[st.second])
                    m_Candidates[k / kKeywordsPerPattern].push_back({st.first, k});
            for (std::vector<Candidate>& c : m_Candidates) {
                std::sort(c.begin(), c.end());
                c.erase(std::unique(c.begin(), c.end()), c.end());
            }
        }
    }
    const QlWChar* current = text;
    if (length == SIZE_MAX) length = QlWLen(text);
    QlWString saved;
    std::unique_ptr<WideText> wideText;  // the caller's text, made once
    for (size_t p = 0; p < m_Groups.size(); ++p) {
        // Each pattern's pass works on the result of the previous one.
        if (output && !output->empty()) {
            saved.swap(*output);
            output->clear();
            current = saved.c_str();
        }
        // A pattern none of whose keywords can match here is passed over.
        if (m_bCandidates && m_Candidates[p].empty() && m_Groups[p]->rest.keywords.empty()) {
            if (output && output->empty() && !saved.empty()) *output = saved;
            continue;
        }
        if (current == text) {
            if (!wideText) wideText.reset(new WideText(text, length));
            Pass(p, text, length, wideText->p, output, markup);
        } else {
            const size_t n = QlWLen(current);
            WideText wide(current, n);
            Pass(p, current, n, wide.p, output, markup);
        }
        if (output && output->empty() && !saved.empty()) *output = saved;
    }
}

void CRegexMatchStringsEx::Pass(size_t pattern, const QlWChar* text, size_t n, const wchar_t* wideText,
                               QlWString* output, uint32_t markup) {
    const Group& g = *m_Groups[pattern];
    if (g.all.keywords.empty()) return;
    const wchar_t* const wide = wideText;  // the same units, as the engine's characters
    size_t start = 0, end = n;
    const bool bodyRange = FindBodyRange(text, n, markup);
    if (bodyRange) {
        start = static_cast<size_t>(m_pRangeStart - text);
        end = static_cast<size_t>(m_pRangeEnd - text);
    }
    // Every search sees the range as a whole: it starts at a later position
    // of it with the text before that position available, so "^", "\b" and
    // look-behind decide there as they do when the whole range is searched.
    const RegexIter base = wide + start;
    const RegexIter last = wide + end;
    boost::match_results<RegexIter> m;
    auto search = [&](const boost::wregex& re, size_t from, boost::regex_constants::match_flag_type extra) {
        boost::regex_constants::match_flag_type flags = kSearch | extra;
        if (from > start) flags |= boost::regex_constants::match_prev_avail;
        return boost::regex_search(wide + from, last, m, re, flags, base);
    };
    // A keyword that runs away on this text counts as one hit of it and is
    // not searched again in it.
    auto ranAway = [&](size_t k) {
        m_bRanAway[k] = true;
        m_Runaway.push_back(k);
        RecordHit(k);
    };

    // The keywords with a literal start are tried only where one occurs,
    // anchored there; the others (all of them when the places are not
    // known) are searched for.
    const std::vector<Candidate>* candidates = m_bCandidates ? &m_Candidates[pattern] : nullptr;
    const Joined& searched = candidates ? g.rest : g.all;
    size_t nextCandidate = 0;

    bool separate = searched.separate;
    NextMatch joined;
    std::vector<NextMatch> each;
    // The leftmost match of the searched keywords from `from`.
    auto nextSearched = [&](size_t from) -> NextMatch {
        if (searched.keywords.empty()) return NextMatch();
        if (!separate) {
            if (joined.HoldsFrom(from)) return joined;
            try {
                joined = NextMatch();
                joined.known = true;
                if (from <= end && search(searched.re, from, boost::regex_constants::match_default)) {
                    joined.s = static_cast<size_t>(m[0].first - wide);
                    joined.e = static_cast<size_t>(m[0].second - wide);
                    joined.k = searched.keywords[0];
                    for (size_t j = 0; j < searched.groups.size(); ++j)
                        if (m[searched.groups[j]].matched) {
                            joined.k = searched.keywords[j];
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
        if (each.empty()) each.resize(searched.keywords.size());
        NextMatch best;
        for (size_t j = 0; j < searched.keywords.size(); ++j) {
            const size_t k = searched.keywords[j];
            if (m_bRanAway[k]) continue;
            NextMatch& x = each[j];
            if (!x.HoldsFrom(from)) {
                x = NextMatch();
                x.known = true;
                x.k = k;
                try {
                    if (from <= end && search(m_Exprs[k]->re, from, boost::regex_constants::match_default)) {
                        x.s = static_cast<size_t>(m[0].first - wide);
                        x.e = static_cast<size_t>(m[0].second - wide);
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
    // The leftmost match of all the pattern's keywords from `from`: the
    // searched ones' next match, unless a keyword's literal start before it
    // (or at it, for an earlier-added keyword) begins a match. A place tried
    // in vain stays in vain: the text does not change within a pass.
    auto next = [&](size_t from) -> NextMatch {
        NextMatch best = nextSearched(from);
        if (!candidates) return best;
        const std::vector<Candidate>& c = *candidates;
        while (nextCandidate < c.size() && c[nextCandidate].start < from) ++nextCandidate;
        for (; nextCandidate < c.size(); ++nextCandidate) {
            const Candidate& x = c[nextCandidate];
            if (x.start >= end) break;
            if (best.s != kNone && (x.start > best.s || (x.start == best.s && x.keyword > best.k))) break;
            if (m_bRanAway[x.keyword]) continue;
            try {
                if (search(m_Exprs[x.keyword]->re, x.start, boost::regex_constants::match_continuous)) {
                    best.s = x.start;
                    best.e = static_cast<size_t>(m[0].second - wide);
                    best.k = x.keyword;
                    break;
                }
            } catch (const boost::regex_error&) {
                ranAway(x.keyword);
            }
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
