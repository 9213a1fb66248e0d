#include "tools/qlhost/HostServices.h"

#include <servprov.h>

#include <cstring>
#include <functional>
#include <utility>

#include "mime/MimeBody.h"

namespace qlhost {

using namespace qldk::qlcom;
using namespace qlScan;

std::atomic<long> g_nLiveObjects{0};

bool ReadFileBytes(const wchar_t* path, std::string& out) {
    qltools::UniqueHandle file = qltools::OwnHandle(CreateFileW(
        path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) return false;
    LARGE_INTEGER size;
    bool ok = GetFileSizeEx(file.get(), &size) && size.QuadPart < INT32_MAX;
    if (ok) {
        out.resize(static_cast<size_t>(size.QuadPart));
        DWORD read = 0;
        ok = out.empty() ||
             (ReadFile(file.get(), &out[0], static_cast<DWORD>(out.size()), &read, nullptr) && read == out.size());
    }
    return ok;
}

namespace {

const wchar_t* Safe(const wchar_t* s) { return s ? s : L""; }

std::wstring FileName(const std::wstring& path) {
    size_t slash = path.find_last_of(L"\\/");
    return slash == std::wstring::npos ? path : path.substr(slash + 1);
}

UINT CodePageOf(std::string charset) {
    for (auto& c : charset) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    static const struct { const char* name; UINT cp; } table[] = {
        {"utf-8", CP_UTF8},       {"us-ascii", 20127},     {"iso-8859-1", 28591},  {"iso-8859-2", 28592},
        {"iso-8859-15", 28605},   {"windows-1250", 1250},  {"windows-1251", 1251}, {"windows-1252", 1252},
        {"gb2312", 936},          {"gbk", 936},            {"gb18030", 54936},     {"big5", 950},
        {"shift_jis", 932},       {"euc-jp", 20932},       {"iso-2022-jp", 50220}, {"euc-kr", 51949},
        {"ks_c_5601-1987", 949},  {"koi8-r", 20866},       {"koi8-u", 21866},
    };
    for (const auto& e : table)
        if (charset == e.name) return e.cp;
    return 0;
}

// Bytes in a charset as UTF-16: the charset's code page; without one, UTF-8
// when the bytes are valid UTF-8, else Windows-1252.
std::wstring Decode(const std::string& bytes, const std::string& charset) {
    if (bytes.empty()) return L"";
    UINT cp = CodePageOf(charset);
    if (cp == 0)
        cp = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, bytes.data(), static_cast<int>(bytes.size()), nullptr, 0) > 0
                 ? CP_UTF8 : 1252;
    int n = MultiByteToWideChar(cp, 0, bytes.data(), static_cast<int>(bytes.size()), nullptr, 0);
    if (n <= 0) return FromUtf8(bytes);
    std::wstring out(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(cp, 0, bytes.data(), static_cast<int>(bytes.size()), &out[0], n);
    return out;
}

std::wstring FieldText(const CMimeHeader& header, const char* name) {
    const CMimeHeaderField* f = header.LookupField(name);
    if (!f) return L"";
    if (f->m_listSegments.empty()) return Decode(f->m_strValue, f->m_strCharset);
    std::wstring out;
    for (const MimeTextSegment& s : f->m_listSegments) out += Decode(s.strText, s.strCharset);
    return out;
}

bool WriteFileBytes(const wchar_t* path, const std::string& data) {
    qltools::UniqueHandle file = qltools::OwnHandle(
        CreateFileW(path, GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) return false;
    DWORD written = 0;
    return WriteFile(file.get(), data.data(), static_cast<DWORD>(data.size()), &written, nullptr) &&
           written == data.size();
}

// Leaf parts (no child parts), depth first, as both the scan and the removal number them.
void CollectLeaves(CMimeBody& body, std::vector<CMimeBody*>& out) {
    if (body.m_listParts.empty()) {
        out.push_back(&body);
        return;
    }
    for (CMimeBody* part : body.m_listParts) CollectLeaves(*part, out);
}

std::wstring PartName(CMimeBody& part, size_t index) {
    std::string name = part.GetDispositionFilename();
    if (name.empty()) name = part.GetContentName();
    if (!name.empty()) return Decode(name, "");
    return L"part " + std::to_wstring(index + 1);
}

// ---- the objects a scan context hands out ------------------------------------

class CThreatEntry : public CHostObject<IThreatEntry> {
public:
    CThreatEntry(uint32_t id, const std::string& name) : CHostObject(true), m_name(FromUtf8(name)) {
        std::memset(m_data, 0, sizeof(m_data));
        // a = the threat id, b = 1 (a virus), c = 0 (no further detail)
        std::memcpy(m_data + THREAT_ENTRY_A_OFFSET, &id, 4);
        uint32_t one = 1;
        std::memcpy(m_data + THREAT_ENTRY_B_OFFSET, &one, 4);
    }
    HRESULT __stdcall QueryInterface(REFIID riid, void** ppv) override { return Answer(riid, IID_IThreatEntry, ppv); }
    HRESULT __stdcall GetEntryData(const uint8_t** data) override {
        if (!data) return E_POINTER;
        *data = m_data;
        return S_OK;
    }
    // 0 the detection name, 1 the text the plug-in keeps, 2 the engine, 3 empty.
    HRESULT __stdcall GetEntryText(uint32_t index, wchar_t* buffer, uint32_t capacity) override {
        if (!buffer || capacity == 0 || index >= THREAT_ENTRY_TEXTS) return E_INVALIDARG;
        std::wstring text = index <= 1 ? m_name : index == 2 ? L"ClamAV (clamd)" : L"";
        wcsncpy(buffer, text.c_str(), capacity - 1);
        buffer[capacity - 1] = L'\0';
        return S_OK;
    }

private:
    uint8_t m_data[THREAT_ENTRY_SIZE];
    std::wstring m_name;
};

class CThreatDatabase : public CHostObject<IThreatDatabase> {
public:
    explicit CThreatDatabase(CHostScanService& service) : CHostObject(true), m_service(service) {}
    HRESULT __stdcall QueryInterface(REFIID riid, void** ppv) override { return Answer(riid, IID_IThreatDatabase, ppv); }
    HRESULT __stdcall GetThreatEntry(uint32_t threatId, IUnknown** entry, uint32_t) override {
        if (!entry) return E_POINTER;
        std::string name = m_service.ThreatName(threatId);
        if (name.empty()) return E_INVALIDARG;
        *entry = new CThreatEntry(threatId, name);
        return THREAT_ENTRY_FOUND;
    }

private:
    CHostScanService& m_service;
};

class CValueReader : public CHostObject<IScanValueReader> {
public:
    explicit CValueReader(CHostScanService& service) : CHostObject(true), m_service(service) {}
    HRESULT __stdcall QueryInterface(REFIID riid, void** ppv) override { return Answer(riid, IID_IUnknown, ppv); }
    HRESULT __stdcall GetValue(const wchar_t* name, VARIANT* out, uint32_t) override {
        if (!out) return E_POINTER;
        if (!name || wcscmp(name, L"db") != 0) return E_INVALIDARG;
        VariantInit(out);
        out->vt = VT_UNKNOWN;
        out->punkVal = new CThreatDatabase(m_service);
        return S_OK;
    }

private:
    CHostScanService& m_service;
};

}  // namespace

// One plug-in client of the scan service. The service holds the reference
// CreateScanContext made; ReleaseScanContext gives it back.
class CScanContext : public CHostObject<IScanContext>, public IScanOptions, public IServiceProvider {
public:
    explicit CScanContext(CHostScanService& service) : CHostObject(true), m_service(service) {}
    ~CScanContext() override = default;
    ULONG __stdcall AddRef() override { return CHostObject::AddRef(); }
    ULONG __stdcall Release() override { return CHostObject::Release(); }
    HRESULT __stdcall QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        if (IsEqualGUID(riid, IID_IScanOptions)) *ppv = static_cast<IScanOptions*>(this);
        else if (IsEqualGUID(riid, IID_IServiceProvider)) *ppv = static_cast<IServiceProvider*>(this);
        else return Answer(riid, IID_IUnknown, ppv);
        AddRef();
        return S_OK;
    }
    HRESULT __stdcall Advise(IScanResult* sink, uint32_t* cookie) override {
        if (!sink || !cookie) return E_INVALIDARG;
        std::lock_guard<std::mutex> lock(m_mutex);
        sink->AddRef();
        *cookie = ++m_dwNextCookie;
        m_sinks[*cookie].reset(sink);
        return S_OK;
    }
    HRESULT __stdcall Unadvise(uint32_t cookie) override {
        // The sink's reference goes outside the lock: its release may call back.
        qltools::ComRef<IScanResult> sink;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            auto it = m_sinks.find(cookie);
            if (it == m_sinks.end()) return E_INVALIDARG;
            sink = std::move(it->second);
            m_sinks.erase(it);
        }
        return S_OK;
    }
    HRESULT __stdcall SubmitCommand(uint32_t cookie, ScanCommand* command) override {
        qltools::ComRef<IScanResult> sink;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            auto it = m_sinks.find(cookie);
            if (it == m_sinks.end() || !command) return E_INVALIDARG;
            it->second->AddRef();
            sink.reset(it->second.get());
        }
        return m_service.Run(sink.get(), command);
    }
    HRESULT __stdcall SetOptionStrings(const wchar_t* first, const wchar_t* second) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_strOption1 = Safe(first);
        m_strOption2 = Safe(second);
        return S_OK;
    }
    HRESULT __stdcall QueryService(REFGUID service, REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        if (!IsEqualGUID(service, GUID_NULL) || !IsEqualGUID(riid, GUID_NULL)) return E_NOINTERFACE;
        *ppv = static_cast<IScanValueReader*>(new CValueReader(m_service));
        return S_OK;
    }

private:
    CHostScanService& m_service;
    std::mutex m_mutex;
    std::map<uint32_t, qltools::ComRef<IScanResult>> m_sinks;
    uint32_t m_dwNextCookie = 0;
    std::wstring m_strOption1, m_strOption2;
};

// ---- network filter ----------------------------------------------------------

HRESULT __stdcall CHostNetFilter::RegisterMailMonHelp(IMailMonHelp* help) {
    m_pHelp = help;
    return S_OK;
}

HRESULT __stdcall CHostNetFilter::SetListenPort(uint32_t port) {
    m_dwListenPort = port;
    m_fronts.SetPluginPort(static_cast<uint16_t>(port));
    return S_OK;
}

HRESULT __stdcall CHostNetFilter::QueryConnection(uint32_t srcPort, uint32_t* serverAddr, uint16_t* serverPort,
                                                  uint32_t* processId, wchar_t* path, uint32_t capacity) {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_connections.find(static_cast<uint16_t>(srcPort));
    if (it == m_connections.end()) return E_FAIL;  // not a connection of ours: the plug-in refuses it
    if (serverAddr) *serverAddr = it->second.dwServerAddr;
    if (serverPort) *serverPort = it->second.wServerPort;
    if (processId) *processId = it->second.dwProcessId;
    if (path && capacity) {
        wcsncpy(path, it->second.strProcessPath.c_str(), capacity - 1);
        path[capacity - 1] = L'\0';
    }
    return S_OK;
}

void CHostNetFilter::OnRelayOpen(const qlfronts::FrontConnection& conn) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_connections[conn.wSourcePort] = conn;
}

void CHostNetFilter::OnRelayClosed(const qlfronts::FrontConnection& conn) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_connections.erase(conn.wSourcePort);
}

void CHostNetFilter::OnRelayTls(const qlfronts::FrontConnection& conn) {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_connections.find(conn.wSourcePort);
    if (it == m_connections.end()) return;
    it->second.dwTlsStart = conn.dwTlsStart;
    it->second.wTlsVersion = conn.wTlsVersion;
}

namespace {

// "TLSv1.3" from the first byte, "STARTTLS TLSv1.3" after plain text, "" none.
std::string TlsLabel(const qlfronts::FrontConnection& c, uint32_t mailType) {
    if (c.dwTlsStart == qlfronts::TLS_START_NONE)
        return mailType == MAIL_TYPE_POP3_TLS || mailType == MAIL_TYPE_SMTP_TLS ? "TLS" : "";
    std::string version = c.wTlsVersion == MAIL_TLS_VERSION_1_3   ? "TLSv1.3"
                          : c.wTlsVersion == MAIL_TLS_VERSION_1_2 ? "TLSv1.2"
                                                                  : "TLS";
    return c.dwTlsStart == qlfronts::TLS_START_AFTER_PLAIN ? "STARTTLS " + version : version;
}

}  // namespace

void CHostNetFilter::DescribeMail(const std::wstring& path, MailFacts& facts) {
    // The plug-in names a captured file after its socket to the mail client,
    // which lives in this process: its peer is the relay whose source port
    // the fronts recorded.
    facts.strProtocol = "?";
    std::wstring name = FileName(path);
    unsigned long handle = wcstoul(name.c_str(), nullptr, 10);
    if (handle == 0) return;
    sockaddr_in peer = {};
    int len = sizeof(peer);
    if (getpeername(static_cast<SOCKET>(handle), reinterpret_cast<sockaddr*>(&peer), &len) != 0) return;
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_connections.find(peer.sin_port);
    if (it == m_connections.end()) return;
    auto type = m_portTypes.find(it->second.wServerPort);
    if (type != m_portTypes.end()) facts.strProtocol = IsPop3Type(type->second) ? "POP3" : "SMTP";
    facts.strTls = TlsLabel(it->second, type != m_portTypes.end() ? type->second : 0);
    facts.dwProcessId = it->second.dwProcessId;
    facts.strProcess = it->second.strProcessPath.empty()
                           ? (it->second.dwProcessId ? L"pid " + std::to_wstring(it->second.dwProcessId) : L"")
                           : FileName(it->second.strProcessPath);
}

HRESULT __stdcall CHostNetFilter::ReportFilterEvent(uint32_t mailType, const wchar_t* subject, const wchar_t* from,
                                                    const wchar_t* to, const wchar_t* body, const wchar_t* attachments,
                                                    uint32_t action, const ConnReportRecord* conn) {
    JsonLine j;
    j.Str("call", L"ReportFilterEvent").Num("mailType", mailType).Str("subject", subject).Str("from", from);
    j.Str("to", to).Str("body", body).Str("attachments", attachments).Num("action", action);
    if (conn) {
        JsonLine c;
        c.Num("dwServerPort", conn->dwServerPort).Str("pszLocalAddr", conn->pszLocalAddr);
        c.Str("pszServerAddr", conn->pszServerAddr).Str("pszProcessPath", conn->pszProcessPath);
        c.Num("dwProcessId", conn->dwProcessId).Num("dwSessionId", conn->dwSessionId);
        j.Raw("conn", c.Text());
    }
    CReportBook::Facts f;
    f.dwCode = action;
    f.dwMailType = mailType;
    f.strSubject = Safe(subject);
    f.strFrom = Safe(from);
    f.strTo = Safe(to);
    f.strAttachments = Safe(attachments);
    m_book.Record(CReportBook::FILTER_EVENT, j, f);
    return S_OK;
}

HRESULT __stdcall CHostNetFilter::ReportVirusRecord(const VirusReportRecord* r) {
    if (!r) return E_POINTER;
    auto text = [](const wchar_t* field) { return std::wstring(field, wcsnlen(field, 260)); };
    JsonLine j;
    j.Str("call", L"ReportVirusRecord").Num("dwKind", r->dwKind).Num("dwVirusCode", r->dwVirusCode);
    j.Num("dwFlags1", r->dwFlags1).Num("dwFlags2", r->dwFlags2).Str("szVirusName", text(r->szVirusName));
    j.Str("szProcessPath", text(r->szProcessPath)).Str("szAttachmentDigest", text(r->szAttachmentDigest));
    j.Str("szFrom", text(r->szFrom)).Str("szTo", text(r->szTo));
    j.Num("dwTreatC", r->dwTreatC).Num("dwTreatB", r->dwTreatB).Num("dwTreatA", r->dwTreatA);
    CReportBook::Facts f;
    f.dwThreat = r->dwVirusCode;
    f.strFrom = text(r->szFrom);
    f.strTo = text(r->szTo);
    m_book.Record(CReportBook::VIRUS_RECORD, j, f);
    return S_OK;
}

HRESULT __stdcall CHostNetFilter::ReportScanResult(uint32_t code, uint32_t sessionId, uint32_t virusCode,
                                                   const wchar_t* virusName, const wchar_t* subject,
                                                   const wchar_t* from, const wchar_t* to) {
    JsonLine j;
    j.Str("call", L"ReportScanResult").Num("code", code).Num("sessionId", sessionId).Num("virusCode", virusCode);
    j.Str("virusName", virusName).Str("subject", subject).Str("from", from).Str("to", to);
    CReportBook::Facts f;
    f.dwCode = code;
    f.dwThreat = virusCode;
    f.strSubject = Safe(subject);
    f.strFrom = Safe(from);
    f.strTo = Safe(to);
    m_book.Record(CReportBook::SCAN_RESULT, j, f);
    return S_OK;
}

// ---- policy service ----------------------------------------------------------

HRESULT __stdcall CHostPolicy::ReportKeywordSummary(IFwKeyWordRule*, const KeywordSummaryRecord* s) {
    if (!s) return E_POINTER;
    JsonLine j;
    j.Str("call", L"ReportKeywordSummary").Str("pszKeywords", s->pszKeywords).Str("pszFrom", s->pszFrom);
    j.Str("pszTo", s->pszTo).Str("pszBody", s->pszBody).Str("pszSubject", s->pszSubject).Str("pszCounts", s->pszCounts);
    j.Num("dwFlags", s->dwFlags).Num("dwIsPop3", s->dwIsPop3).Str("pszProcessPath", s->pszProcessPath);
    j.Num("dwProcessId", s->dwProcessId).Num("dwSessionId", s->dwSessionId);
    CReportBook::Facts f;
    f.dwCode = s->dwFlags;
    f.dwMailType = s->dwIsPop3 ? MAIL_TYPE_POP3 : MAIL_TYPE_SMTP;
    f.strSubject = Safe(s->pszSubject);
    f.strFrom = Safe(s->pszFrom);
    f.strTo = Safe(s->pszTo);
    m_book.Record(CReportBook::KEYWORD_SUMMARY, j, f);
    return S_OK;
}

HRESULT __stdcall CHostPolicy::ReportKeywordHit(IFwKeyWordRule*, const KeywordHitRecord* h) {
    if (!h) return E_POINTER;
    JsonLine j;
    j.Str("call", L"ReportKeywordHit").Str("pszKeyword", h->pszKeyword).Num("dwHit", h->dwHit);
    j.Str("pszProcessPath", h->pszProcessPath).Num("dwProcessId", h->dwProcessId).Num("dwSessionId", h->dwSessionId);
    CReportBook::Facts f;
    f.strKeyword = Safe(h->pszKeyword);
    m_book.Record(CReportBook::KEYWORD_HIT, j, f);
    return S_OK;
}

// ---- site --------------------------------------------------------------------

HRESULT __stdcall CHostSite::GetService(REFGUID service, GUID iid, void** out) {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (IsEqualGUID(service, SID_NetFilterService)) {
        if (IsEqualGUID(iid, IID_INetFilterService)) return m_filter.QueryInterface(iid, out);
        if (IsEqualGUID(iid, IID_IPolicyService)) return m_policy.QueryInterface(iid, out);
        return E_NOINTERFACE;
    }
    if (IsEqualGUID(service, SID_ScanService)) return m_scan.QueryInterface(iid, out);
    return E_NOINTERFACE;
}

// ---- scan service ------------------------------------------------------------

CHostScanService::CHostScanService(const HostConfig& config, CReportBook& book, CHostNetFilter& filter, Logger log)
    : m_book(book), m_filter(filter), m_log(log),
      m_clamd(config.strClamdHost, config.wClamdPort, config.dwClamdTimeoutMs, config.dwClamdRetrySeconds, log) {}

// The contexts' references go first, while everything they may reach is whole.
CHostScanService::~CHostScanService() { m_contexts.clear(); }

IScanContext* __stdcall CHostScanService::CreateScanContext(const wchar_t* clientName, const ScanClientRecord*, uint32_t) {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::wstring name = Safe(clientName);
    auto it = m_contexts.find(name);
    if (it != m_contexts.end()) return it->second.get();
    auto* context = new CScanContext(*this);
    m_contexts[name].reset(context);
    return context;
}

HRESULT __stdcall CHostScanService::ReleaseScanContext(const wchar_t* clientName) {
    // The reference goes outside the lock.
    qltools::ComRef<CScanContext> context;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_contexts.find(Safe(clientName));
        if (it == m_contexts.end()) return E_INVALIDARG;
        context = std::move(it->second);
        m_contexts.erase(it);
    }
    return S_OK;
}

size_t CHostScanService::OpenContexts() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_contexts.size();
}

uint32_t CHostScanService::ThreatId(const std::string& name) {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (size_t i = 0; i < m_threats.size(); ++i)
        if (m_threats[i] == name) return static_cast<uint32_t>(i + 1);
    m_threats.push_back(name);
    uint32_t id = static_cast<uint32_t>(m_threats.size());
    m_book.NameThreat(id, name);
    return id;
}

std::string CHostScanService::ThreatName(uint32_t id) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return id >= 1 && id <= m_threats.size() ? m_threats[id - 1] : std::string();
}

HRESULT CHostScanService::Run(IScanResult* sink, ScanCommand* command) {
    switch (command->dwCommand) {
    case SCAN_CMD_SCAN: return Scan(sink, command->pszPath);
    case SCAN_CMD_TREAT_REMOVE: return Treat(sink, command->dwTreatContext);
    case SCAN_CMD_TREAT_NONE: {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_pending.erase(command->dwTreatContext);
        return S_OK;
    }
    default: return E_INVALIDARG;
    }
}

HRESULT CHostScanService::Scan(IScanResult* sink, const wchar_t* pszPath) {
    std::wstring path = Safe(pszPath);
    MailFacts facts;
    facts.strPath = path;
    m_filter.DescribeMail(path, facts);
    std::string wire;
    if (!ReadFileBytes(path.c_str(), wire)) {
        m_book.BeginMail(facts);
        m_book.NoteUnscanned("the mail file cannot be read");
        m_book.EndScan();
        m_log("cannot read " + ToUtf8(path) + " to scan it");
        return E_FAIL;
    }
    std::string text = UnstuffMail(wire);
    wire.clear();
    CMimeMessage message;
    message.Parse(text.data(), static_cast<int32_t>(text.size()));
    facts.strSubject = FieldText(message, "Subject");
    m_book.BeginMail(facts);

    // Unreachable as the plug-in knows it: the command fails without a callback.
    if (!m_clamd.Available()) {
        m_book.NoteUnscanned("clamd at " + m_clamd.Address() + " unreachable");
        m_book.EndScan();
        return E_FAIL;
    }
    std::vector<CMimeBody*> leaves;
    CollectLeaves(message, leaves);
    Pending pending;
    pending.strPath = path;
    bool anyContent = false;
    for (CMimeBody* leaf : leaves) anyContent = anyContent || (leaf->m_pContent && leaf->m_nContentSize > 0);
    for (size_t i = 0; i < leaves.size(); ++i) {
        CMimeBody* leaf = leaves[i];
        // A mail that gives no content when parsed is scanned whole: nothing passes unseen.
        const char* data = anyContent ? reinterpret_cast<const char*>(leaf->m_pContent) : text.data();
        size_t size = anyContent ? static_cast<size_t>(leaf->m_nContentSize) : text.size();
        if (!data || size == 0 || (!anyContent && i > 0)) continue;
        std::string detail;
        CClamd::Result r = m_clamd.Scan(data, size, detail);
        if (r == CClamd::UNREACHABLE) {
            m_book.NoteUnscanned("clamd at " + m_clamd.Address() + " unreachable");
            m_book.EndScan();
            return E_FAIL;
        }
        if (r == CClamd::FAILED) {
            m_log("part " + ToUtf8(PartName(*leaf, i)) + " of " + ToUtf8(FileName(path)) + " not scanned: " + detail);
            m_book.NoteUnscanned(ToUtf8(PartName(*leaf, i)) + ": " + detail);
        }
        if (r == CClamd::FOUND)
            pending.detections.push_back({anyContent ? i : kWholeMail, anyContent ? PartName(*leaf, i) : L"message",
                                          detail, ThreatId(detail)});
    }
    if (!pending.detections.empty()) {
        uint32_t context;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            context = ++m_dwNextContext;
            m_pending[context] = pending;
        }
        // The treatment context first, then one detection per infected part,
        // named "<mail path>><part name>" as the plug-in takes names apart.
        ScanEventRecord event = {};
        event.dwKind = SCAN_EVENT_TREAT_CONTEXT;
        event.dwCode = context;
        event.pszObject = path.c_str();
        sink->OnScanEvent(&event);
        for (const Detection& d : pending.detections) {
            std::wstring object = path + L">" + d.strPart;
            ScanEventRecord found = {};
            found.dwKind = SCAN_EVENT_VIRUS_FOUND;
            found.dwCode = d.dwThreat;
            found.pszObject = object.c_str();
            sink->OnScanEvent(&found);
            m_book.NoteDetection(d.strPart, d.strThreat);
        }
    }
    m_book.EndScan();
    return S_OK;
}

HRESULT CHostScanService::Treat(IScanResult* sink, uint32_t contextId) {
    Pending pending;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_pending.find(contextId);
        if (it == m_pending.end()) return E_INVALIDARG;
        pending = it->second;
        m_pending.erase(it);
    }
    // Removed, or why not: this host's failure outcomes.
    const uint32_t kUnreadable = 2, kUnwritable = 4;
    uint32_t outcome = SCAN_TREAT_REMOVED;
    std::string wire;
    if (!ReadFileBytes(pending.strPath.c_str(), wire)) {
        outcome = kUnreadable;
    } else {
        std::string text = UnstuffMail(wire);
        std::map<size_t, std::string> notices;
        std::string threats;
        bool whole = false;
        for (const Detection& d : pending.detections) {
            notices[d.nLeaf] = "The attachment \"" + ToUtf8(d.strPart) + "\" was removed from this mail: ClamAV found " +
                               d.strThreat + " in it.\r\n";
            threats += (threats.empty() ? "" : ", ") + d.strThreat;
            whole = whole || d.nLeaf == kWholeMail;
        }
        // What is written back is scanned again: a part the replacement could
        // not reach takes the whole mail with it, rather than pass as removed.
        std::string original = text;
        if (whole || !ReplaceLeafParts(text, notices) || StillInfected(text)) {
            m_log("the infected parts of " + ToUtf8(FileName(pending.strPath)) +
                  " could not be taken out alone: the whole mail gives way to a notice");
            text = WholeMailNotice(original, !whole, threats);
        }
        if (!WriteFileBytes(pending.strPath.c_str(), StuffMail(text))) outcome = kUnwritable;
    }
    if (outcome == SCAN_TREAT_REMOVED)
        for (const Detection& d : pending.detections) m_book.NoteRemoved(d.strPart);
    else
        m_log("removal from " + ToUtf8(FileName(pending.strPath)) + " failed (outcome " + std::to_string(outcome) + ")");
    TreatResultRecord result = {};
    result.dwThreatId = pending.detections.front().dwThreat;
    result.dwOutcome = outcome;
    sink->TreatResult(&result);
    return S_OK;
}

// ---- the mail file -----------------------------------------------------------

std::string UnstuffMail(const std::string& wire) {
    std::string body = wire;
    if (body.size() >= 5 && body.compare(body.size() - 5, 5, "\r\n.\r\n") == 0) body.resize(body.size() - 3);
    else if (body == ".\r\n") body.clear();
    std::string out;
    out.reserve(body.size());
    bool lineStart = true;
    for (size_t i = 0; i < body.size(); ++i) {
        if (lineStart && body[i] == '.' && i + 1 < body.size() && body[i + 1] == '.') continue;
        out += body[i];
        lineStart = body[i] == '\n';
    }
    return out;
}

std::string StuffMail(const std::string& text) {
    std::string out;
    out.reserve(text.size() + 16);
    bool lineStart = true;
    for (char c : text) {
        if (lineStart && c == '.') out += '.';
        out += c;
        lineStart = c == '\n';
    }
    if (out.size() < 2 || out.compare(out.size() - 2, 2, "\r\n") != 0) out += "\r\n";
    return out + ".\r\n";
}

bool ReplaceLeafParts(std::string& text, const std::map<size_t, std::string>& notices) {
    CMimeMessage message;
    if (message.Parse(text.data(), static_cast<int32_t>(text.size())) <= 0) return false;
    std::vector<CMimeBody*> leaves;
    CollectLeaves(message, leaves);
    for (const auto& n : notices) {
        if (n.first >= leaves.size()) return false;
        CMimeBody* leaf = leaves[n.first];
        // The part keeps its other fields; what described the old content goes.
        auto& fields = leaf->m_listFields;
        for (auto it = fields.begin(); it != fields.end();) {
            if (_strnicmp(it->m_strName.c_str(), "Content-", 8) == 0) it = fields.erase(it);
            else ++it;
        }
        bool ascii = true;
        for (unsigned char c : n.second) ascii = ascii && c < 0x80;
        leaf->PutFieldValue("Content-Type", "text/plain; charset=utf-8");
        leaf->PutFieldValue("Content-Transfer-Encoding", ascii ? "7bit" : "8bit");
        if (leaf->SetContentText(n.second.c_str()) < 0) return false;
    }
    int32_t bound = message.SerializedLength();
    if (bound <= 0) return false;
    std::string out(static_cast<size_t>(bound), '\0');
    int32_t written = message.Serialize(&out[0], bound);
    if (written <= 0) return false;
    out.resize(static_cast<size_t>(written));
    text.swap(out);
    return true;
}

bool CHostScanService::StillInfected(const std::string& text) {
    CMimeMessage message;
    message.Parse(text.data(), static_cast<int32_t>(text.size()));
    std::vector<CMimeBody*> leaves;
    CollectLeaves(message, leaves);
    for (CMimeBody* leaf : leaves) {
        if (!leaf->m_pContent || leaf->m_nContentSize <= 0) continue;
        std::string detail;
        // A clamd gone meanwhile cannot say: the replacement stands.
        if (m_clamd.Scan(reinterpret_cast<const char*>(leaf->m_pContent), static_cast<size_t>(leaf->m_nContentSize),
                         detail) == CClamd::FOUND)
            return true;
    }
    return false;
}

std::string WholeMailNotice(const std::string& original, bool keepAddressing, const std::string& threats) {
    CMimeMessage notice;
    if (keepAddressing) {
        CMimeMessage parsed;
        parsed.Parse(original.data(), static_cast<int32_t>(original.size()));
        for (const char* name : {"From", "To", "Cc", "Date", "Subject", "Message-ID"})
            if (const CMimeHeaderField* f = parsed.LookupField(name)) notice.PutField(*f);
    }
    notice.PutFieldValue("MIME-Version", "1.0");
    notice.PutFieldValue("Content-Type", "text/plain; charset=utf-8");
    notice.PutFieldValue("Content-Transfer-Encoding", "7bit");
    std::string body = "This mail was removed: ClamAV found " + threats + " in it.\r\n";
    for (char& c : body)
        if (static_cast<unsigned char>(c) >= 0x80) c = '?';
    notice.SetContentText(body.c_str());
    int32_t bound = notice.SerializedLength();
    std::string out(static_cast<size_t>(bound > 0 ? bound : 0), '\0');
    int32_t written = bound > 0 ? notice.Serialize(&out[0], bound) : 0;
    out.resize(written > 0 ? static_cast<size_t>(written) : 0);
    if (out.empty()) out = "Content-Type: text/plain\r\n\r\n" + body;
    return out;
}

}  // namespace qlhost
