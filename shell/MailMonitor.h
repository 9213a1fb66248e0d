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

    // Object-wide IUnknown (both interface tables forward here).
    HRESULT QueryInterfaceImp(REFIID riid, void** ppv);
    ULONG AddRefImp() { return static_cast<ULONG>(InterlockedIncrement(&m_nRef)); }
    ULONG ReleaseImp();
    HRESULT InitializeImp(IUnknown* host, IUnknown* outer) { return Initialize(host, outer); }
    void DestroyImp() { delete this; }

    // IQlPlugin (IQlPluginRun's IUnknown slots resolve to the same bodies)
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

    // Worker thread body and the check of one captured mail.
    void WorkerThreadProc();
    void DoKillMailFile(CMailConnect* session);
    void SocketThreadMain();

    CThread m_SocketThread;
    SOCKET m_hListenSocket = INVALID_SOCKET;
    qldk::qlcom::IPluginSite* m_pSite = nullptr;
    qldk::qlcom::INetFilterService* m_pNetFilter = nullptr;
    qldk::qlcom::IPolicyService* m_pPolicy = nullptr;
    // The network filter's optional report of TLS failures.
    qldk::qlcom::IMailTlsReport* m_pTlsReport = nullptr;
    // The TLS settings in force (null: off); host threads set them, the
    // socket thread takes them for each new session.
    std::shared_ptr<qlmail::CTlsContext> m_pTls;
    qlmail::CCriticalSection m_csTls;
    CThread m_WorkerThread;
    volatile LONG m_bStarted = 0;
    volatile LONG m_bStop = 0;
    WORD m_wListenPort = 6503;
    CMailPortManager m_PortManager;
    volatile LONG m_dwRunState = qldk::qlcom::PLUGIN_STATE_STOPPED;
    CMailFileCheck m_FileCheck;
    qlmail::CCriticalSection m_csFilterQuery;

    // The check the worker runs: m_FileCheck, or a stand-in a test puts here
    // before Init.
    CMailFileCheck* m_pFileCheck = &m_FileCheck;
};

// FillPeerInfo: copies the session's client and connection facts into the record.
int FillPeerInfo(CMailConnect* session, IMailScanInfo* record);
