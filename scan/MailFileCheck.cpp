// The check object's own steps: the settings, the scan of a captured mail
// with the removal of what it found, the filtering pass, the scan service's
// calls, and the recovery after a fault.
#include "scan/MailFileCheck.h"

#include <windows.h>
#include <servprov.h>

#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "base/CheckGuard.h"
#include "base/Log.h"
#include "scan/MailDigest.h"

using namespace qldk::qlcom;
using namespace qlScan;

namespace {

const char kKilledNotice[] = "<The Virus is Killed by quillon oru!>";

// The text in front of the Subject of a mail whose virus removal was asked.
std::wstring RemovalNotice(uint32_t outcome) {
    if (outcome == SCAN_TREAT_REMOVED) return std::wstring(kKilledNotice, kKilledNotice + sizeof(kKilledNotice) - 1);
    char text[64];
    snprintf(text, sizeof(text), "QUILLON_EMAIL_VIRUS_KILL_ERROR: %d", static_cast<int>(outcome));
    return std::wstring(text, text + strlen(text));
}

void ResetGuarded(void* mail) { static_cast<CCheckedMail*>(mail)->Reset(); }

}  // namespace

HRESULT CMailFileCheck::SetScanSettings(const uint32_t* settings) {
    if (!settings) return S_OK;
    qlmail::CAutoLock lock(m_csSettings);
    m_Settings.dwScanEnable = settings[0];
    m_Settings.dwReportMode = settings[1];
    m_Settings.dwReportDetail = settings[2];
    m_Settings.dwNoTreat = settings[3];
    return S_OK;
}

ScanSettings CMailFileCheck::GetSettings() {
    qlmail::CAutoLock lock(m_csSettings);
    return m_Settings;
}

void CMailFileCheck::RecoverAfterFault() {
    m_Filter.RecoverAfterFault();
    m_csSettings.LeaveAllHeldHere();
    m_ScanLink.RecoverAfterFault();
    // The record may be half built by the abandoned check: if destroying
    // it faults too, it is given up rather than taking the worker down.
    if (RunGuarded(&ResetGuarded, &m_Mail) != 0) m_Mail.AbandonRecord();
}

HRESULT CMailFileCheck::ScanAndKill(const wchar_t* path) {
    ScanSettings settings = GetSettings();
    if (!settings.dwScanEnable) return S_OK;
    if (!m_ScanLink.ScannerConnected()) m_ScanLink.StartScanner();
    CMailScanInfo* record = m_Mail.Record();
    if (!record) return S_FALSE;
    // The scan needs only the file: a mail that could not be loaded (it has
    // no parse) is scanned and treated all the same, by its path.
    const bool loaded = record->GetDocument() != nullptr;
    m_Mail.KeepPathIfNone(path);
    if (settings.dwReportMode == SCAN_REPORT_EVERY_MAIL) record->SetStatus(MAIL_STATUS_REPORT_EVERY);

    ScanCommand scan = {};
    scan.dwCommand = SCAN_CMD_SCAN;
    scan.pszPath = path;
    HRESULT r = m_ScanLink.SubmitScanCommand(&scan);
    if (!m_Mail.VirusFound()) return r;

    record->SetStatus(MAIL_STATUS_VIRUS_KEPT);
    settings = GetSettings();
    ScanCommand treat = {};
    treat.dwTreatContext = m_Mail.TreatContext();
    treat.pszPath = m_Mail.Path();
    if (settings.dwNoTreat) {
        treat.dwCommand = SCAN_CMD_TREAT_NONE;
        return m_ScanLink.SubmitScanCommand(&treat);
    }
    m_Mail.SetDeliverTreated(false);
    record->SetStatus(MAIL_STATUS_VIRUS_REMOVAL);
    treat.dwCommand = SCAN_CMD_TREAT_REMOVE;
    r = m_ScanLink.SubmitScanCommand(&treat);

    const std::wstring notice = RemovalNotice(record->GetTreatOutcome());
    if (!loaded) {
        m_Mail.RewriteSubject(notice.c_str(), true);
        return r;
    }
    m_Mail.RewriteSubject((notice + record->GetSubject()).c_str(), false);
    // The filtering pass that follows works on the mail as it now is.
    m_Mail.ReloadTreated();
    return r;
}

HRESULT CMailFileCheck::OnScanEvent(const ScanEventRecord* event) {
    if (event) m_Mail.NoteScanEvent(*event);
    return S_OK;
}

HRESULT CMailFileCheck::TreatResult(const TreatResultRecord* result) {
    if (!result) return E_POINTER;
    m_Mail.SetDeliverTreated(true);
    CMailScanInfo* record = m_Mail.Record();
    if (!record) return S_OK;
    record->SetTreatOutcome(result->dwOutcome);

    qlmail::CComPtr<IThreatDatabase> database;
    HRESULT hr = m_ScanLink.ServiceGetInterface(database.Out());
    if (FAILED(hr) || !database) {
        if (SUCCEEDED(hr)) hr = E_NOINTERFACE;
        Log(QLMAIL_ACTION, "CMailFileCheck::TreatResult ServiceGetInterface Error, please check hr = 0x%x",
            static_cast<unsigned>(hr));
        return hr;
    }
    qlmail::CComPtr<IUnknown> unknown;
    hr = database->GetThreatEntry(result->dwThreatId, unknown.Out(), THREAT_ENTRY_SIZE);
    if (hr != THREAT_ENTRY_FOUND) return hr;
    TreatmentRecord treatment;
    qlmail::CComPtr<IThreatEntry> entry;
    if (unknown && SUCCEEDED(unknown->QueryInterface(IID_IThreatEntry, entry.OutVoid())) && entry) {
        const uint8_t* data = nullptr;
        entry->GetEntryData(&data);
        if (data) {
            memcpy(&treatment.a, data + THREAT_ENTRY_A_OFFSET, 4);
            memcpy(&treatment.b, data + THREAT_ENTRY_B_OFFSET, 4);
            memcpy(&treatment.c, data + THREAT_ENTRY_C_OFFSET, 4);
        }
        std::unique_ptr<wchar_t[]> text(new (std::nothrow) wchar_t[THREAT_ENTRY_TEXT_CAPACITY]);
        for (uint32_t i = 0; text && i < THREAT_ENTRY_TEXTS; ++i) {
            memset(text.get(), 0, THREAT_ENTRY_TEXT_CAPACITY * sizeof(wchar_t));
            entry->GetEntryText(i, text.get(), THREAT_ENTRY_TEXT_CAPACITY);
            text[THREAT_ENTRY_TEXT_CAPACITY - 1] = L'\0';
            if (i == THREAT_ENTRY_TREATMENT_TEXT) treatment.strText = text.get();
        }
    }
    record->SetTreatmentRecord(&treatment);
    return S_OK;
}

uint32_t CMailFileCheck::FilterMail(uint32_t act) {
    IMailScanInfo* record = m_Mail.Record();
    if (!record) return MAIL_STATUS_UNCHECKED;
    const wchar_t* path = m_Mail.Path();
    const bool pop3 = record->GetMailType() != MAIL_TYPE_SMTP;
    uint32_t r = m_Filter.CheckAuditPolicies(*record);
    if (act != 0 && (r & MAIL_STATUS_BLOCKED)) {
        if (!pop3) {
            SaveMailCopy(MAIL_TYPE_SMTP, path);
            DeleteFileW(path);
        } else {
            SaveMailCopy(MAIL_TYPE_POP3, path);
            m_Mail.RewriteAsNotice();
        }
        return r;
    }
    r |= m_Filter.KeywordCheck(m_Mail.Document()) | record->GetStatus();
    record->SetStatus(r);
    if (r & MAIL_STATUS_BLOCKED) {
        // A POP3 session delivers whatever the file holds: a blocked mail
        // reaches the client as the notice, never as nothing.
        if (pop3) {
            m_Mail.RewriteAsNotice();
            return r;
        }
        // The refused mail goes nowhere: nothing is left to mask.
        DeleteFileW(path);
        return r;
    }
    if (r & MAIL_STATUS_KEYWORD_MASKED) m_Mail.ApplyMasks(m_Filter);
    return r;
}
