#include "shell/ThreatReport.h"

#include <windows.h>

#include <cwchar>
#include <vector>

#include "shell/MailMonitor.h"

using namespace qldk::qlcom;

namespace {

template <size_t N>
void CopyText(wchar_t (&field)[N], const wchar_t* text) {
    if (!text) return;
    wcsncpy(field, text, N - 1);
    field[N - 1] = L'\0';
}

bool EqualNoCase(const std::wstring& a, const std::wstring& b) {
    return CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b.c_str(), static_cast<int>(b.size()), TRUE) ==
           CSTR_EQUAL;
}

void FillVirusRecord(VirusReportRecord& out, const VirusEntry& virus, IMailScanInfo* record) {
    memset(&out, 0, sizeof(out));
    out.dwKind = VIRUS_REPORT_KIND_MAIL;
    out.dwVirusCode = virus.m_dwCode;
    out.dwFlags1 = VIRUS_REPORT_FLAGS;
    out.dwFlags2 = VIRUS_REPORT_FLAGS;
    CopyText(out.szVirusName, virus.m_strName.c_str());
    CopyText(out.szProcessPath, record->GetProcessPath());
    if (const std::vector<AttachmentEntry>* attachments = record->GetAttachmentList()) {
        for (const AttachmentEntry& a : *attachments) {
            if (EqualNoCase(a.m_strName, virus.m_strName)) {
                CopyText(out.szAttachmentDigest, a.m_strDigest.c_str());
                break;
            }
        }
    }
    CopyText(out.szFrom, record->GetFrom());
    CopyText(out.szTo, record->GetTo());
    if (const TreatmentRecord* treatment = record->GetTreatmentRecord()) {
        out.dwTreatC = treatment->c;
        out.dwTreatB = treatment->b;
        out.dwTreatA = treatment->a;
    }
}

// The ReportScanResult code of a mail with a virus.
uint32_t VirusResultCode(uint32_t status, IMailScanInfo* record) {
    if (status & MAIL_STATUS_VIRUS_KEPT) return SCAN_RESULT_KEPT;
    return record->GetTreatOutcome() == qlScan::SCAN_TREAT_REMOVED ? SCAN_RESULT_REMOVED : SCAN_RESULT_REMOVAL_FAILED;
}

}  // namespace

int ReportMail(CMailMonitor& monitor, IMailScanInfo* record) {
    INetFilterService* netFilter = monitor.m_pNetFilter.Get();
    if (!netFilter || !record) return 0;
    const uint32_t status = record->GetStatus();
    const ScanSettings settings = monitor.m_pFileCheck->GetSettings();
    const std::vector<VirusEntry> viruses = *record->GetVirusList();
    bool sent = false;

    if (!viruses.empty() && (settings.dwReportMode || settings.dwReportDetail)) {
        for (const VirusEntry& virus : viruses) {
            if (settings.dwReportDetail && !virus.m_strName.empty()) {
                VirusReportRecord detail;
                FillVirusRecord(detail, virus, record);
                netFilter->ReportVirusRecord(&detail);
            }
            if ((status & MAIL_STATUS_VIRUS) && settings.dwReportMode) {
                netFilter->ReportScanResult(VirusResultCode(status, record), record->GetSessionId(), virus.m_dwCode, virus.m_strName.c_str(),
                                            record->GetSubject(), record->GetFrom(), record->GetTo());
                sent = true;
            }
        }
    }
    if (!sent && settings.dwReportMode)
        netFilter->ReportScanResult(SCAN_RESULT_SCANNED, record->GetSessionId(), 0, nullptr, record->GetSubject(),
                                    record->GetFrom(), record->GetTo());

    if (status & MAIL_STATUS_AUDIT) {
        ConnReportRecord conn;
        conn.dwServerPort = record->GetServerPort();
        conn.pszLocalAddr = record->GetLocalAddress();
        conn.pszServerAddr = record->GetServerAddress();
        conn.pszProcessPath = record->GetProcessPath();
        conn.dwProcessId = record->GetProcessId();
        conn.dwSessionId = record->GetSessionId();
        const uint32_t action = (status & MAIL_STATUS_BLOCKED) ? FILTER_ACTION_BLOCKED : FILTER_ACTION_RECORDED;
        netFilter->ReportFilterEvent(record->GetMailType(), record->GetSubject(), record->GetFrom(), record->GetTo(),
                                     record->GetBody(), record->GetAttachmentText(), action, &conn);
    }
    if (status & MAIL_STATUS_KEYWORD_HIT) ReportKeywords(monitor, record);
    return 1;
}
