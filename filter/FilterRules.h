// The rules the host sets for the mail filter: audit policies and keyword
// rules with their options. These are the plug-in's own deep copies; the
// owner (the mail check object) guards them with its filter lock.
#pragma once

#include <cstdint>
#include <vector>

#include "filter/FilterText.h"

namespace qlfilter {

struct _Mail_Audit_Policy {
    uint32_t dwMailTypeMask = 0;  // applies to mail type t when bit (1 << t) is set
    QlWString strSubject;         // wildcard patterns, matched anywhere, case-sensitive
    QlWString strFrom;
    QlWString strTo;
    uint32_t dwNeedAttachment = 0;
    uint32_t dwAction = 0;        // 0 records the mail, anything else blocks it
};

template <class T>
class CRuleBuffer {
public:
    virtual ~CRuleBuffer() = default;
    std::vector<T> m_vecRules;  // in order of precedence: the first match wins
};

enum : uint32_t { WINDOW_DAILY = 0, WINDOW_WEEKLY = 1, WINDOW_PERIOD = 2 };

// When a keyword rule is in force. Hours and minutes are not range-checked.
struct KeywordTimeWindow {
    uint32_t dwKind = WINDOW_DAILY;
    uint32_t dwDayMask = 0;  // weekly: bit d = day d, 0 = Sunday
    uint32_t dwStartHour = 0, dwStartMinute = 0, dwEndHour = 0, dwEndMinute = 0;
    int64_t llStart = 0, llEnd = 0;  // period: seconds since 1970-01-01 00:00 UTC
};

// Action flags of a keyword (the other bits are passed on to the report).
const uint32_t KEYWORD_FLAG_MASK = 0x2;
const uint32_t KEYWORD_FLAG_BLOCK = 0x4;

struct KeywordRule {
    uint32_t dwCategoryMask = 0;
    KeywordTimeWindow Window;
    uint32_t dwForceActive = 0;  // in force even while the policy service's state is 0
    uint32_t dwActionFlags = 0;
    std::vector<QlWString> vecKeywords;  // each one literal text or one expression
};

struct KeywordOptions {
    uint32_t dwEnabled = 0;   // keyword filtering runs only when exactly 1
    uint32_t dwUseRegex = 0;
};

template <uint32_t Category>
class CFwKeyWordRuleHelper {
public:
    virtual ~CFwKeyWordRuleHelper() = default;

    // Keeps, in order, the rules meant for this category.
    void ReplaceRules(const std::vector<KeywordRule>& rules) {
        m_vecRules.clear();
        for (const KeywordRule& rule : rules)
            if (rule.dwCategoryMask & m_dwCategory) m_vecRules.push_back(rule);
    }
    // True when the kind of matcher changes.
    bool SetOptions(const KeywordOptions& options) {
        const bool changed = options.dwUseRegex != m_dwUseRegex;
        m_dwUseRegex = options.dwUseRegex;
        m_dwEnabled = options.dwEnabled;
        return changed;
    }

    uint32_t m_dwCategory = Category;
    uint32_t m_dwEnabled = 0;
    uint32_t m_dwUseRegex = 0;
    std::vector<KeywordRule> m_vecRules;
};

}  // namespace qlfilter
