// The filtering pass over a loaded mail: audit policies, keyword rules,
// masking, the notice and blocking; and the setters of the rules.
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <unordered_map>

#include "base/Log.h"
#include "filter/WildMatch.h"
#include "scan/MailDigest.h"
#include "scan/MailDocument.h"
#include "scan/MailFileCheck.h"
#include "scan/MailLoad.h"
#include "scan/MailWriteBack.h"
#include "scan/PolicyClock.h"
#include "scan/TextConv.h"

using namespace qlfilter;
using match_strings_ex::CMatchStringsBase;
using match_strings_ex::CQuickMatchString;
using match_strings_ex::CRegexMatchStringsEx;

const char kFilteredNotice[] = "This email is filtered by quillon oru";

namespace {

const uint32_t STATUS_RECORDED = 0x2;
const uint32_t STATUS_BLOCKED = 0x4;
const uint32_t STATUS_KEYWORD = 0x20;
const uint32_t STATUS_MASKED = 0x40;

std::wstring Copy(const wchar_t* s) { return s ? s : L""; }

std::string Lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

std::string Utf8(const std::wstring& text) {
    int n = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, nullptr, 0, nullptr, nullptr);
    std::string out(n > 0 ? n - 1 : 0, '\0');
    if (n > 1) WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, &out[0], n, nullptr, nullptr);
    return out;
}

// Replaces (or adds) the charset parameter of the part's Content-Type.
void SetCharsetParameter(CMimeBody& part, const char* charset) {
    CMimeHeaderField* field = part.LookupField("Content-Type");
    const std::string value = field ? field->m_strValue : std::string("text/plain");
    std::string out;
    bool replaced = false;
    size_t start = 0;
    for (bool first = true; start <= value.size(); first = false) {
        size_t semi = value.find(';', start);
        if (semi == std::string::npos) semi = value.size();
        std::string piece = value.substr(start, semi - start);
        if (!first) {
            size_t i = piece.find_first_not_of(" \t");
            std::string name = i == std::string::npos ? "" : Lower(piece.substr(i, 7));
            if (name == "charset" && piece.find('=', i) != std::string::npos) {
                piece = std::string(" charset=") + charset;
                replaced = true;
            }
            out += ';';
        }
        out += piece;
        start = semi + 1;
    }
    if (!replaced) out += std::string("; charset=") + charset;
    part.PutFieldValue("Content-Type", out, field ? field->m_strCharset.c_str() : nullptr);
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

MailDocument* DocumentOf(IMailScanInfo* record) {
    return record ? static_cast<CMailScanInfo*>(record)->GetDocument() : nullptr;
}

// Pairs each entity of the tree `from` with the entity at the same place in
// `to`, as long as the two trees have the same shape there.
void PairEntities(const CMimeBody* from, CMimeBody* to, std::unordered_map<const CMimeBody*, CMimeBody*>& pairs) {
    if (from->GetMediaTypeIndex() != to->GetMediaTypeIndex()) return;
    pairs[from] = to;
    if (from->m_listParts.size() != to->m_listParts.size()) return;
    auto b = to->m_listParts.begin();
    for (const CMimeBody* a : from->m_listParts) PairEntities(a, *b++, pairs);
}

// A leaf a mail program shows as text: a text type (no Content-Type is
// text/plain) that names no file.
bool IsShownText(const CMimeBody& part) {
    return part.m_listParts.empty() && part.GetMediaTypeIndex() == MIME_TYPE_TEXT &&
           part.GetDispositionFilename().empty() && part.GetContentName().empty();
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

// Whether the check's own match masked something in the section's text.
bool CheckMasked(const MailTextSection& section) {
    return !section.m_strMasked.empty() && section.m_strMasked != section.m_strText;
}

// Masks, in the mail file's own text, every text part that the check read
// and every text alternative beside it: each in its own decoded text, put
// back in its own charset (UTF-8 where that cannot carry the masked text)
// and written in its own transfer encoding. True when the file holds the
// masked mail, or needed no change; false when a text the check masked
// cannot be masked in the file.
bool WriteMaskedParts(CMailFileCheck& check, CMatchStringsBase& matcher, const MailDocument& document,
                      const wchar_t* path) {
    CMimeMessage message;
    if (!ParseMailFile(check.m_MailView, path, message)) return false;
    std::unordered_map<const CMimeBody*, CMimeBody*> pairs;
    PairEntities(&document.m_Message, &message, pairs);
    CMatchResultsKept kept(matcher);
    CConvBufferList buffers;
    bool changed = false;
    for (const MailTextSection& section : document.m_listSections) {
        if (section.m_strText.empty()) continue;
        // A text that is no part of the tree (a header's) cannot be written.
        if (section.m_listGroupParts.empty() && CheckMasked(section)) return false;
        bool first = true;
        for (const CMimeBody* read : section.m_listGroupParts) {
            const bool searched = first;
            first = false;
            const auto it = pairs.find(read);
            if (it == pairs.end()) {
                // The file has no such part (it has changed shape, or the
                // text is a reading the file is not written from).
                if (searched && CheckMasked(section)) return false;
                continue;
            }
            CMimeBody& part = *it->second;
            if (!searched && !IsShownText(part)) continue;
            if (!part.m_pContent || part.m_nContentSize == 0) continue;
            const char* content = reinterpret_cast<const char*>(part.m_pContent);
            // A NUL ends the text that is read and written here: what the
            // check masked behind it could not be masked in the file.
            const bool nul = strlen(content) != size_t(part.m_nContentSize);
            if (nul && searched && CheckMasked(section)) return false;
            const uint32_t codePage = GetCodePage(part.GetContentCharset().c_str());
            std::wstring text;
            // A text that cannot be read in its charset cannot be masked.
            if (!ConvertToWideString(codePage, content, text)) return false;
            if (text.empty()) continue;
            std::wstring masked;
            matcher.m_nFlags = 0;
            matcher.MatchDisplayed(text.c_str(), &masked, IsMarkupText(&part));
            // After a blocking hit the matcher writes no more of the copy:
            // what it holds is no text to deliver.
            if (matcher.m_nFlags & KEYWORD_FLAG_BLOCK) return false;
            // The expression matcher writes nothing for a text without a hit.
            if (masked.empty() || masked == text) continue;
            if (nul) return false;
            const char* bytes = ConvertToMultiByte(buffers, codePage, masked.c_str());
            if (!bytes) {
                // The part's charset cannot carry the masked text: it goes
                // as UTF-8, so what was masked stays masked.
                bytes = ConvertToMultiByte(buffers, CP_UTF8, masked.c_str());
                if (!bytes) return false;
                SetCharsetParameter(part, "utf-8");
            }
            if (part.SetContentText(bytes) < 0) return false;
            changed = true;
        }
    }
    if (!changed) return true;
    std::string out;
    return SerializeMailFile(message, out) >= 0 && check.WriteMailFile(path, out);
}

}  // namespace

uint32_t CMailFileCheck::FilterMail(uint32_t act) {
    IMailScanInfo* record = m_pScanInfo;
    if (!record) return 1;
    const bool pop3 = record->GetMailType() != qldk::qlcom::MAIL_TYPE_SMTP;
    uint32_t r = CheckAuditPolicies(record);
    if (act != 0 && (r & STATUS_BLOCKED)) {
        if (!pop3) {
            SaveMailCopy(0, m_szMailPath);
            DeleteFileW(m_szMailPath);
        } else {
            SaveMailCopy(1, m_szMailPath);
            RewriteAsNotice(m_szMailPath);
        }
        return r;
    }
    r |= KeywordCheck() | record->GetStatus();
    record->SetStatus(r);
    if (r & STATUS_BLOCKED) {
        // A POP3 session delivers whatever the file holds: a blocked mail
        // reaches the client as the notice, never as nothing.
        if (pop3) {
            RewriteAsNotice(m_szMailPath);
            return r;
        }
        // The refused mail goes nowhere: nothing is left to mask.
        DeleteFileW(m_szMailPath);
        return r;
    }
    if (r & STATUS_MASKED) ApplyMasks();
    return r;
}

uint32_t CMailFileCheck::CheckAuditPolicies(IMailScanInfo* record) {
    const uint32_t type = record->GetMailType();
    const wchar_t* subject = record->GetSubject();
    const wchar_t* from = record->GetFrom();
    const wchar_t* to = record->GetTo();
    const std::vector<AttachmentEntry>* attachments = record->GetAttachmentList();
    const bool hasAttachment = attachments && !attachments->empty();
    qlmail::CAutoLock lock(m_csFilter);
    for (const _Mail_Audit_Policy& policy : m_Filter.m_PolicyRules.m_vecRules) {
        if (type >= 32 || !(policy.dwMailTypeMask & (1u << type))) continue;
        if (!WildMatch((L"*" + policy.strSubject + L"*").c_str(), subject)) continue;
        if (!WildMatch((L"*" + policy.strFrom + L"*").c_str(), from)) continue;
        if (!WildMatch((L"*" + policy.strTo + L"*").c_str(), to)) continue;
        if (policy.dwNeedAttachment != 0 && !hasAttachment) continue;
        const uint32_t s = policy.dwAction != 0 ? STATUS_BLOCKED : STATUS_RECORDED;
        // Added to what the scan found: a virus stays reported beside the policy.
        record->SetStatus(record->GetStatus() | s);
        return s;
    }
    return 0;
}

uint32_t CMailFileCheck::KeywordCheck() {
    if (!m_pPolicyService) return 0;
    MailDocument* document = DocumentOf(m_pScanInfo);
    if (!document || document->m_listSections.empty()) return 0;
    qlmail::CAutoLock lock(m_csFilter);
    CMailFilterState& f = m_Filter;
    if (f.m_KeywordRules.m_dwEnabled != 1 || f.m_KeywordRules.m_vecRules.empty()) return 0;
    if (f.m_pMatcher && f.m_bRebuildMatcher) f.m_pMatcher.reset();
    if (!f.m_pMatcher) {
        if (f.m_KeywordRules.m_dwUseRegex != 0)
            f.m_pMatcher.reset(new (std::nothrow) CRegexMatchStringsEx);
        else
            f.m_pMatcher.reset(new (std::nothrow) CQuickMatchString);
        f.m_bRebuildMatcher = 0;
        f.m_vecRuleActive.clear();
        if (!f.m_pMatcher) return 0;
    }
    SyncMatcher();
    if (f.m_pMatcher->m_Keywords.empty()) return 0;
    for (MailTextSection& section : document->m_listSections)
        if (!section.m_strText.empty())
            f.m_pMatcher->MatchDisplayed(section.m_strText.c_str(), &section.m_strMasked, section.m_bMarkup);
    // A search that runs away on this mail's text counted as a hit of its
    // keyword, so the sender cannot switch the rule off with the text; the
    // administrator learns which keyword to mend.
    if (!f.m_pMatcher->m_Runaway.empty() && !f.m_bFailureLogged) {
        f.m_bFailureLogged = true;
        Log(QLMAIL_ACTION, "keyword search over its complexity bound, counted as a hit: \"%s\"",
            Utf8(f.m_pMatcher->m_Keywords[f.m_pMatcher->m_Runaway[0]]).c_str());
    }
    const uint32_t flags = f.m_pMatcher->m_nFlags;
    if (flags == 0) return 0;
    uint32_t result = STATUS_KEYWORD;
    if (flags & KEYWORD_FLAG_MASK) result |= STATUS_MASKED;
    if (flags & KEYWORD_FLAG_BLOCK) result |= STATUS_BLOCKED;
    return result;
}

void CMailFileCheck::SyncMatcher() {
    CMailFilterState& f = m_Filter;
    const std::vector<KeywordRule>& rules = f.m_KeywordRules.m_vecRules;
    std::vector<uint32_t> active;
    active.reserve(rules.size());
    for (const KeywordRule& rule : rules) {
        const bool allowed = m_pPolicyService->GetPolicyState() != 0 || rule.dwForceActive != 0;
        active.push_back(allowed && IsTimeWindowActive(rule.Window) ? 1 : 0);
    }
    if (!f.m_vecRuleActive.empty() && f.m_vecRuleActive == active) {
        f.m_pMatcher->ResetResults();
        return;
    }
    f.m_vecRuleActive = active;
    f.m_pMatcher->Clear();
    f.m_bFailureLogged = false;
    for (size_t i = 0; i < rules.size(); ++i)
        if (active[i])
            for (const QlWString& keyword : rules[i].vecKeywords) f.m_pMatcher->AddKeyword(keyword.c_str(), rules[i].dwActionFlags);
    // The literal matcher's automaton is built once per keyword list, here;
    // its memory has a bound, and the log says what it takes.
    if (auto* quick = dynamic_cast<CQuickMatchString*>(f.m_pMatcher.get())) {
        quick->Prepare();
        Log(QLMAIL_ACTION, "keyword matcher built: %u keywords, %u KiB", static_cast<unsigned>(quick->m_Keywords.size()),
            static_cast<unsigned>(quick->MemoryBytes() / 1024));
    }
}

int CMailFileCheck::RewriteAsNotice(const wchar_t* path) {
    m_bMailFileTouched = true;
    bool written = false;
    try {
        CMimeMessage message;
        if (ParseMailFile(m_MailView, path, message)) {
            message.RemoveAllParts();
            message.PutFieldValue("Content-Type", "text/plain");
            std::string out;
            written = message.SetContentText(kFilteredNotice) >= 0 && SerializeMailFile(message, out) >= 0 &&
                      WriteMailFile(path, out);
        }
    } catch (const std::bad_alloc&) {
        written = false;
    }
    if (written) return 1;
    // The blocked mail must never go out in place of its notice.
    m_bWriteBackFailed = true;
    Log(QLMAIL_ACTION, "the notice cannot be written into the mail file");
    return 0;
}

void CMailFileCheck::ApplyMasks() {
    MailDocument* document = DocumentOf(m_pScanInfo);
    if (!document || !m_Filter.m_pMatcher) return;
    m_bMailFileTouched = true;
    bool written = false;
    try {
        qlmail::CAutoLock lock(m_csFilter);
        written = WriteMaskedParts(*this, *m_Filter.m_pMatcher, *document, m_szMailPath);
    } catch (const std::exception& e) {
        // No memory for a text or its masked copy.
        Log(QLMAIL_ACTION, "masking stopped: %s", e.what());
        written = false;
    }
    if (written) return;
    m_bWriteBackFailed = true;
    Log(QLMAIL_ACTION, "the masked mail cannot be written into the mail file");
}

bool CMailFileCheck::WriteMailFile(const wchar_t* path, const std::string& bytes) {
    HANDLE file = CreateFileW(path, GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    qlmail::CHandle guard(file);
    size_t done = 0;
    while (done < bytes.size()) {
        const DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes.size() - done, 1u << 24));
        DWORD written = 0;
        if (!WriteFile(file, bytes.data() + done, chunk, &written, nullptr) || written == 0) return false;
        done += written;
    }
    return CloseHandle(guard.Detach()) != FALSE;
}

void CMailFileCheck::SetAuditPolicy(const qldk::qlcom::AuditPolicyBuffer* policies) {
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
    m_Filter.m_PolicyRules.m_vecRules.swap(copy);
}

void CMailFileCheck::SetKeywordRules(const qldk::qlcom::KeywordRuleStore* store) {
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
    m_Filter.m_KeywordRules.ReplaceRules(rules);
    m_Filter.m_vecRuleActive.clear();
    if (m_Filter.m_KeywordRules.m_dwUseRegex != 0) LogRefusedKeywords(m_Filter.m_KeywordRules.m_vecRules);
}

void CMailFileCheck::SetKeywordOptions(const qldk::qlcom::KeywordOptions* options) {
    if (!options) return;
    KeywordOptions o;
    o.dwEnabled = options->dwEnabled;
    o.dwUseRegex = options->dwUseRegex;
    qlmail::CAutoLock lock(m_csFilter);
    if (m_Filter.m_KeywordRules.SetOptions(o)) {
        m_Filter.m_bRebuildMatcher = 1;
        if (o.dwUseRegex != 0) LogRefusedKeywords(m_Filter.m_KeywordRules.m_vecRules);
    }
}
