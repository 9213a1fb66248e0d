#include "scan/ScanServiceLink.h"

#include <windows.h>
#include <servprov.h>

#include "base/CheckGuard.h"
#include "base/ProcessInfo.h"

using namespace qldk::qlcom;
using namespace qlScan;

// m_csScan guards the scan-service pointers (m_pScanService, m_pScanContext,
// m_dwCookie, m_hIdleEvent) and m_bStopping: StartScanner on the worker,
// SetScanStrings on a host thread and StopScanner on the stopping thread
// each hold it while they read, use or change them. Where m_csStrings is wanted
// too it is taken inside m_csScan, never the other way round. The scan
// service's callbacks run inside a command, during which StopScanner waits
// for the idle event before it lets anything go: they read the context without the
// lock.

HRESULT CScanServiceLink::SetSite(IUnknown* site) {
    if (static_cast<IUnknown*>(m_pSite.Get()) == site) return S_OK;
    m_pSite.Reset();
    void* p = nullptr;
    if (site && SUCCEEDED(site->QueryInterface(IID_IPluginSite, &p))) m_pSite.Attach(static_cast<IPluginSite*>(p));
    return S_OK;
}

HRESULT CScanServiceLink::SetScanStrings(const wchar_t* first, const wchar_t* second) {
    qlmail::CAutoLock scan(m_csScan);
    qlmail::CAutoLock lock(m_csStrings);
    // Copies first: the arguments may be our own strings (StartScanner).
    std::wstring a = first ? first : L"";
    std::wstring b = second ? second : L"";
    m_strScanOption1 = a;
    m_strScanOption2 = b;
    if (!m_pScanContext) return E_FAIL;
    qlmail::CComPtr<IScanOptions> options;
    HRESULT hr = m_pScanContext->QueryInterface(IID_IScanOptions, options.OutVoid());
    if (FAILED(hr) || !options) return FAILED(hr) ? hr : E_FAIL;
    return options->SetOptionStrings(m_strScanOption1.c_str(), m_strScanOption2.c_str());
}

bool CScanServiceLink::ScannerConnected() {
    qlmail::CAutoLock lock(m_csScan);
    return static_cast<bool>(m_pScanService);
}

HRESULT CScanServiceLink::StartScanner() {
    qlmail::CAutoLock scan(m_csScan);
    if (!m_pSite) return E_INVALIDARG;
    void* p = nullptr;
    HRESULT hr = m_pSite->GetService(SID_ScanService, IID_IScanService, &p);
    if (FAILED(hr)) return hr;
    if (!p) return E_FAIL;
    m_pScanService.Attach(static_cast<IScanService*>(p));
    m_strClientName = L"mailmon";
    m_dwClientKind = SCAN_CLIENT_KIND_MAIL;

    ScanClientRecord client = {};
    client.dwSize = sizeof(client);
    client.dwVersion = SCAN_CLIENT_RECORD_VERSION;
    client.dwClientKind = SCAN_CLIENT_KIND_MAIL;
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
    m_hIdleEvent.Attach(CreateEventW(nullptr, TRUE, TRUE, nullptr));
    if (!m_hIdleEvent.IsValid()) return E_FAIL;
    // The scan service holds this object from now on; its owner, not the
    // last Release, ends it.
    AddRefImp();
    return S_OK;
}

HRESULT CScanServiceLink::SubmitScanCommand(ScanCommand* command) {
    IScanContext* context;
    uint32_t cookie;
    HANDLE idle;
    {
        qlmail::CAutoLock lock(m_csScan);
        context = m_pScanContext;
        cookie = m_dwCookie;
        idle = m_hIdleEvent.Get();
        if (!context || !idle || !cookie) return E_FAIL;
        if (m_bStopping) return S_FALSE;
        ResetEvent(idle);
    }
    // StopScanner waits for the idle event before it lets the context go.
    command->dwClientKind = m_dwClientKind;
    m_Sink.OnCommandStart();
    context->SubmitCommand(cookie, command);
    SetEvent(idle);
    return S_OK;
}

HRESULT CScanServiceLink::StopScanner() {
    HANDLE idle;
    {
        qlmail::CAutoLock lock(m_csScan);
        m_bStopping = true;
        idle = m_hIdleEvent.Get();
    }
    // A running command ends first; none starts once m_bStopping is set.
    if (idle) WaitForSingleObject(idle, INFINITE);
    // Everything a start made is given back, the context first.
    qlmail::CAutoLock lock(m_csScan);
    if (m_pScanService) {
        if (m_pScanContext) {
            if (m_dwCookie) m_pScanContext->Unadvise(m_dwCookie);
            m_pScanService->ReleaseScanContext(m_strClientName.c_str());
            m_pScanContext = nullptr;
            m_dwCookie = 0;
        }
        m_pScanService.Reset();
    }
    m_hIdleEvent.Close();
    return S_OK;
}

HRESULT CScanServiceLink::ServiceGetInterface(IThreatDatabase** database) {
    *database = nullptr;
    qlmail::CComPtr<IServiceProvider> provider;
    if (!m_pScanContext || FAILED(m_pScanContext->QueryInterface(IID_IServiceProvider, provider.OutVoid())) ||
        !provider)
        return E_NOTIMPL;
    qlmail::CComPtr<IScanValueReader> reader;
    HRESULT hr = provider->QueryService(GUID_NULL, GUID_NULL, reader.OutVoid());
    provider.Reset();
    if (FAILED(hr)) return hr;
    if (!reader) return E_NOINTERFACE;
    VARIANT value;
    VariantInit(&value);
    hr = reader->GetValue(L"db", &value, 0);
    reader.Reset();
    if (FAILED(hr)) return hr;
    if (value.vt != VT_UNKNOWN || !value.punkVal) {
        VariantClear(&value);
        return E_NOINTERFACE;
    }
    void* p = nullptr;
    hr = value.punkVal->QueryInterface(IID_IThreatDatabase, &p);
    VariantClear(&value);
    if (FAILED(hr) || !p) return E_NOINTERFACE;
    *database = static_cast<IThreatDatabase*>(p);
    return hr;
}

namespace {

struct HalfConnection {
    qlmail::CComPtr<IScanService> service;
    IScanContext* context = nullptr;
    uint32_t cookie = 0;
    std::wstring name;
};

void DropGuarded(void* p) {
    auto* c = static_cast<HalfConnection*>(p);
    if (c->context) {
        if (c->cookie) c->context->Unadvise(c->cookie);
        c->service->ReleaseScanContext(c->name.c_str());
    }
    c->service.Reset();
}

}  // namespace

void CScanServiceLink::RecoverAfterFault() {
    m_csStrings.LeaveAllHeldHere();
    m_csScan.LeaveAllHeldHere();
    // A command abandoned inside the service never came back to mark the
    // service idle; StopScanner would wait for it for ever.
    if (m_hIdleEvent.IsValid()) SetEvent(m_hIdleEvent.Get());
    // A start abandoned half way would leave a connection that every later
    // command fails on: it is given back, so the next mail starts afresh.
    // Under m_csScan, so that a StopScanner already under way (which has set
    // m_bStopping there first) is the only one to give it back.
    HalfConnection half;
    {
        qlmail::CAutoLock lock(m_csScan);
        if (!m_bStopping && m_pScanService && (!m_hIdleEvent.IsValid() || !m_dwCookie)) {
            half.service = std::move(m_pScanService);
            half.context = m_pScanContext;
            half.cookie = m_dwCookie;
            half.name = m_strClientName;
            m_pScanContext = nullptr;
            m_dwCookie = 0;
        }
    }
    // A connection whose release faults too is given up, never touched again.
    if (half.service && RunGuarded(&DropGuarded, &half) != 0) (void)half.service.Detach();
}
