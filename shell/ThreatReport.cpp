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
    out.dwKind = 101;
    out.dwVirusCode = virus.m_dwCode;
    out.dwFlags1 = 0x20000000;
    out.dwFlags2 = 0x20000000;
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

}  // namespace

int ReportMail(CMailMonitor& monitor, IMailScanInfo* record) {
    INetFilterService* netFilter = monitor.m_pNetFilter;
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
            if ((status & 0x18) && settings.dwReportMode) {
                const uint32_t code = (status & 0x10) ? 0xFE : (record->GetTreatOutcome() == 1 ? 0 : 1);
                netFilter->ReportScanResult(code, record->GetSessionId(), virus.m_dwCode, virus.m_strName.c_str(),
                                            record->GetSubject(), record->GetFrom(), record->GetTo());
                sent = true;
            }
        }
    }
    if (!sent && settings.dwReportMode)
        netFilter->ReportScanResult(0xFF, record->GetSessionId(), 0, nullptr, record->GetSubject(), record->GetFrom(),
                                    record->GetTo());

    if (status & 0x06) {
        ConnReportRecord conn;
        conn.dwServerPort = record->GetServerPort();
        conn.pszLocalAddr = record->GetLocalAddress();
        conn.pszServerAddr = record->GetServerAddress();
        conn.pszProcessPath = record->GetProcessPath();
        conn.dwProcessId = record->GetProcessId();
        conn.dwSessionId = record->GetSessionId();
        netFilter->ReportFilterEvent(record->GetMailType(), record->GetSubject(), record->GetFrom(), record->GetTo(),
                                     record->GetBody(), record->GetAttachmentText(), (status & 4) ? 2 : 1, &conn);
    }
    if (status & 0x20) ReportKeywords(monitor, record);
    return 1;
}
