// The plug-in object: what the host creates, starts, runs and stops. It owns
// the host services it looked up, the mail port table, the listening socket,
// the mail check object and the two threads (socket thread, worker thread).
#pragma once

#include <winsock2.h>
#include <windows.h>

#include <qlmailmon/qlmailmon.h>

#include <memory>

#include "interception/MailListenerHost.h"
#include "interception/MailPortManager.h"
#include "scan/MailFileCheck.h"
#include "session/MailWorkerLink.h"
#include "base/QlCom.h"
#include "base/Thread.h"
#include "base/Win32Handle.h"

class CMailConnect;

template <uint32_t Category>
class CFwKeyWordRuleBase : public qldk::qlcom::IFwKeyWordRule {
public:
    uint32_t __stdcall GetRuleCategory() override { return m_dwCategory; }
protected:
    uint32_t m_dwCategory = Category;
};

class CMailMonitor : public qldk::qlcom::IQlPlugin,
                     public qldk::qlcom::IQlPluginRun,
                     public qldk::qlcom::IMailMonHelp,
                     public CFwKeyWordRuleBase<qldk::qlcom::KEYWORD_RULE_CATEGORY_MAIL>,
                     public qldk::qlcom::CUnknownImp_Outer,
                     public IMailWorkerLink,
                     public IMailListenerHost,
                     public qldk::qlcom::IMailTlsConfig {
public:
    CMailMonitor();
    ~CMailMonitor() override;
    CMailMonitor(const CMailMonitor&) = delete;
    CMailMonitor& operator=(const CMailMonitor&) = delete;

    // The object's one IUnknown, which the class factory calls by these
    // names; every interface's IUnknown slots reach it through the overrides
    // below.
    HRESULT QueryInterfaceImp(REFIID riid, void** ppv);
    ULONG AddRefImp() { return static_cast<ULONG>(InterlockedIncrement(&m_nRef)); }
    ULONG ReleaseImp();
    HRESULT InitializeImp(IUnknown* host, IUnknown* outer) { return Initialize(host, outer); }
    void DestroyImp() { delete this; }

    // IQlPlugin
    HRESULT __stdcall QueryInterface(REFIID riid, void** ppv) override { return QueryInterfaceImp(riid, ppv); }
    ULONG __stdcall AddRef() override { return AddRefImp(); }
    ULONG __stdcall Release() override { return ReleaseImp(); }
    HRESULT __stdcall Init(void* reserved) override;
    HRESULT __stdcall Uninit() override;
    HRESULT __stdcall Initialize(IUnknown* host, IUnknown* outer) override;
    HRESULT __stdcall GetRunState(uint32_t* state) override;
    HRESULT __stdcall SetRunning() override;
    HRESULT __stdcall SetStopped() override;

    // IQlPluginRun
    HRESULT __stdcall Run() override;
    HRESULT __stdcall Stop() override;

    // IMailMonHelp
    HRESULT __stdcall SetFilterRules(const qldk::qlcom::AuditPolicyBuffer* rules) override;
    HRESULT __stdcall SetMailPorts(const qldk::qlcom::QlVector<qldk::qlcom::MailPortPair>* ports) override;
    HRESULT __stdcall SetScanSettings(const uint32_t* settings) override;
    HRESULT __stdcall SetScanStrings(const wchar_t* first, const wchar_t* second) override;

    // IFwKeyWordRule
    HRESULT __stdcall SetKeywordRules(const qldk::qlcom::KeywordRuleStore* rules) override;
    HRESULT __stdcall SetKeywordOptions(const qldk::qlcom::KeywordOptions* options) override;

    // IMailTlsConfig
    HRESULT __stdcall SetTlsSettings(const qldk::qlcom::MailTlsSettings* settings) override;
    HRESULT __stdcall GetTlsEnabled(uint32_t* enabled) override;

    // IMailWorkerLink
    BOOL PostMailToWorker(CMailConnect* session) override;
    std::shared_ptr<qlmail::CTlsContext> TlsContextNow() override;
    void ReportTlsFailure(CMailConnect* session, DWORD side, const qlmail::TlsFailure& failure) override;

    // IMailListenerHost
    SOCKET& ListenSocket() override { return m_hListenSocket; }
    WORD& ListenPort() override { return m_wListenPort; }
    BOOL IsStopping() override { return m_bStop != 0; }
    void QueryNetFilter(u_short srcPort, MailConnInfo* info) override;
    BOOL FindMailPort(WORD port, DWORD* mailType) override;
    IMailWorkerLink* WorkerLink() override { return this; }

    // The whole check of one captured mail on the worker thread: parse,
    // scan and treat, filter, post the verdict to the session, report.
    void CheckCapturedMail(CMailConnect* session);

    // Init and Stop start and end the worker with the rest; a test drives it
    // alone.
    BOOL StartWorkerThread();
    void StopWorkerThread();

    // Stand-ins a test puts in place of what Init, the host or the socket
    // thread provides, set before Init (or without it).
    // The check the worker runs in place of the object's own (null: its own
    // again); the caller keeps it alive as long as the object.
    void UseFileCheck(CMailFileCheck* check) { m_pFileCheck = check ? check : &m_FileCheck; }
    // The host services the object reports to, in place of those Init looks
    // up; each is held by a reference of the object's own.
    void UseHostServices(qldk::qlcom::INetFilterService* netFilter, qldk::qlcom::IPolicyService* policy);
    // The thread whose queue receives the verdicts in place of the socket
    // thread (0: the socket thread again).
    void PostVerdictsTo(DWORD threadId) { m_dwVerdictThread = threadId; }
    // Runs proc(arg) as the socket thread in place of the listener's loop:
    // it receives the verdicts, and Stop asks it to quit and waits for it.
    BOOL StartSocketThreadWith(void (*proc)(void*), void* arg);

private:
    friend int ReportMail(CMailMonitor& monitor, IMailScanInfo* record);
    friend void ReportKeywords(CMailMonitor& monitor, IMailScanInfo* record);

    void WorkerThreadProc();
    void SocketThreadMain();

    // The listener's state (IMailListenerHost).
    SOCKET m_hListenSocket = INVALID_SOCKET;
    WORD m_wListenPort = 6503;
    volatile LONG m_bStop = 0;
    CMailPortManager m_PortManager;

    // Ahead of the members below, so that they go after them: the threads are
    // gone and the check object (which uses the policy service through this
    // reference) is destroyed before the host's services are let go.
    qlmail::CComPtr<qldk::qlcom::IPluginSite> m_pSite;
    qlmail::CComPtr<qldk::qlcom::INetFilterService> m_pNetFilter;
    // The network filter's optional report of TLS failures.
    qlmail::CComPtr<qldk::qlcom::IMailTlsReport> m_pTlsReport;
    qlmail::CComPtr<qldk::qlcom::IPolicyService> m_pPolicy;
    // The TLS settings in force (null: off); host threads set them, the
    // socket thread takes them for each new session.
    std::shared_ptr<qlmail::CTlsContext> m_pTls;
    qlmail::CCriticalSection m_csTls;
    volatile LONG m_bStarted = 0;
    volatile LONG m_dwRunState = qldk::qlcom::PLUGIN_STATE_STOPPED;
    // One question to the network filter at a time.
    qlmail::CCriticalSection m_csNetFilterQuery;
    CMailFileCheck m_FileCheck;
    // The check the worker runs: m_FileCheck, or a test's (UseFileCheck).
    CMailFileCheck* m_pFileCheck = &m_FileCheck;
    // Where the verdicts go when not to the socket thread (PostVerdictsTo).
    DWORD m_dwVerdictThread = 0;
    // A thread still running when the object goes is ended here, before any
    // member it may use is destroyed.
    CThread m_WorkerThread;
    CThread m_SocketThread;
};

// FillPeerInfo: copies the session's client and connection facts into the record.
int FillPeerInfo(CMailConnect* session, IMailScanInfo* record);
