// The literal matcher's automaton. A trie of the keywords over unit classes
// with Aho-Corasick failure links; each state knows the longest keyword that
// ends its string (and the earliest-added keyword of that text). A scan from
// a position p runs the automaton until a state with an output; that match
// starts earliest among the matches ending there. It then goes on only while
// a match that starts no later could still end ahead (the state's depth says
// where the longest possible one would start), takes the earliest start, at
// one start the earliest-added keyword, and restarts just past it. So the
// hits are exactly those of trying every keyword at every position in turn.
#include <algorithm>
#include <unordered_map>

#include "filter/MatchStrings.h"

namespace match_strings_ex {

struct CQuickMatchString::Automaton {
    std::vector<uint32_t> cls;  // unit -> class; 0: no keyword holds the unit
    uint32_t shift = 0;         // a row is 1 << shift entries wide
    bool dense = false;

    // Dense form: state ids are row offsets (index << shift). The states
    // with an output come first, so one comparison with `outLimit` finds
    // them in the scan loop.
    // Unit 0 has a class of its own that leads from every state to `end`
    // (numbered with the outputs), so a scan to the text's NUL needs no
    // length and no bound check.
    std::vector<uint32_t> table;
    uint32_t root = 0;
    uint32_t outLimit = 0;
    uint32_t end = 0;

    // Failure-link form: state ids are indexes; the root keeps a full row.
    std::vector<uint32_t> rootRow;
    std::vector<uint32_t> childStart;                    // per state, into `edges`, plus one
    std::vector<std::pair<uint32_t, uint32_t>> edges;    // (class, child), by class within a state
    std::vector<uint32_t> fail;

    // Per state index.
    std::vector<uint32_t> depth;
    std::vector<uint32_t> outLen;      // longest keyword ending the state's string, 0: none
    std::vector<uint32_t> outKeyword;  // the earliest-added keyword of that text
    // For FindAll: the state's own keyword (the earliest-added copy, or
    // kNoState) and the next state down its failure chain that has one.
    std::vector<uint32_t> ownKeyword, dictLink;

    size_t Bytes() const {
        return cls.size() * sizeof(uint32_t) + table.size() * sizeof(uint32_t) +
               rootRow.size() * sizeof(uint32_t) + childStart.size() * sizeof(uint32_t) +
               edges.size() * sizeof(edges[0]) + fail.size() * sizeof(uint32_t) +
               (depth.size() + outLen.size() + outKeyword.size() + ownKeyword.size() + dictLink.size()) *
                   sizeof(uint32_t);
    }
};

namespace {

const uint32_t kNoState = UINT32_MAX;

// The dense form's state walk.
struct DenseWalk {
    const CQuickMatchString::Automaton& a;
    uint32_t Start() const { return a.root; }
    uint32_t Next(uint32_t s, QlWChar u) const { return a.table[s + a.cls[static_cast<uint16_t>(u)]]; }
    bool HasOutput(uint32_t s) const { return s < a.outLimit; }
    uint32_t Index(uint32_t s) const { return s >> a.shift; }
};

// The failure-link form's.
struct LinkWalk {
    const CQuickMatchString::Automaton& a;
    uint32_t Start() const { return 0; }
    uint32_t Next(uint32_t s, QlWChar u) const {
        const uint32_t c = a.cls[static_cast<uint16_t>(u)];
        if (c == 0) return 0;
        for (;;) {
            if (s == 0) return a.rootRow[c];
            const auto* first = a.edges.data() + a.childStart[s];
            const auto* last = a.edges.data() + a.childStart[s + 1];
            const auto* e = std::lower_bound(first, last, std::make_pair(c, uint32_t(0)));
            if (e != last && e->first == c) return e->second;
            s = a.fail[s];
        }
    }
    bool HasOutput(uint32_t s) const { return a.outLen[s] != 0; }
    uint32_t Index(uint32_t s) const { return s; }
};

}  // namespace

CQuickMatchString::CQuickMatchString() = default;

CQuickMatchString::~CQuickMatchString() { delete m_pAutomaton; }

void CQuickMatchString::ClearKeywords() {
    CMatchStringsBase::ClearKeywords();
    delete m_pAutomaton;
    m_pAutomaton = nullptr;
    m_bBuilt = false;
}

void CQuickMatchString::AddKeyword(const QlWChar* keyword, uint32_t flags) {
    // An empty keyword would match everywhere without moving on: it is kept
    // in the list (and reported with no hits) but never matches.
    CMatchStringsBase::AddKeyword(keyword, flags);
    m_bBuilt = false;
}

size_t CQuickMatchString::MemoryBytes() const { return m_pAutomaton ? m_pAutomaton->Bytes() : 0; }

bool CQuickMatchString::IsDense() const { return m_pAutomaton && m_pAutomaton->dense; }

void CQuickMatchString::Prepare() {
    if (m_bBuilt) return;
    delete m_pAutomaton;
    m_pAutomaton = nullptr;
    m_bBuilt = true;
    auto* a = new Automaton;
    m_pAutomaton = a;

    // Classes in order of first appearance.
    a->cls.assign(65536, 0);
    uint32_t classes = 0;
    for (const QlWString& kw : m_Keywords)
        for (QlWChar u : kw) {
            uint32_t& c = a->cls[static_cast<uint16_t>(u)];
            if (!c) c = ++classes;
        }
    const uint32_t nulClass = ++classes;  // keywords hold no NUL
    a->cls[0] = nulClass;
    while ((1u << a->shift) < classes + 1) ++a->shift;
    const uint32_t width = 1u << a->shift;

    // The trie. Edges keyed by (state, class).
    std::unordered_map<uint64_t, uint32_t> child;
    std::vector<uint32_t> depth(1, 0), own(1, kNoState);
    for (size_t k = 0; k < m_Keywords.size(); ++k) {
        const QlWString& kw = m_Keywords[k];
        if (kw.empty()) continue;
        uint32_t s = 0;
        for (QlWChar u : kw) {
            const uint64_t key = (static_cast<uint64_t>(s) << 17) | a->cls[static_cast<uint16_t>(u)];
            auto it = child.find(key);
            if (it == child.end()) {
                const uint32_t t = static_cast<uint32_t>(depth.size());
                child.emplace(key, t);
                depth.push_back(depth[s] + 1);
                own.push_back(kNoState);
                s = t;
            } else {
                s = it->second;
            }
        }
        if (own[s] == kNoState) own[s] = static_cast<uint32_t>(k);  // the earliest-added copy
    }
    const size_t states = depth.size();

    // Children per state, by class.
    std::vector<uint32_t> start(states + 1, 0);
    for (const auto& e : child) ++start[(e.first >> 17) + 1];
    for (size_t s = 0; s < states; ++s) start[s + 1] += start[s];
    std::vector<std::pair<uint32_t, uint32_t>> edges(child.size());
    {
        std::vector<uint32_t> fill(start.begin(), start.end() - 1);
        for (const auto& e : child)
            edges[fill[e.first >> 17]++] = {static_cast<uint32_t>(e.first & 0x1FFFF), e.second};
    }
    child.clear();
    for (size_t s = 0; s < states; ++s) std::sort(edges.begin() + start[s], edges.begin() + start[s + 1]);

    // Breadth first: failure links and outputs (a state's failure is
    // shallower, so it is done before it).
    const bool dense = static_cast<uint64_t>(states + 1) * width * sizeof(uint32_t) <= m_nTableBudget;
    std::vector<uint32_t> fail(states, 0), outLen(states, 0), outKeyword(states, 0), dictLink(states, kNoState), order;
    order.reserve(states);
    order.push_back(0);
    std::vector<uint32_t> rows;  // dense: by state index (renumbered below)
    if (dense) rows.assign(states * width, 0);
    std::vector<uint32_t> rootRow(width, 0);
    for (uint32_t e = start[0]; e < start[1]; ++e) rootRow[edges[e].first] = edges[e].second;
    auto step = [&](uint32_t s, uint32_t c) -> uint32_t {
        // The transition from a state already done (its failure chain is).
        if (dense) return rows[static_cast<size_t>(s) * width + c];
        for (;;) {
            if (s == 0) return rootRow[c];
            auto first = edges.begin() + start[s], last = edges.begin() + start[s + 1];
            auto it = std::lower_bound(first, last, std::make_pair(c, uint32_t(0)));
            if (it != last && it->first == c) return it->second;
            s = fail[s];
        }
    };
    for (size_t q = 0; q < order.size(); ++q) {
        const uint32_t s = order[q];
        if (own[s] != kNoState) {
            outLen[s] = depth[s];
            outKeyword[s] = own[s];
        } else if (s != 0) {
            outLen[s] = outLen[fail[s]];
            outKeyword[s] = outKeyword[fail[s]];
        }
        if (s != 0) dictLink[s] = own[fail[s]] != kNoState ? fail[s] : dictLink[fail[s]];
        if (dense) {
            uint32_t* row = &rows[static_cast<size_t>(s) * width];
            if (s == 0)
                std::copy(rootRow.begin(), rootRow.end(), row);
            else
                std::copy_n(&rows[static_cast<size_t>(fail[s]) * width], width, row);
        }
        for (uint32_t e = start[s]; e < start[s + 1]; ++e) {
            const uint32_t c = edges[e].first, t = edges[e].second;
            fail[t] = s == 0 ? 0 : step(fail[s], c);
            if (dense) rows[static_cast<size_t>(s) * width + c] = t;
            order.push_back(t);
        }
    }

    a->depth.resize(states);
    a->outLen.resize(states);
    a->outKeyword.resize(states);
    if (!dense) {
        a->rootRow.swap(rootRow);
        a->childStart.swap(start);
        a->edges.swap(edges);
        a->fail.swap(fail);
        a->depth.swap(depth);
        a->outLen.swap(outLen);
        a->outKeyword.swap(outKeyword);
        a->ownKeyword.swap(own);
        a->dictLink.swap(dictLink);
        return;
    }
    // Renumbered: the states with an output first, then the others in
    // breadth-first order (the shallow states, where a scan spends its
    // time, lie together).
    a->dense = true;
    std::vector<uint32_t> id(states);
    uint32_t next = 1;  // 0 is `end`
    for (uint32_t s : order)
        if (outLen[s]) id[s] = next++;
    a->outLimit = next << a->shift;
    for (uint32_t s : order)
        if (!outLen[s]) id[s] = next++;
    a->root = id[0] << a->shift;
    a->end = 0;
    a->table.assign((states + 1) * width, 0);
    a->depth.assign(states + 1, 0);
    a->outLen.assign(states + 1, 0);
    a->outKeyword.assign(states + 1, 0);
    a->ownKeyword.assign(states + 1, kNoState);
    a->dictLink.assign(states + 1, kNoState);
    for (size_t s = 0; s < states; ++s) {
        const uint32_t* from = &rows[s * width];
        uint32_t* to = &a->table[static_cast<size_t>(id[s]) << a->shift];
        for (uint32_t c = 0; c < width; ++c) to[c] = id[from[c]] << a->shift;
        to[nulClass] = a->end;
        a->depth[id[s]] = depth[s];
        a->outLen[id[s]] = outLen[s];
        a->outKeyword[id[s]] = outKeyword[s];
        a->ownKeyword[id[s]] = own[s];
        a->dictLink[id[s]] = dictLink[s] == kNoState ? kNoState : id[dictLink[s]];
    }
}

namespace {

// The scan of [p, end) with one walk (or, with end null, of p up to the
// text's NUL: dense form only); `hit`(start, keyword, length) takes each
// match and returns where the scan goes on. Returns the end (the NUL).
template <class Walk, class Hit>
const QlWChar* Scan(const Walk& w, const CQuickMatchString::Automaton& a, const QlWChar* p, const QlWChar* end,
                    Hit&& hit) {
    const bool bounded = end != nullptr;
    for (;;) {
        if (bounded && p >= end) return end;
        uint32_t s = w.Start();
        const QlWChar* q = p;
        if (bounded) {
            for (; q < end; ++q) {
                s = w.Next(s, *q);
                if (w.HasOutput(s)) break;
            }
            if (q == end) return end;
        } else {
            for (;; ++q) {
                s = w.Next(s, *q);
                if (w.HasOutput(s)) break;
            }
            if (s == a.end) return q;  // the NUL
        }
        // The earliest start among the matches ending at q, then any that
        // starts no later and ends ahead.
        uint32_t i = w.Index(s);
        const QlWChar* best = q + 1 - a.outLen[i];
        uint32_t bestKeyword = a.outKeyword[i], bestLen = a.outLen[i];
        while (q + 1 - a.depth[i] <= best) {
            ++q;
            if (bounded && q >= end) break;
            s = w.Next(s, *q);
            if (!bounded && s == a.end) break;
            i = w.Index(s);
            if (!w.HasOutput(s)) continue;
            const QlWChar* at = q + 1 - a.outLen[i];
            if (at < best || (at == best && a.outKeyword[i] < bestKeyword)) {
                best = at;
                bestKeyword = a.outKeyword[i];
                bestLen = a.outLen[i];
            }
        }
        p = hit(best, bestKeyword, bestLen);
    }
}

// Every occurrence in text[0, *n), or up to the NUL when *n is SIZE_MAX
// (dense form; *n is then set to the text's length).
template <class Walk>
bool FindEvery(const Walk& w, const CQuickMatchString::Automaton& a, const QlWChar* text, size_t* n,
               std::vector<std::pair<uint32_t, uint32_t>>* out, size_t limit) {
    const bool toNul = *n == SIZE_MAX;
    uint32_t s = w.Start();
    for (size_t q = 0; toNul || q < *n; ++q) {
        s = w.Next(s, text[q]);
        if (!w.HasOutput(s)) continue;
        if (toNul && s == a.end) {
            *n = q;
            return true;
        }
        uint32_t i = w.Index(s);
        if (a.ownKeyword[i] == kNoState) i = a.dictLink[i];
        for (; i != kNoState; i = a.dictLink[i]) {
            if (out->size() >= limit + 2 * q) return false;
            out->emplace_back(static_cast<uint32_t>(q + 1 - a.depth[i]), a.ownKeyword[i]);
        }
    }
    return true;
}

}  // namespace

bool CQuickMatchString::FindAll(const QlWChar* text, size_t* n, std::vector<std::pair<uint32_t, uint32_t>>* out,
                                size_t limit) const {
    if (*n == SIZE_MAX && !(m_pAutomaton && m_pAutomaton->dense)) *n = QlWLen(text);
    if (!m_pAutomaton || m_pAutomaton->outLen.size() <= (m_pAutomaton->dense ? 2u : 1u)) {
        if (*n == SIZE_MAX) *n = QlWLen(text);
        return true;
    }
    const Automaton& a = *m_pAutomaton;
    return a.dense ? FindEvery(DenseWalk{a}, a, text, n, out, limit) : FindEvery(LinkWalk{a}, a, text, n, out, limit);
}

void CQuickMatchString::Match(const QlWChar* text, QlWString* output, uint32_t markup) {
    if (m_Keywords.empty() || !text) return;
    m_pOutput = output;
    Prepare();
    const Automaton& a = *m_pAutomaton;
    if (markup != 1 && a.dense) {
        // No body range: one scan of the caller's text to its NUL, then
        // the copy with the masks. The scan never reads a unit before a hit
        // again, so scanning the text or the masked copy finds the same.
        m_pPreBody = m_pRangeStart = m_pRangeEnd = nullptr;
        m_Masks.clear();
        const QlWChar* nul = text;
        if (a.depth.size() > 2)
            nul = Scan(DenseWalk{a}, a, text, nullptr, [&](const QlWChar* at, uint32_t k, uint32_t len) {
                RecordHit(k);
                // Every counted hit is masked, whatever its own flags, until
                // a blocking hit freezes the output.
                if (output && !(m_nFlags & KEYWORD_FLAG_BLOCK))
                    m_Masks.emplace_back(static_cast<size_t>(at - text), len);
                return at + len;
            });
        else
            nul = text + QlWLen(text);
        if (output) {
            output->assign(text, static_cast<size_t>(nul - text));
            for (const auto& mask : m_Masks) std::fill_n(&(*output)[mask.first], mask.second, QLW('*'));
        }
        return;
    }
    const size_t n = QlWLen(text);
    QlWChar* writable = nullptr;
    const QlWChar* scan = text;
    if (output) {
        output->assign(text, n);
        writable = &(*output)[0];
        scan = writable;
    }
    const QlWChar* p = scan;
    const QlWChar* end = scan + n;
    if (FindBodyRange(scan, n, markup)) {
        p = m_pRangeStart;
        end = m_pRangeEnd;
    }
    if (a.depth.size() <= (a.dense ? 2u : 1u)) return;  // only empty keywords
    CMarkupScan markupScan(scan + n);
    // A hit: count it (outside markup) and mask it; returns its end.
    auto hit = [&](const QlWChar* at, uint32_t k, uint32_t len) {
        const QlWChar* after = at + len;
        if (markup != 1 || !markupScan.Inside(after)) {
            RecordHit(k);
            // Every counted hit is masked, whatever its own flags, until a
            // blocking hit freezes the output.
            if (writable && !(m_nFlags & KEYWORD_FLAG_BLOCK))
                std::fill(writable + (at - scan), writable + (after - scan), QLW('*'));
        }
        return after;
    };
    if (p >= end) return;
    if (a.dense)
        Scan(DenseWalk{a}, a, p, end, hit);
    else
        Scan(LinkWalk{a}, a, p, end, hit);
}

}  // namespace match_strings_ex
