#include "scan/MailFileCheck.h"

#include "base/CheckGuard.h"
#include "base/ProcessInfo.h"

using namespace qldk::qlcom;
using namespace qlScan;

CMailFileCheck::CMailFileCheck() = default;

CMailFileCheck::~CMailFileCheck() {
    ResetCheck();
    if (m_hIdleEvent) CloseHandle(m_hIdleEvent);
    if (m_pScanService) m_pScanService->Release();
    if (m_pSite) m_pSite->Release();
}

HRESULT CMailFileCheck::SetSite(IUnknown* site) {
    if (static_cast<IUnknown*>(m_pSite) == site) return S_OK;
    if (m_pSite) {
        m_pSite->Release();
        m_pSite = nullptr;
    }
    if (site) {
        void* p = nullptr;
        if (SUCCEEDED(site->QueryInterface(IID_IPluginSite, &p))) m_pSite = static_cast<IPluginSite*>(p);
    }
    return S_OK;
}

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

// m_csScan guards the scan-service pointers (m_pScanService, m_pScanContext,
// m_dwCookie, m_hIdleEvent) and m_bStopping: StartScanner on the worker,
// SetScanStrings on a host thread and StopScanner on the stopping thread
// each hold it while they read, use or change them. Where m_csStrings is
// wanted too it is taken inside m_csScan, never the other way round. The
// scan service's callbacks run inside a command, during which StopScanner
// waits for the idle event before it lets anything go: they read the
// context without the lock.

HRESULT CMailFileCheck::SetScanStrings(const wchar_t* first, const wchar_t* second) {
    qlmail::CAutoLock scan(m_csScan);
    qlmail::CAutoLock lock(m_csStrings);
    // Copies first: the arguments may be our own strings (StartScanner).
    std::wstring a = first ? first : L"";
    std::wstring b = second ? second : L"";
    m_strScanOption1 = a;
    m_strScanOption2 = b;
    if (!m_pScanContext) return E_FAIL;
    void* p = nullptr;
    HRESULT hr = m_pScanContext->QueryInterface(IID_IScanOptions, &p);
    if (FAILED(hr) || !p) return FAILED(hr) ? hr : E_FAIL;
    auto* options = static_cast<IScanOptions*>(p);
    hr = options->SetOptionStrings(m_strScanOption1.c_str(), m_strScanOption2.c_str());
    options->Release();
    return hr;
}

bool CMailFileCheck::ScannerConnected() {
    qlmail::CAutoLock lock(m_csScan);
    return m_pScanService != nullptr;
}

HRESULT CMailFileCheck::StartScanner() {
    qlmail::CAutoLock scan(m_csScan);
    if (!m_pSite) return E_INVALIDARG;
    void* p = nullptr;
    HRESULT hr = m_pSite->GetService(SID_ScanService, IID_IScanService, &p);
    if (FAILED(hr)) return hr;
    if (!p) return E_FAIL;
    m_pScanService = static_cast<IScanService*>(p);
    m_strClientName = L"mailmon";
    m_dwClientKind = 101;

    ScanClientRecord client = {};
    client.dwSize = sizeof(client);
    client.dwVersion = 1;
    client.dwClientKind = 101;
    client.dwProcessId = GetCurrentProcessId();
    client.dwSessionId = GetProcessSessionId(client.dwProcessId);
    m_pScanContext = m_pScanService->CreateScanContext(m_strClientName.c_str(), &client, 0);
    if (!m_pScanContext) return E_FAIL;

    std::wstring first, second;
    {
        qlmail::CAutoLock lock(m_csStrings);
        first = m_strScanOption1;
        second = m_strScanOption2;
    }
    SetScanStrings(first.c_str(), second.c_str());

    uint32_t cookie = 0;
    hr = m_pScanContext->Advise(static_cast<IScanResult*>(this), &cookie);
    if (FAILED(hr)) return hr;
    m_dwCookie = cookie;
    m_hIdleEvent = CreateEventW(nullptr, TRUE, TRUE, nullptr);
    if (!m_hIdleEvent) return E_FAIL;
    // The scan service holds this object from now on.
    AddRefImp();
    return S_OK;
}

HRESULT CMailFileCheck::SubmitScanCommand(ScanCommand* command) {
    IScanContext* context;
    uint32_t cookie;
    HANDLE idle;
    {
        qlmail::CAutoLock lock(m_csScan);
        context = m_pScanContext;
        cookie = m_dwCookie;
        idle = m_hIdleEvent;
        if (!context || !idle || !cookie) return E_FAIL;
        if (m_bStopping) return 1;
        for (auto& flag : m_dwEventFlags) flag = 0;
        ResetEvent(idle);
    }
    // StopScanner waits for the idle event before it lets the context go.
    command->dwClientKind = m_dwClientKind;
    m_bMailFileTouched = true;
    context->SubmitCommand(cookie, command);
    SetEvent(idle);
    return S_OK;
}

HRESULT CMailFileCheck::StopScanner() {
    HANDLE idle;
    {
        qlmail::CAutoLock lock(m_csScan);
        m_bStopping = 1;
        idle = m_hIdleEvent;
    }
    // A running command ends first; none starts once m_bStopping is set.
    if (idle) WaitForSingleObject(idle, INFINITE);
    // Everything a start made is given back, the context first; a start
    // after an earlier stop (the worker may connect again) is given back by
    // the next one, so calling this again once the worker has ended leaves
    // the host holding nothing of this object.
    qlmail::CAutoLock lock(m_csScan);
    if (m_pScanService) {
        if (m_pScanContext) {
            if (m_dwCookie) m_pScanContext->Unadvise(m_dwCookie);
            m_pScanService->ReleaseScanContext(m_strClientName.c_str());
            m_pScanContext = nullptr;
            m_dwCookie = 0;
        }
        m_pScanService->Release();
        m_pScanService = nullptr;
    }
    if (m_hIdleEvent) {
        CloseHandle(m_hIdleEvent);
        m_hIdleEvent = nullptr;
    }
    return S_OK;
}

namespace {

// Leaves cs as often as the calling thread holds it. A critical section
// records its owner's thread id, which is what tells a lock the abandoned
// check still held from one another thread holds right now.
void LeaveIfHeldHere(qlmail::CCriticalSection& lock) {
    static_assert(sizeof(qlmail::CCriticalSection) == sizeof(CRITICAL_SECTION),
                  "the wrapper holds nothing but the critical section");
    auto* cs = reinterpret_cast<CRITICAL_SECTION*>(&lock);
    const DWORD self = GetCurrentThreadId();
    for (int i = 0; i < 1000 && static_cast<DWORD>(reinterpret_cast<ULONG_PTR>(cs->OwningThread)) == self &&
                    cs->RecursionCount > 0;
         ++i)
        LeaveCriticalSection(cs);
}

void ResetGuarded(void* check) { static_cast<CMailFileCheck*>(check)->ResetCheck(); }

struct HalfConnection {
    IScanService* service;
    IScanContext* context;
    uint32_t cookie;
    std::wstring name;
};

void DropGuarded(void* p) {
    auto* c = static_cast<HalfConnection*>(p);
    if (c->context) {
        if (c->cookie) c->context->Unadvise(c->cookie);
        c->service->ReleaseScanContext(c->name.c_str());
    }
    c->service->Release();
}

}  // namespace

void CMailFileCheck::RecoverAfterFault() {
    LeaveIfHeldHere(m_csFilter);
    LeaveIfHeldHere(m_csSettings);
    LeaveIfHeldHere(m_csStrings);
    LeaveIfHeldHere(m_csScan);
    // A command abandoned inside the service never came back to mark the
    // scanner idle; StopScanner would wait for it for ever.
    if (m_hIdleEvent) SetEvent(m_hIdleEvent);
    // A start abandoned half way would leave a connection that every later
    // command fails on: it is given back, so the next mail starts afresh.
    // Under m_csScan, so that a StopScanner already under way (which has set
    // m_bStopping there first) is the only one to give it back.
    HalfConnection half = {};
    {
        qlmail::CAutoLock lock(m_csScan);
        if (!m_bStopping && m_pScanService && (!m_hIdleEvent || !m_dwCookie)) {
            half = {m_pScanService, m_pScanContext, m_dwCookie, m_strClientName};
            m_pScanService = nullptr;
            m_pScanContext = nullptr;
            m_dwCookie = 0;
        }
    }
    if (half.service) RunGuarded(&DropGuarded, &half);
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
    m_MailView.Close();
    if (m_pScanInfo) {
        m_pScanInfo->Destroy();
        m_pScanInfo = nullptr;
    }
    for (auto& flag : m_dwEventFlags) flag = 0;
}

