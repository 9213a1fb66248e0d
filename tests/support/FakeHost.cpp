#include "tests/support/FakeHost.h"

#include "tests/support/FakeScanService.h"

#include <cstdio>
#include <cwchar>

using namespace qldk::qlcom;

namespace fakehost {

std::string Narrow(const wchar_t* text) {
    if (!text) return "(null)";
    int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    std::string out(n > 0 ? n - 1 : 0, '\0');
    if (n > 1) WideCharToMultiByte(CP_UTF8, 0, text, -1, &out[0], n, nullptr, nullptr);
    return out;
}

static std::string Ptr(const void* p) {
    char buf[32];
    snprintf(buf, sizeof(buf), "%s", p ? "ptr" : "null");
    return buf;
}

void CallLog::Add(const std::string& line) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_lines.push_back(line);
}

std::vector<std::string> CallLog::Lines() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_lines;
}

int CallLog::Count(const std::string& prefix) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    int n = 0;
    for (const auto& l : m_lines)
        if (l.compare(0, prefix.size(), prefix) == 0) ++n;
    return n;
}

void CallLog::Clear() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_lines.clear();
}

HRESULT __stdcall FakeNetFilter::QueryInterface(REFIID riid, void** ppv) {
    if (IsEqualGUID(riid, IID_IMailTlsReport)) return tlsReport.QueryInterface(riid, ppv);
    return AnswerQI(riid, IID_INetFilterService, ppv) ? S_OK : E_NOINTERFACE;
}

HRESULT __stdcall FakeTlsReport::QueryInterface(REFIID riid, void** ppv) {
    return AnswerQI(riid, IID_IMailTlsReport, ppv) ? S_OK : E_NOINTERFACE;
}

HRESULT __stdcall FakeTlsReport::ReportTlsFailure(const TlsFailureRecord* r) {
    if (!r || r->dwSize < sizeof(TlsFailureRecord)) {
        m_log.Add("ReportTlsFailure(bad record)");
        return S_OK;
    }
    m_log.Add("ReportTlsFailure(" + std::to_string(r->dwMailType) + "," + std::to_string(r->dwSide) + "," +
              std::to_string(r->dwReason) + "," + Narrow(r->pszServerName) + "," +
              std::to_string(r->pConn ? r->pConn->dwServerPort : 0) + "," + Narrow(r->pszReason) + ")");
    return S_OK;
}

HRESULT __stdcall FakeNetFilter::RegisterMailMonHelp(IMailMonHelp* help) {
    m_log.Add("RegisterMailMonHelp(" + Ptr(help) + ")");
    m_pHelp = help;
    return S_OK;
}

HRESULT __stdcall FakeNetFilter::SetListenPort(uint32_t port) {
    m_log.Add("SetListenPort(" + std::to_string(port) + ")");
    m_dwListenPort = port;
    return S_OK;
}

HRESULT __stdcall FakeNetFilter::QueryConnection(uint32_t srcPort, uint32_t* serverAddr, uint16_t* serverPort,
                                                 uint32_t* processId, wchar_t* path, uint32_t capacity) {
    m_log.Add("QueryConnection(" + std::to_string(ntohs(static_cast<u_short>(srcPort))) + "," +
              std::to_string(capacity) + ")");
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_connections.find(static_cast<uint16_t>(srcPort));
    if (it == m_connections.end()) {
        ++m_nQueryMisses;
        return E_FAIL;
    }
    *serverAddr = it->second.dwServerAddr;
    *serverPort = it->second.wServerPort;
    *processId = it->second.dwProcessId;
    if (path && capacity) {
        wcsncpy(path, it->second.strProcessPath.c_str(), capacity - 1);
        path[capacity - 1] = L'\0';
    }
    return S_OK;
}

void FakeNetFilter::MapConnection(uint16_t srcPortNetworkOrder, const ConnectionRecord& record) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_connections.insert_or_assign(srcPortNetworkOrder, record).second) ++m_nMapOverwrites;
}

void FakeNetFilter::UnmapConnection(uint16_t srcPortNetworkOrder) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_connections.erase(srcPortNetworkOrder);
}

HRESULT __stdcall FakeNetFilter::ReportFilterEvent(uint32_t mailType, const wchar_t* subject, const wchar_t* from,
                                                   const wchar_t* to, const wchar_t*, const wchar_t*, uint32_t action,
                                                   const ConnReportRecord*) {
    m_log.Add("ReportFilterEvent(" + std::to_string(mailType) + "," + Narrow(subject) + "," + Narrow(from) + "," +
              Narrow(to) + "," + std::to_string(action) + ")");
    return S_OK;
}

HRESULT __stdcall FakeNetFilter::ReportVirusRecord(const VirusReportRecord* record) {
    m_log.Add("ReportVirusRecord(" + std::to_string(record ? record->dwVirusCode : 0) + ")");
    if (record) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_vecVirusRecords.push_back(*record);
    }
    return S_OK;
}

HRESULT __stdcall FakeNetFilter::ReportScanResult(uint32_t code, uint32_t sessionId, uint32_t virusCode,
                                                  const wchar_t* virusName, const wchar_t* subject, const wchar_t* from,
                                                  const wchar_t* to) {
    m_log.Add("ReportScanResult(" + std::to_string(code) + "," + std::to_string(virusCode) + "," +
              Narrow(virusName) + ")");
    std::lock_guard<std::mutex> lock(m_mutex);
    m_vecScanResults.push_back({code, sessionId, virusCode, virusName == nullptr, virusName ? virusName : L"",
                                subject ? subject : L"", from ? from : L"", to ? to : L""});
    return S_OK;
}

std::vector<VirusReportRecord> FakeNetFilter::VirusRecords() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_vecVirusRecords;
}

std::vector<ScanResultCall> FakeNetFilter::ScanResults() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_vecScanResults;
}

HRESULT __stdcall FakePolicy::QueryInterface(REFIID riid, void** ppv) {
    return AnswerQI(riid, IID_IPolicyService, ppv) ? S_OK : E_NOINTERFACE;
}

uint32_t __stdcall FakePolicy::GetPolicyState() { return m_dwPolicyState; }

HRESULT __stdcall FakePolicy::RegisterKeywordRule(IFwKeyWordRule* rule) {
    m_log.Add("RegisterKeywordRule(" + Ptr(rule) + ")");
    m_pRule = rule;
    return S_OK;
}

HRESULT __stdcall FakePolicy::ReportKeywordSummary(IFwKeyWordRule*, const KeywordSummaryRecord* summary) {
    // keywords|counts|flags|pop3
    m_log.Add("ReportKeywordSummary(" + Narrow(summary ? summary->pszKeywords : nullptr) + "|" +
              Narrow(summary ? summary->pszCounts : nullptr) + "|" + std::to_string(summary ? summary->dwFlags : 0) +
              "|" + std::to_string(summary ? summary->dwIsPop3 : 0) + ")");
    return S_OK;
}

HRESULT __stdcall FakePolicy::ReportKeywordHit(IFwKeyWordRule*, const KeywordHitRecord* hit) {
    m_log.Add("ReportKeywordHit(" + Narrow(hit ? hit->pszKeyword : nullptr) + ")");
    return S_OK;
}

FakeSite::FakeSite() : m_pScan(new FakeScanService(log)) {}

FakeSite::~FakeSite() = default;

HRESULT __stdcall FakeSite::QueryInterface(REFIID riid, void** ppv) {
    return AnswerQI(riid, IID_IPluginSite, ppv) ? S_OK : E_NOINTERFACE;
}

HRESULT __stdcall FakeSite::GetService(REFGUID service, GUID iid, void** out) {
    *out = nullptr;
    if (IsEqualGUID(service, SID_NetFilterService) && IsEqualGUID(iid, IID_INetFilterService)) {
        log.Add("GetService(netfilter)");
        if (FAILED(hrNetFilterLookup)) return hrNetFilterLookup;
        return netFilter.QueryInterface(iid, out);
    }
    if (IsEqualGUID(service, SID_NetFilterService) && IsEqualGUID(iid, IID_IPolicyService)) {
        log.Add("GetService(policy)");
        if (!offerPolicy) return E_NOINTERFACE;
        return policy.QueryInterface(iid, out);
    }
    if (IsEqualGUID(service, qlScan::SID_ScanService)) {
        log.Add("GetService(scan)");
        if (pScanService) return pScanService->QueryInterface(iid, out);
        if (m_pScan->m_bAbsent) return E_NOINTERFACE;
        return m_pScan->QueryInterface(iid, out);
    }
    log.Add("GetService(unknown)");
    return E_NOINTERFACE;
}

}  // namespace fakehost
