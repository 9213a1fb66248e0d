// The rules of the check object and the state of its keyword matcher. Held by
// CMailFileCheck as m_Filter; guarded by its filter lock (m_csFilter), except
// the matcher's results, which only the worker thread reads after a check.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "filter/FilterRules.h"
#include "filter/MatchStrings.h"

struct CMailFilterState {
    qlfilter::CRuleBuffer<qlfilter::_Mail_Audit_Policy> m_PolicyRules;
    qlfilter::CFwKeyWordRuleHelper<2> m_KeywordRules;
    std::unique_ptr<match_strings_ex::CMatchStringsBase> m_pMatcher;
    uint32_t m_bRebuildMatcher = 1;
    // Per accepted rule, whether it was in force when the matcher was last
    // brought up to date; empty means never.
    std::vector<uint32_t> m_vecRuleActive;
    // A failing keyword is logged once per keyword list the matcher is given.
    bool m_bFailureLogged = false;
};

// The notice that replaces the content of a mail blocked on its way to a
// POP3 client.
extern const char kFilteredNotice[];
