// The services the reference host offers the plug-in through its site: the
// network filter (backed by the redirecting fronts), the policy service
// (rules from the configuration) and the scan service (ClamAV's clamd).
//
// The four service objects live as long as the host and hold one reference of
// their own; the scan contexts, threat entries and value readers the plug-in
// is handed are counted, so the host can tell at exit whether every reference
// it gave came back.
#pragma once

#include <winsock2.h>
#include <windows.h>

#include <qlmailmon/qlmailmon.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tools/common/Owned.h"
#include "tools/fronts/MailFronts.h"
#include "tools/qlhost/Clamd.h"
#include "tools/qlhost/HostConfig.h"
#include "tools/qlhost/MailReport.h"

namespace qlhost {

using Logger = std::function<void(const std::string&)>;

// Objects handed out for the plug-in to release (contexts, entries, readers).
extern std::atomic<long> g_nLiveObjects;

// IUnknown with an interlocked count; heap objects delete themselves at 0,
// the long-lived services never do (the host owns them).
template <class I>
class CHostObject : public I {
public:
    explicit CHostObject(bool bHeap = false) : m_bHeap(bHeap) {
        if (m_bHeap) ++g_nLiveObjects;
    }
    virtual ~CHostObject() {
        if (m_bHeap) --g_nLiveObjects;
    }
    ULONG __stdcall AddRef() override { return static_cast<ULONG>(InterlockedIncrement(&m_nRef)); }
    ULONG __stdcall Release() override {
        LONG n = InterlockedDecrement(&m_nRef);
        if (n == 0 && m_bHeap) delete this;
        return static_cast<ULONG>(n);
    }
    LONG Refs() const { return m_nRef; }

protected:
    HRESULT Answer(REFIID riid, REFIID own, void** ppv) {
        if (!ppv) return E_POINTER;
        if (IsEqualGUID(riid, IID_IUnknown) || IsEqualGUID(riid, own)) {
            *ppv = static_cast<I*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    volatile LONG m_nRef = 1;
    bool m_bHeap;
};

class CHostNetFilter : public CHostObject<qldk::qlcom::INetFilterService>, public qlfronts::IFrontEvents {
public:
    CHostNetFilter(CReportBook& book, qlfronts::CMailFronts& fronts) : m_book(book), m_fronts(fronts) {}
    HRESULT __stdcall QueryInterface(REFIID riid, void** ppv) override {
        // The TLS failure report is an object of its own, found through the filter.
        if (ppv && m_pTlsReport && IsEqualGUID(riid, qldk::qlcom::IID_IMailTlsReport))
            return m_pTlsReport->QueryInterface(riid, ppv);
        return Answer(riid, qldk::qlcom::IID_INetFilterService, ppv);
    }
    void SetTlsReport(qldk::qlcom::IMailTlsReport* report) { m_pTlsReport = report; }
    HRESULT __stdcall RegisterMailMonHelp(qldk::qlcom::IMailMonHelp* help) override;
    HRESULT __stdcall SetListenPort(uint32_t port) override;
    HRESULT __stdcall QueryConnection(uint32_t srcPort, uint32_t* serverAddr, uint16_t* serverPort, uint32_t* processId,
                                      wchar_t* path, uint32_t capacity) override;
    HRESULT __stdcall ReportFilterEvent(uint32_t mailType, const wchar_t* subject, const wchar_t* from, const wchar_t* to,
                                        const wchar_t* body, const wchar_t* attachments, uint32_t action,
                                        const qldk::qlcom::ConnReportRecord* conn) override;
    HRESULT __stdcall ReportVirusRecord(const qldk::qlcom::VirusReportRecord* record) override;
    HRESULT __stdcall ReportScanResult(uint32_t code, uint32_t sessionId, uint32_t virusCode, const wchar_t* virusName,
                                       const wchar_t* subject, const wchar_t* from, const wchar_t* to) override;

    void OnRelayOpen(const qlfronts::FrontConnection& conn) override;
    void OnRelayClosed(const qlfronts::FrontConnection& conn) override;
    void OnRelayTls(const qlfronts::FrontConnection& conn) override;

    // Protocol by server port, as the mail port table was given.
    void SetProtocols(const std::map<uint16_t, uint32_t>& portTypes) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_portTypes = portTypes;
    }
    // What the host knows of the connection a captured mail file came by.
    void DescribeMail(const std::wstring& path, MailFacts& facts);

    qldk::qlcom::IMailMonHelp* Help() const { return m_pHelp; }
    uint32_t ListenPort() const { return m_dwListenPort; }

private:
    CReportBook& m_book;
    qlfronts::CMailFronts& m_fronts;
    std::mutex m_mutex;
    std::map<uint16_t, qlfronts::FrontConnection> m_connections;  // by source port, network order
    std::map<uint16_t, uint32_t> m_portTypes;
    qldk::qlcom::IMailTlsReport* m_pTlsReport = nullptr;
    qldk::qlcom::IMailMonHelp* volatile m_pHelp = nullptr;
    volatile uint32_t m_dwListenPort = 0;
};

class CHostPolicy : public CHostObject<qldk::qlcom::IPolicyService> {
public:
    CHostPolicy(CReportBook& book, uint32_t state) : m_book(book), m_dwState(state) {}
    HRESULT __stdcall QueryInterface(REFIID riid, void** ppv) override {
        return Answer(riid, qldk::qlcom::IID_IPolicyService, ppv);
    }
    uint32_t __stdcall GetPolicyState() override { return m_dwState; }
    HRESULT __stdcall RegisterKeywordRule(qldk::qlcom::IFwKeyWordRule* rule) override {
        m_pRule = rule;
        return S_OK;
    }
    HRESULT __stdcall ReportKeywordSummary(qldk::qlcom::IFwKeyWordRule* rule,
                                           const qldk::qlcom::KeywordSummaryRecord* summary) override;
    HRESULT __stdcall ReportKeywordHit(qldk::qlcom::IFwKeyWordRule* rule,
                                       const qldk::qlcom::KeywordHitRecord* hit) override;
    qldk::qlcom::IFwKeyWordRule* Rule() const { return m_pRule; }

private:
    CReportBook& m_book;
    uint32_t m_dwState;
    qldk::qlcom::IFwKeyWordRule* volatile m_pRule = nullptr;
};

class CScanContext;

// The scan service: clamd scans each decoded leaf part of the captured mail;
// on the removal command the infected parts give way to a short notice.
class CHostScanService : public CHostObject<qlScan::IScanService> {
public:
    CHostScanService(const HostConfig& config, CReportBook& book, CHostNetFilter& filter, Logger log);
    ~CHostScanService() override;
    HRESULT __stdcall QueryInterface(REFIID riid, void** ppv) override {
        return Answer(riid, qlScan::IID_IScanService, ppv);
    }
    qlScan::IScanContext* __stdcall CreateScanContext(const wchar_t* clientName, const qlScan::ScanClientRecord* client,
                                                      uint32_t reserved) override;
    HRESULT __stdcall ReleaseScanContext(const wchar_t* clientName) override;

    // One command as a context runs it (callbacks to sink on this thread).
    HRESULT Run(qlScan::IScanResult* sink, qlScan::ScanCommand* command);
    uint32_t ThreatId(const std::string& name);
    std::string ThreatName(uint32_t id);
    size_t OpenContexts();

private:
    struct Detection {
        size_t nLeaf;
        std::wstring strPart;
        std::string strThreat;
        uint32_t dwThreat;
    };
    struct Pending {
        std::wstring strPath;
        std::vector<Detection> detections;
    };
    static constexpr size_t kWholeMail = static_cast<size_t>(-1);  // a detection in the mail as a whole
    HRESULT Scan(qlScan::IScanResult* sink, const wchar_t* path);
    bool StillInfected(const std::string& text);
    HRESULT Treat(qlScan::IScanResult* sink, uint32_t context);

    CReportBook& m_book;
    CHostNetFilter& m_filter;
    Logger m_log;
    CClamd m_clamd;
    std::mutex m_mutex;
    std::map<std::wstring, qltools::ComRef<CScanContext>> m_contexts;
    std::vector<std::string> m_threats;  // id - 1 → detection name
    std::map<uint32_t, Pending> m_pending;
    uint32_t m_dwNextContext = 0;
};

class CHostSite : public CHostObject<qldk::qlcom::IPluginSite> {
public:
    CHostSite(CHostNetFilter& filter, CHostPolicy& policy, CHostScanService& scan)
        : m_filter(filter), m_policy(policy), m_scan(scan) {}
    HRESULT __stdcall QueryInterface(REFIID riid, void** ppv) override {
        return Answer(riid, qldk::qlcom::IID_IPluginSite, ppv);
    }
    HRESULT __stdcall Reserved3() override { return E_NOTIMPL; }
    HRESULT __stdcall Reserved4() override { return E_NOTIMPL; }
    HRESULT __stdcall Reserved5() override { return E_NOTIMPL; }
    HRESULT __stdcall GetService(REFGUID service, GUID iid, void** out) override;

private:
    CHostNetFilter& m_filter;
    CHostPolicy& m_policy;
    CHostScanService& m_scan;
};

// The whole file, shared for writing so a file the plug-in holds open can be read.
bool ReadFileBytes(const wchar_t* path, std::string& out);

// The captured file without its final "." line and with dot-stuffing undone,
// and back.
std::string UnstuffMail(const std::string& wire);
std::string StuffMail(const std::string& text);
// Replaces each named leaf part (in depth-first order) with a text/plain
// notice; false when the mail cannot be read back the same way.
bool ReplaceLeafParts(std::string& text, const std::map<size_t, std::string>& notices);
// A text/plain mail saying what was found, in place of a mail whose infected
// parts could not be taken out alone; keeps its addressing fields when asked.
std::string WholeMailNotice(const std::string& original, bool keepAddressing, const std::string& threats);

}  // namespace qlhost
