// The filter engine: the setters of the rules, the audit policies, the
// keyword check and the matcher it keeps up to date with the rules in force.
#include "scan/MailFilterEngine.h"

#include <windows.h>

#include <new>
#include <string>

#include "base/Log.h"
#include "filter/WildMatch.h"
#include "scan/MailStatus.h"
#include "scan/PolicyClock.h"

using namespace qlfilter;
using match_strings_ex::CMatchStringsBase;
using match_strings_ex::CQuickMatchString;
using match_strings_ex::CRegexMatchStringsEx;

namespace {

std::wstring Copy(const wchar_t* s) { return s ? s : L""; }

std::string Utf8(const std::wstring& text) {
    int n = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, nullptr, 0, nullptr, nullptr);
    std::string out(n > 0 ? n - 1 : 0, '\0');
    if (n > 1) WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, &out[0], n, nullptr, nullptr);
    return out;
}

// The keywords the expression matcher refuses, logged as the rules or the
// option are set: the other keywords stay in force.
void LogRefusedKeywords(const std::vector<KeywordRule>& rules) {
    for (const KeywordRule& rule : rules)
        for (const QlWString& keyword : rule.vecKeywords) {
            std::string error;
            if (!CRegexMatchStringsEx::IsValidKeyword(keyword.c_str(), &error))
                Log(QLMAIL_ACTION, "keyword refused, not a valid regular expression (%s): \"%s\"", error.c_str(),
                    Utf8(keyword).c_str());
        }
}

// The matcher's counts and flags as the check left them: masking matches the
// parts again, and what is reported stays what the check found.
class CMatchResultsKept {
public:
    explicit CMatchResultsKept(CMatchStringsBase& matcher)
        : m_Matcher(matcher), m_nFlags(matcher.m_nFlags), m_Hits(matcher.m_Hits), m_Runaway(matcher.m_Runaway) {}
    ~CMatchResultsKept() {
        m_Matcher.m_nFlags = m_nFlags;
        m_Matcher.m_Hits.swap(m_Hits);
        m_Matcher.m_Runaway.swap(m_Runaway);
    }
    CMatchResultsKept(const CMatchResultsKept&) = delete;
    CMatchResultsKept& operator=(const CMatchResultsKept&) = delete;

private:
    CMatchStringsBase& m_Matcher;
    uint32_t m_nFlags;
    std::vector<uint32_t> m_Hits;
    std::vector<size_t> m_Runaway;
};

}  // namespace

uint32_t CMailFilterEngine::CheckAuditPolicies(IMailScanInfo& record) {
    const uint32_t type = record.GetMailType();
    const wchar_t* subject = record.GetSubject();
    const wchar_t* from = record.GetFrom();
    const wchar_t* to = record.GetTo();
    const std::vector<AttachmentEntry>* attachments = record.GetAttachmentList();
    const bool hasAttachment = attachments && !attachments->empty();
    qlmail::CAutoLock lock(m_csFilter);
    for (const _Mail_Audit_Policy& policy : m_PolicyRules.m_vecRules) {
        if (type >= 32 || !(policy.dwMailTypeMask & (1u << type))) continue;
        if (!WildMatch((L"*" + policy.strSubject + L"*").c_str(), subject)) continue;
        if (!WildMatch((L"*" + policy.strFrom + L"*").c_str(), from)) continue;
        if (!WildMatch((L"*" + policy.strTo + L"*").c_str(), to)) continue;
        if (policy.dwNeedAttachment != 0 && !hasAttachment) continue;
        const uint32_t s = policy.dwAction != 0 ? MAIL_STATUS_BLOCKED : MAIL_STATUS_AUDIT_RECORDED;
        // Added to what the scan found: a virus stays reported beside the policy.
        record.SetStatus(record.GetStatus() | s);
        return s;
    }
    return 0;
}

uint32_t CMailFilterEngine::KeywordCheck(MailDocument* document) {
    if (!m_pPolicyService) return 0;
    if (!document || document->m_listSections.empty()) return 0;
    qlmail::CAutoLock lock(m_csFilter);
    if (m_KeywordRules.m_dwEnabled != 1 || m_KeywordRules.m_vecRules.empty()) return 0;
    if (m_pMatcher && m_bRebuildMatcher) m_pMatcher.reset();
    if (!m_pMatcher) {
        if (m_KeywordRules.m_dwUseRegex != 0)
            m_pMatcher.reset(new (std::nothrow) CRegexMatchStringsEx);
        else
            m_pMatcher.reset(new (std::nothrow) CQuickMatchString);
        m_bRebuildMatcher = 0;
        m_vecRuleActive.clear();
        if (!m_pMatcher) return 0;
    }
    SyncMatcher();
    if (m_pMatcher->m_Keywords.empty()) return 0;
    for (MailTextSection& section : document->m_listSections)
        if (!section.m_strText.empty())
            m_pMatcher->MatchDisplayed(section.m_strText.c_str(), &section.m_strMasked, section.m_bMarkup);
    // A search that runs away on this mail's text counted as a hit of its
    // keyword, so the sender cannot switch the rule off with the text; the
    // administrator learns which keyword to mend.
    if (!m_pMatcher->m_Runaway.empty() && !m_bFailureLogged) {
        m_bFailureLogged = true;
        Log(QLMAIL_ACTION, "keyword search over its complexity bound, counted as a hit: \"%s\"",
            Utf8(m_pMatcher->m_Keywords[m_pMatcher->m_Runaway[0]]).c_str());
    }
    const uint32_t flags = m_pMatcher->m_nFlags;
    if (flags == 0) return 0;
    uint32_t result = MAIL_STATUS_KEYWORD_HIT;
    if (flags & KEYWORD_FLAG_MASK) result |= MAIL_STATUS_KEYWORD_MASKED;
    if (flags & KEYWORD_FLAG_BLOCK) result |= MAIL_STATUS_BLOCKED;
    return result;
}

void CMailFilterEngine::SyncMatcher() {
    const std::vector<KeywordRule>& rules = m_KeywordRules.m_vecRules;
    std::vector<uint32_t> active;
    active.reserve(rules.size());
    for (const KeywordRule& rule : rules) {
        const bool allowed = m_pPolicyService->GetPolicyState() != 0 || rule.dwForceActive != 0;
        active.push_back(allowed && IsTimeWindowActive(rule.Window) ? 1 : 0);
    }
    if (!m_vecRuleActive.empty() && m_vecRuleActive == active) {
        m_pMatcher->ResetResults();
        return;
    }
    m_vecRuleActive = active;
    m_pMatcher->Clear();
    m_bFailureLogged = false;
    for (size_t i = 0; i < rules.size(); ++i)
        if (active[i])
            for (const QlWString& keyword : rules[i].vecKeywords) m_pMatcher->AddKeyword(keyword.c_str(), rules[i].dwActionFlags);
    // The literal matcher's automaton is built once per keyword list, here;
    // its memory has a bound, and the log says what it takes.
    if (auto* quick = dynamic_cast<CQuickMatchString*>(m_pMatcher.get())) {
        quick->Prepare();
        Log(QLMAIL_ACTION, "keyword matcher built: %u keywords, %u KiB", static_cast<unsigned>(quick->m_Keywords.size()),
            static_cast<unsigned>(quick->MemoryBytes() / 1024));
    }
}

uint32_t CMailFilterEngine::MaskText(const wchar_t* text, std::wstring* masked, uint32_t markup) {
    qlmail::CAutoLock lock(m_csFilter);
    if (!m_pMatcher) return 0;
    CMatchResultsKept kept(*m_pMatcher);
    m_pMatcher->m_nFlags = 0;
    m_pMatcher->MatchDisplayed(text, masked, markup);
    return m_pMatcher->m_nFlags;
}

void CMailFilterEngine::SetAuditPolicy(const qldk::qlcom::AuditPolicyBuffer* policies) {
    std::vector<_Mail_Audit_Policy> copy;
    if (policies)
        for (size_t i = 0; i < policies->m_vecRules.size(); ++i) {
            const qldk::qlcom::AuditPolicyRecord& in = policies->m_vecRules.first[i];
            _Mail_Audit_Policy p;
            p.dwMailTypeMask = in.dwMailTypeMask;
            p.strSubject = Copy(in.strSubject);
            p.strFrom = Copy(in.strFrom);
            p.strTo = Copy(in.strTo);
            p.dwNeedAttachment = in.dwNeedAttachment;
            p.dwAction = in.dwAction;
            copy.push_back(std::move(p));
        }
    qlmail::CAutoLock lock(m_csFilter);
    m_PolicyRules.m_vecRules.swap(copy);
}

void CMailFilterEngine::SetKeywordRules(const qldk::qlcom::KeywordRuleStore* store) {
    std::vector<KeywordRule> rules;
    if (store)
        for (size_t i = 0; i < store->m_vecRules.size(); ++i) {
            const qldk::qlcom::KeywordRuleRecord& in = store->m_vecRules.first[i];
            KeywordRule rule;
            rule.dwCategoryMask = in.dwCategoryMask;
            rule.Window.dwKind = in.Window.dwKind;
            if (in.Window.dwKind == WINDOW_DAILY) {
                rule.Window.dwStartHour = in.Window.daily.dwStartHour;
                rule.Window.dwStartMinute = in.Window.daily.dwStartMinute;
                rule.Window.dwEndHour = in.Window.daily.dwEndHour;
                rule.Window.dwEndMinute = in.Window.daily.dwEndMinute;
            } else if (in.Window.dwKind == WINDOW_WEEKLY) {
                rule.Window.dwDayMask = in.Window.weekly.dwDayMask;
                rule.Window.dwStartHour = in.Window.weekly.dwStartHour;
                rule.Window.dwStartMinute = in.Window.weekly.dwStartMinute;
                rule.Window.dwEndHour = in.Window.weekly.dwEndHour;
                rule.Window.dwEndMinute = in.Window.weekly.dwEndMinute;
            } else if (in.Window.dwKind == WINDOW_PERIOD) {
                rule.Window.llStart = in.Window.period.llStart;
                rule.Window.llEnd = in.Window.period.llEnd;
            }
            rule.dwForceActive = in.dwForceActive;
            rule.dwActionFlags = in.dwActionFlags;
            for (size_t k = 0; k < in.vecKeywords.size(); ++k) rule.vecKeywords.push_back(Copy(in.vecKeywords.first[k]));
            rules.push_back(std::move(rule));
        }
    qlmail::CAutoLock lock(m_csFilter);
    m_KeywordRules.ReplaceRules(rules);
    m_vecRuleActive.clear();
    if (m_KeywordRules.m_dwUseRegex != 0) LogRefusedKeywords(m_KeywordRules.m_vecRules);
}

void CMailFilterEngine::SetKeywordOptions(const qldk::qlcom::KeywordOptions* options) {
    if (!options) return;
    KeywordOptions o;
    o.dwEnabled = options->dwEnabled;
    o.dwUseRegex = options->dwUseRegex;
    qlmail::CAutoLock lock(m_csFilter);
    if (m_KeywordRules.SetOptions(o)) {
        m_bRebuildMatcher = 1;
        if (o.dwUseRegex != 0) LogRefusedKeywords(m_KeywordRules.m_vecRules);
    }
}
