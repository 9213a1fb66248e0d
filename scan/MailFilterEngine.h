// The filter engine: the audit policies, the keyword rules and options, and
// the keyword matcher built from the rules in force. Host threads set the
// rules; the worker matches one mail at a time. One lock guards all of it,
// except the matcher's results, which only the worker reads after a check.
#pragma once

#include <qlmailmon/qlmailmon.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "filter/FilterRules.h"
#include "filter/MatchStrings.h"
#include "scan/MailDocument.h"
#include "scan/MailScanInfo.h"
#include "base/Win32Handle.h"

class CMailFilterEngine {
public:
    CMailFilterEngine() = default;
    CMailFilterEngine(const CMailFilterEngine&) = delete;
    CMailFilterEngine& operator=(const CMailFilterEngine&) = delete;

    // The host's rules, copied; each replaces what was set before.
    void SetAuditPolicy(const qldk::qlcom::AuditPolicyBuffer* policies);
    void SetKeywordRules(const qldk::qlcom::KeywordRuleStore* rules);
    void SetKeywordOptions(const qldk::qlcom::KeywordOptions* options);
    // The service that says whether the keyword rules are in force; no
    // reference of its own. Without one no keyword is matched.
    void SetPolicyService(qldk::qlcom::IPolicyService* policy) { m_pPolicyService = policy; }

    // The status bits of the first audit policy the record matches (none:
    // 0), added to the record's status as well.
    uint32_t CheckAuditPolicies(IMailScanInfo& record);
    // Matches the document's text sections with the rules in force, each
    // section's masked copy written beside it: MAIL_STATUS_KEYWORD_HIT with
    // _MASKED and _BLOCKED as the hits' actions say, 0 without a hit.
    uint32_t KeywordCheck(MailDocument* document);
    // Whether the last KeywordCheck left a matcher to mask with.
    bool HasMatcher() const { return m_pMatcher != nullptr; }
    // Masks one text of the mail file as the last check would: masked gets
    // the copy (nothing for a text without a hit). The matcher's results stay
    // those of the check, so the report counts no hit twice. Returns the
    // matcher's flags for this text (KEYWORD_FLAG_*); 0 without a matcher.
    uint32_t MaskText(const wchar_t* text, std::wstring* masked, uint32_t markup);
    // The matcher with the results of the last check, or null. Worker thread
    // only, valid until the next check.
    match_strings_ex::CMatchStringsBase* Matcher() const { return m_pMatcher.get(); }
    // Per accepted rule, whether it was in force when the matcher was last
    // brought up to date; empty means never.
    const std::vector<uint32_t>& RulesInForce() const { return m_vecRuleActive; }
    // After a check was abandoned by a fault on the calling thread: gives
    // back the lock the thread still holds.
    void RecoverAfterFault() { m_csFilter.LeaveAllHeldHere(); }

private:
    // Brings the matcher's keywords up to the rules in force now. Under
    // m_csFilter, with a matcher.
    void SyncMatcher();

    qlmail::CCriticalSection m_csFilter;
    qlfilter::CRuleBuffer<qlfilter::_Mail_Audit_Policy> m_PolicyRules;
    qlfilter::CFwKeyWordRuleHelper<2> m_KeywordRules;
    std::unique_ptr<match_strings_ex::CMatchStringsBase> m_pMatcher;
    uint32_t m_bRebuildMatcher = 1;
    std::vector<uint32_t> m_vecRuleActive;
    // A failing keyword is logged once per keyword list the matcher is given.
    bool m_bFailureLogged = false;
    qldk::qlcom::IPolicyService* m_pPolicyService = nullptr;
};
