// A substitute host for tests: the site, the network-filter service and the
// policy service, written from what the plug-in expects of them. Every call
// is recorded (name and arguments, in order) for assertions; a lookup can be
// told to fail.
#pragma once

#include <winsock2.h>
#include <windows.h>

#include <qlmailmon/qlmailmon.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace fakehost {

class FakeScanService;

// Thread-safe list of "Name(args)" lines.
class CallLog {
public:
    void Add(const std::string& line);
    std::vector<std::string> Lines() const;
    int Count(const std::string& prefix) const;
    void Clear();
private:
    mutable std::mutex m_mutex;
    std::vector<std::string> m_lines;
};

// IUnknown with a plain count; the test owns the object and checks the count.
template <class I>
class FakeUnknown : public I {
public:
    ULONG __stdcall AddRef() override { return static_cast<ULONG>(InterlockedIncrement(&m_nRef)); }
    ULONG __stdcall Release() override { return static_cast<ULONG>(InterlockedDecrement(&m_nRef)); }
    LONG RefCount() const { return m_nRef; }
protected:
    bool AnswerQI(REFIID riid, REFIID own, void** ppv) {
        if (IsEqualGUID(riid, IID_IUnknown) || IsEqualGUID(riid, own)) {
            *ppv = static_cast<I*>(this);
            AddRef();
            return true;
        }
        return false;
    }
    volatile LONG m_nRef = 1;
};

struct ConnectionRecord {
    uint32_t dwServerAddr = 0;  // host order
    uint16_t wServerPort = 0;   // host order
    uint32_t dwProcessId = 0;
    std::wstring strProcessPath;
};

// ReportScanResult's arguments as they came.
struct ScanResultCall {
    uint32_t dwCode, dwSessionId, dwVirusCode;
    bool bNullName;
    std::wstring strVirusName, strSubject, strFrom, strTo;
};

// The network filter's report of TLS failures: each call is logged as
// "ReportTlsFailure(<port type>,<side>,<reason code>,<name>,<server port>,<reason>)".
class FakeTlsReport : public FakeUnknown<qldk::qlcom::IMailTlsReport> {
public:
    explicit FakeTlsReport(CallLog& log) : m_log(log) {}
    HRESULT __stdcall QueryInterface(REFIID riid, void** ppv) override;
    HRESULT __stdcall ReportTlsFailure(const qldk::qlcom::TlsFailureRecord* record) override;
private:
    CallLog& m_log;
};

class FakeNetFilter : public FakeUnknown<qldk::qlcom::INetFilterService> {
public:
    explicit FakeNetFilter(CallLog& log) : m_log(log) {}
    HRESULT __stdcall QueryInterface(REFIID riid, void** ppv) override;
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

    // What QueryConnection answers for a client source port (network order, as accepted).
    void MapConnection(uint16_t srcPortNetworkOrder, const ConnectionRecord& record);
    void UnmapConnection(uint16_t srcPortNetworkOrder);
    // Queries for a port nobody mapped, and maps of a port still mapped: a
    // relay that got no answer, or a source port two relays held at once.
    long QueryMisses() const { std::lock_guard<std::mutex> lock(m_mutex); return m_nQueryMisses; }
    long MapOverwrites() const { std::lock_guard<std::mutex> lock(m_mutex); return m_nMapOverwrites; }

    qldk::qlcom::IMailMonHelp* Help() const { return m_pHelp; }
    uint32_t ListenPort() const { return m_dwListenPort; }
    // Copies of every virus record and scan result reported, in order.
    std::vector<qldk::qlcom::VirusReportRecord> VirusRecords() const;
    std::vector<ScanResultCall> ScanResults() const;

private:
    CallLog& m_log;
    mutable std::mutex m_mutex;
    std::vector<qldk::qlcom::VirusReportRecord> m_vecVirusRecords;
    std::vector<ScanResultCall> m_vecScanResults;
    std::map<uint16_t, ConnectionRecord> m_connections;
    long m_nQueryMisses = 0;
    long m_nMapOverwrites = 0;
    qldk::qlcom::IMailMonHelp* volatile m_pHelp = nullptr;
    volatile uint32_t m_dwListenPort = 0;

public:
    FakeTlsReport tlsReport{m_log};
};

class FakePolicy : public FakeUnknown<qldk::qlcom::IPolicyService> {
public:
    explicit FakePolicy(CallLog& log) : m_log(log) {}
    HRESULT __stdcall QueryInterface(REFIID riid, void** ppv) override;
    uint32_t __stdcall GetPolicyState() override;
    HRESULT __stdcall RegisterKeywordRule(qldk::qlcom::IFwKeyWordRule* rule) override;
    HRESULT __stdcall ReportKeywordSummary(qldk::qlcom::IFwKeyWordRule* rule,
                                           const qldk::qlcom::KeywordSummaryRecord* summary) override;
    HRESULT __stdcall ReportKeywordHit(qldk::qlcom::IFwKeyWordRule* rule,
                                       const qldk::qlcom::KeywordHitRecord* hit) override;
    qldk::qlcom::IFwKeyWordRule* Rule() const { return m_pRule; }
    uint32_t m_dwPolicyState = 1;
private:
    CallLog& m_log;
    qldk::qlcom::IFwKeyWordRule* volatile m_pRule = nullptr;
};

class FakeSite : public FakeUnknown<qldk::qlcom::IPluginSite> {
public:
    FakeSite();
    ~FakeSite();
    HRESULT __stdcall QueryInterface(REFIID riid, void** ppv) override;
    HRESULT __stdcall Reserved3() override { return E_NOTIMPL; }
    HRESULT __stdcall Reserved4() override { return E_NOTIMPL; }
    HRESULT __stdcall Reserved5() override { return E_NOTIMPL; }
    HRESULT __stdcall GetService(REFGUID service, GUID iid, void** out) override;

    CallLog log;
    FakeNetFilter netFilter{log};
    FakePolicy policy{log};
    // Failure to answer a lookup with, per interface; S_OK answers.
    HRESULT hrNetFilterLookup = S_OK;
    bool offerPolicy = true;
    // The substitute scan service (tests/support/FakeScanService.h), offered
    // under its own service id unless told to be absent; it records into log.
    FakeScanService& scan() { return *m_pScan; }
    // Another scan service to offer in its place, when set.
    IUnknown* pScanService = nullptr;

private:
    std::unique_ptr<FakeScanService> m_pScan;
};

std::string Narrow(const wchar_t* text);

}  // namespace fakehost
