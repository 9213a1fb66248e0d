// Keyword matchers: find the keywords of the active keyword rules in UTF-16
// text, count the hits of each keyword, gather the action flags of the hit
// keywords and, when asked, write a copy of the text with hits masked by
// asterisks. One owner at a time (the worker thread); no lock of its own.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "filter/DisplayedText.h"
#include "filter/FilterRules.h"
#include "filter/FilterText.h"

namespace match_strings_ex {

using qlfilter::KEYWORD_FLAG_BLOCK;
using qlfilter::KEYWORD_FLAG_MASK;

class CMatchStringsBase {
public:
    CMatchStringsBase() = default;
    virtual ~CMatchStringsBase() = default;
    CMatchStringsBase(const CMatchStringsBase&) = delete;
    CMatchStringsBase& operator=(const CMatchStringsBase&) = delete;

    virtual void Clear();
    virtual void ClearKeywords();
    virtual void ResetResults();
    // Duplicates stay separate entries; every copy carries the bits of all
    // copies, and only the first copy is ever hit.
    virtual void AddKeyword(const QlWChar* keyword, uint32_t flags);
    // text: NUL-terminated. output: null, or the string that receives the
    // masked copy. markup 1: HTML rules (the body range, no hit in a tag or
    // script). Throws nothing but std::bad_alloc.
    virtual void Match(const QlWChar* text, QlWString* output, uint32_t markup) = 0;
    // Match on what a reader is shown of the text (BuildDisplayedView: for
    // markup 1 the body range's text without tags, scripts and styles, with
    // character references decoded; for every text without its invisible
    // units). Hits, counts and flags come from the view; the output is the
    // caller's text with the characters that display each masked unit
    // masked, cut short where the view's output is. A text whose view is
    // the text itself is matched as it is, with the same results as Match.
    void MatchDisplayed(const QlWChar* text, QlWString* output, uint32_t markup);

    // Counts a hit of keyword k, adds its bits to the gathered flags and
    // returns its flags. No bit of any hit is ever lost.
    uint32_t RecordHit(size_t k);
    // Whether a match that ends at `after` lies within a tag or a script
    // element; both pointers null-tested, the text NUL-terminated.
    static bool IsInsideMarkup(const QlWChar* after, const QlWChar* start);

    uint32_t m_nFlags = 0;
    QlWString* m_pOutput = nullptr;
    std::vector<QlWString> m_Keywords;
    std::vector<uint32_t> m_Hits;
    std::vector<uint32_t> m_KeywordFlags;
    // Body range of the text being matched (markup 1 with both body tags).
    const QlWChar* m_pPreBody = nullptr;
    const QlWChar* m_pRangeStart = nullptr;
    const QlWChar* m_pRangeEnd = nullptr;
    // Keywords whose search ran over the engine's complexity bound on a text
    // since the last reset, in the order found (each counted as one hit of
    // that text).
    std::vector<size_t> m_Runaway;

protected:
    // The view of the text being matched, its memory kept between texts.
    qlfilter::DisplayedView m_View;
    // The indexes of each keyword text's copies.
    std::unordered_map<QlWString, std::vector<uint32_t>> m_Copies;
    // Sets the body range for text of length n; false when none applies.
    bool FindBodyRange(const QlWChar* text, size_t n, uint32_t markup);

    // IsInsideMarkup for many matches of one text, in increasing order: each
    // "next occurrence" search is remembered, so a text is walked once per
    // needle instead of once per match.
    class CMarkupScan {
    public:
        explicit CMarkupScan(const QlWChar* textEnd) : m_pEnd(textEnd) {}
        bool Inside(const QlWChar* after);
    private:
        struct Next {
            const QlWChar* needle;
            size_t len;
            const QlWChar* from = nullptr;
            const QlWChar* found = nullptr;
        };
        const QlWChar* Find(Next& n, const QlWChar* p);
        const QlWChar* m_pEnd;
        Next m_Lt{QLW("<"), 1}, m_Gt{QLW(">"), 1}, m_Open{QLW("<script"), 7}, m_Close{QLW("/script>"), 8};
    };
};

// Literal keywords, found by one automaton over all of them (Aho-Corasick
// over the units that occur in the keywords, mapped to classes, with a dense
// transition table while it fits kTableBudget; failure links beyond that).
// Semantics of the plain scan: at each position the earliest-added keyword
// that matches there, the leftmost position first, no overlap. Built at the
// first Match after the keyword list changed, once per list.
class CQuickMatchString : public CMatchStringsBase {
public:
    CQuickMatchString();
    ~CQuickMatchString() override;
    void ClearKeywords() override;
    void AddKeyword(const QlWChar* keyword, uint32_t flags) override;
    void Match(const QlWChar* text, QlWString* output, uint32_t markup) override;

    // Builds the automaton now if the list changed since it was built.
    void Prepare();
    // The automaton's memory in bytes (0 before it is built).
    size_t MemoryBytes() const;
    // Whether its transitions are one dense table (else failure links).
    bool IsDense() const;
    // Every occurrence of every keyword in text[0, *n) (with *n SIZE_MAX:
    // up to the NUL, and *n becomes the length), overlapping ones too, as
    // (start, keyword) pairs in order of their ends; a keyword held twice is
    // reported as its first copy. False (and `out` incomplete, *n unknown)
    // once there are more than `limit` and two per text unit. Prepare first.
    bool FindAll(const QlWChar* text, size_t* n, std::vector<std::pair<uint32_t, uint32_t>>* out, size_t limit) const;
    static const size_t kTableBudget = 32u << 20;
    // Another bound for the dense table (tests: 0 always takes the links).
    void SetTableBudget(size_t bytes) {
        m_nTableBudget = bytes;
        m_bBuilt = false;
    }

    struct Automaton;

private:
    Automaton* m_pAutomaton = nullptr;
    size_t m_nTableBudget = kTableBudget;
    std::vector<std::pair<size_t, uint32_t>> m_Masks;  // (offset, length) of the text being matched
    bool m_bBuilt = false;
};

// ECMAScript regular expressions, up to 31 keywords to one expression.
// A keyword that is not a valid expression is refused as it is added: it
// stays in the list (its index and report line stay) but never matches, and
// m_Refused names it. A keyword whose search runs over the complexity bound
// on a text counts as one hit of that text (so its actions apply) and is
// listed in m_Runaway; the other keywords are matched on that text as usual.
class CRegexMatchStringsEx : public CMatchStringsBase {
public:
    CRegexMatchStringsEx();
    ~CRegexMatchStringsEx() override;
    void ClearKeywords() override;
    void AddKeyword(const QlWChar* keyword, uint32_t flags) override;
    void Match(const QlWChar* text, QlWString* output, uint32_t markup) override;

    // Whether keyword is a valid expression; if not, error says why.
    static bool IsValidKeyword(const QlWChar* keyword, std::string* error);

    static const uint32_t kKeywordsPerPattern = 31;
    std::vector<QlWString> m_Patterns;
    uint32_t m_nInLastPattern = 0;  // 0 to 30
    struct Refused {
        size_t keyword;
        std::string error;
    };
    std::vector<Refused> m_Refused;

    // Whether keywords with literal starts are searched only where those
    // occur (on by default; off, every search runs over the whole text).
    // Takes effect for the keywords added after it.
    void SetPrefilter(bool on) { m_bPrefilter = on; }

private:
    struct Expr;
    struct Group;
    struct Candidate {
        uint32_t start, keyword;
        bool operator<(const Candidate& o) const {
            return start < o.start || (start == o.start && keyword < o.keyword);
        }
        bool operator==(const Candidate& o) const { return start == o.start && keyword == o.keyword; }
    };
    void Compile();
    void Pass(size_t group, const QlWChar* text, size_t n, const wchar_t* wide, QlWString* output, uint32_t markup);
    std::vector<Expr*> m_Exprs;    // one per keyword, compiled as it is added
    std::vector<Group*> m_Groups;  // one per pattern, built at the first Match
    std::vector<bool> m_bRanAway;  // per keyword, on the text being matched
    bool m_bCompiled = false;
    bool m_bPrefilter = true;
    CQuickMatchString* m_pStarts = nullptr;               // the literal starts
    std::vector<std::vector<uint32_t>> m_StartKeywords;   // per literal start, its keywords
    std::vector<std::vector<Candidate>> m_Candidates;     // per pattern, on the text being matched
    std::vector<std::pair<uint32_t, uint32_t>> m_Starts;  // the places found, reused
    bool m_bCandidates = false;                           // false: too many, every search is whole
};

}  // namespace match_strings_ex
