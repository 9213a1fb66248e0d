#include "scan/MailFileCheck.h"

#include "base/CheckGuard.h"

using namespace qldk::qlcom;
using namespace qlScan;

CMailFileCheck::CMailFileCheck() = default;

CMailFileCheck::~CMailFileCheck() { ResetCheck(); }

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

void CMailFileCheck::OnCommandStart() {
    for (auto& flag : m_dwEventFlags) flag = 0;
    m_bMailFileTouched = true;
}

namespace {

void ResetGuarded(void* check) { static_cast<CMailFileCheck*>(check)->ResetCheck(); }

}  // namespace

void CMailFileCheck::RecoverAfterFault() {
    m_csFilter.LeaveAllHeldHere();
    m_csSettings.LeaveAllHeldHere();
    m_ScanLink.RecoverAfterFault();
    // The record may be half built by the abandoned check: if destroying
    // it faults too, it is given up rather than taking the worker down.
    if (RunGuarded(&ResetGuarded, this) != 0) {
        m_pScanInfo = nullptr;
        m_szMailPath[0] = L'\0';
        for (auto& flag : m_dwEventFlags) flag = 0;
    }
}

void CMailFileCheck::ResetCheck() {
    m_szMailPath[0] = L'\0';
    m_pOfferedMail = nullptr;
    m_nOfferedSize = 0;
    m_bMailFileTouched = false;
    m_bWriteBackFailed = false;
    m_MailView.Close();
    if (m_pScanInfo) {
        m_pScanInfo->Destroy();
        m_pScanInfo = nullptr;
    }
    for (auto& flag : m_dwEventFlags) flag = 0;
}

