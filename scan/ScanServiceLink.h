// The check's link to the host's scan service: the connection the first scan
// makes (service, context, advise cookie), the option strings the context
// gets, the commands, and the stop that gives it all back. The link is the
// result sink the service holds and calls during a command; it hands each
// call on to the check through IScanEventSink.
#pragma once

#include <qlmailmon/qlmailmon.h>

#include <string>

#include "base/QlCom.h"
#include "base/Win32Handle.h"

// What the check hears of a command. The service calls back on the thread
// that submitted the command, before the command returns.
class IScanEventSink {
public:
    // A command goes to the service now: what the last one reported is
    // forgotten, and the service may change the mail file.
    virtual void OnCommandStart() = 0;
    virtual HRESULT OnScanEvent(const qlScan::ScanEventRecord* event) = 0;
    virtual HRESULT TreatResult(const qlScan::TreatResultRecord* result) = 0;
protected:
    ~IScanEventSink() = default;
};

class CScanServiceLink : public qlScan::IScanResult, public qldk::qlcom::CUnknownImp {
public:
    explicit CScanServiceLink(IScanEventSink& sink) : m_Sink(sink) {}
    ~CScanServiceLink() override = default;
    CScanServiceLink(const CScanServiceLink&) = delete;
    CScanServiceLink& operator=(const CScanServiceLink&) = delete;

    // The host's site, whose scan service StartScanner looks up; held with a
    // reference of its own, null lets it go.
    HRESULT SetSite(IUnknown* site);
    // Connects: the service from the site, a context, the option strings
    // kept so far, the advise. E_INVALIDARG without a site.
    HRESULT StartScanner();
    // Whether a scan service is held (StartScanner ran, StopScanner did not
    // since).
    bool ScannerConnected();
    // Keeps the strings for later starts and passes them to the context
    // held now; E_FAIL when none is.
    HRESULT SetScanStrings(const wchar_t* first, const wchar_t* second);
    // Sends command and returns once the service is done with it: S_OK;
    // S_FALSE (nothing sent) once StopScanner has begun; E_FAIL without a
    // connection.
    HRESULT SubmitScanCommand(qlScan::ScanCommand* command);
    // Waits for a running command, then gives back everything a start made.
    // No command is sent after it; a start after it is given back by the
    // next call, so a call once the worker has ended leaves the host holding
    // nothing of the link.
    HRESULT StopScanner();
    // The service's threat database, asked of the context during a command.
    HRESULT ServiceGetInterface(qlScan::IThreatDatabase** database);
    // After a command or a start was abandoned by a fault on the calling
    // thread: gives back the link's locks the thread still holds, marks the
    // service idle and lets a half-made connection go, so a stop, the host's
    // setters and the next start go on.
    void RecoverAfterFault();

    // IScanResult
    QL_BEGIN_QI(CScanServiceLink)
        QL_QI_ENTRY_AS(IID_IUnknown, qlScan::IScanResult)
        QL_QI_ENTRY_AS(qlScan::IID_IScanResult, qlScan::IScanResult)
    QL_END_QI()
    QL_IUNKNOWN_IMP()
    HRESULT __stdcall OnScanEvent(const qlScan::ScanEventRecord* event) override { return m_Sink.OnScanEvent(event); }
    HRESULT __stdcall OnScanNotify(uint32_t, uint32_t) override { return S_OK; }
    HRESULT __stdcall TreatResult(const qlScan::TreatResultRecord* result) override {
        return m_Sink.TreatResult(result);
    }

private:
    IScanEventSink& m_Sink;
    qlmail::CComPtr<qldk::qlcom::IPluginSite> m_pSite;
    // m_csScan guards everything below but the option strings, which
    // m_csStrings guards.
    qlmail::CCriticalSection m_csScan;
    qlmail::CComPtr<qlScan::IScanService> m_pScanService;
    // The service's context, given back by name (ReleaseScanContext), not by
    // a reference.
    qlScan::IScanContext* m_pScanContext = nullptr;
    std::wstring m_strClientName;
    uint32_t m_dwClientKind = 0;
    uint32_t m_dwCookie = 0;
    qlmail::CHandle m_hIdleEvent;
    bool m_bStopping = false;
    qlmail::CCriticalSection m_csStrings;
    std::wstring m_strScanOption1, m_strScanOption2;
};
