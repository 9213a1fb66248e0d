#include "tests/support/FakeScanService.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>

#include "mime/MimeBody.h"
#include "tests/support/ForeignFrames.h"

using namespace qlScan;

namespace fakehost {

const char EICAR_TEST_STRING[] = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";
const GUID IID_IServiceProviderGuid = {0x6D5140C1, 0x7436, 0x11CE, {0x80, 0x34, 0x00, 0xAA, 0x00, 0x60, 0x09, 0xFA}};

std::string Hex(uint32_t value) {
    char buf[16];
    snprintf(buf, sizeof(buf), "0x%08X", static_cast<unsigned>(value));
    return buf;
}

namespace {

const char kMailEnd[] = "\r\n.\r\n";

std::wstring Widen(const std::string& bytes) {
    if (bytes.empty()) return L"";
    // Names are mostly UTF-8 or ASCII; anything else is read in the ANSI code page.
    UINT cp = CP_UTF8;
    int n = MultiByteToWideChar(cp, MB_ERR_INVALID_CHARS, bytes.data(), static_cast<int>(bytes.size()), nullptr, 0);
    if (n <= 0) {
        cp = CP_ACP;
        n = MultiByteToWideChar(cp, 0, bytes.data(), static_cast<int>(bytes.size()), nullptr, 0);
    }
    std::wstring out(n > 0 ? n : 0, L'\0');
    if (n > 0) MultiByteToWideChar(cp, 0, bytes.data(), static_cast<int>(bytes.size()), &out[0], n);
    return out;
}

bool ReadWhole(const std::wstring& path, std::string& out) {
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    LARGE_INTEGER size;
    bool ok = GetFileSizeEx(h, &size) && size.QuadPart < 0x7FFFFFFF;
    if (ok) {
        out.assign(static_cast<size_t>(size.QuadPart), '\0');
        DWORD read = 0;
        ok = out.empty() || (ReadFile(h, &out[0], static_cast<DWORD>(out.size()), &read, nullptr) && read == out.size());
    }
    CloseHandle(h);
    return ok;
}

// A captured mail file ends with the protocol's end-of-data line; the MIME
// text is what comes before its ".\r\n".
bool SplitMailEnd(std::string& bytes) {
    const size_t n = sizeof(kMailEnd) - 1;
    if (bytes.size() >= n && bytes.compare(bytes.size() - n, n, kMailEnd) == 0) {
        bytes.resize(bytes.size() - 3);
        return true;
    }
    return false;
}

bool IsInfected(const CMimeBody& part) {
    if (!part.m_pContent || part.m_nContentSize <= 0) return false;
    const char* begin = reinterpret_cast<const char*>(part.m_pContent);
    const char* end = begin + part.m_nContentSize;
    const size_t len = sizeof(EICAR_TEST_STRING) - 1;
    return std::search(begin, end, EICAR_TEST_STRING, EICAR_TEST_STRING + len) != end;
}

std::string PartName(const CMimeBody& part) {
    std::string name = part.GetDispositionFilename();
    if (name.empty()) name = part.GetContentName();
    return name;
}

// Calls fn(leaf) for every leaf part, in message order.
void ForEachLeaf(CMimeBody& entity, const std::function<void(CMimeBody&)>& fn) {
    if (entity.m_listParts.empty()) {
        fn(entity);
        return;
    }
    for (CMimeBody* child : entity.m_listParts) ForEachLeaf(*child, fn);
}

// Takes every infected leaf out of the tree; an infected message without
// parts loses its content instead.
int RemoveInfected(CMimeBody& entity) {
    if (entity.m_listParts.empty()) {
        if (!IsInfected(entity)) return 0;
        entity.SetContentText("");
        return 1;
    }
    int removed = 0;
    for (auto it = entity.m_listParts.begin(); it != entity.m_listParts.end();) {
        CMimeBody* child = *it;
        if (child->m_listParts.empty() && IsInfected(*child)) {
            delete child;
            it = entity.m_listParts.erase(it);
            entity.RewindParts();
            ++removed;
        } else {
            removed += RemoveInfected(*child);
            ++it;
        }
    }
    return removed;
}

}  // namespace

// ---------------------------------------------------------------- entries

FakeThreatEntry::FakeThreatEntry(FakeScanService& owner, const ThreatEntrySpec& spec) : m_owner(owner), m_spec(spec) {
    memcpy(m_data + THREAT_ENTRY_A_OFFSET, &spec.a, 4);
    memcpy(m_data + THREAT_ENTRY_B_OFFSET, &spec.b, 4);
    memcpy(m_data + THREAT_ENTRY_C_OFFSET, &spec.c, 4);
}

HRESULT __stdcall FakeThreatEntry::QueryInterface(REFIID riid, void** ppv) {
    *ppv = nullptr;
    if (IsEqualGUID(riid, IID_IThreatEntry) && !m_owner.m_bEntryAnswersInterface) return E_NOINTERFACE;
    return AnswerQI(riid, IID_IThreatEntry, ppv) ? S_OK : E_NOINTERFACE;
}

HRESULT __stdcall FakeThreatEntry::GetEntryData(const uint8_t** data) {
    m_owner.m_log.Add("GetEntryData()");
    *data = m_data;
    return S_OK;
}

HRESULT __stdcall FakeThreatEntry::GetEntryText(uint32_t index, wchar_t* buffer, uint32_t capacity) {
    m_owner.m_log.Add("GetEntryText(" + std::to_string(index) + "," + std::to_string(capacity) + ")");
    if (index >= THREAT_ENTRY_TEXTS || !buffer || !capacity) return E_INVALIDARG;
    wcsncpy(buffer, m_spec.texts[index].c_str(), capacity - 1);
    buffer[capacity - 1] = L'\0';
    return S_OK;
}

HRESULT __stdcall FakeThreatDatabase::QueryInterface(REFIID riid, void** ppv) {
    *ppv = nullptr;
    if (IsEqualGUID(riid, IID_IThreatDatabase) && !m_owner.m_bDbAnswersInterface) return E_NOINTERFACE;
    return AnswerQI(riid, IID_IThreatDatabase, ppv) ? S_OK : E_NOINTERFACE;
}

HRESULT __stdcall FakeThreatDatabase::GetThreatEntry(uint32_t threatId, IUnknown** entry, uint32_t size) {
    m_owner.m_log.Add("GetThreatEntry(" + Hex(threatId) + "," + std::to_string(size) + ")");
    *entry = nullptr;
    auto it = m_owner.m_mapEntries.find(threatId);
    if (it == m_owner.m_mapEntries.end()) return S_FALSE;  // not found: anything but THREAT_ENTRY_FOUND
    // The caller releases the entry; the last Release destroys it.
    struct OwnedEntry final : FakeThreatEntry {
        using FakeThreatEntry::FakeThreatEntry;
        ULONG __stdcall Release() override {
            ULONG n = FakeThreatEntry::Release();
            if (n == 0) delete this;
            return n;
        }
    };
    *entry = new OwnedEntry(m_owner, it->second);
    return THREAT_ENTRY_FOUND;
}

// ---------------------------------------------------------------- provider chain

HRESULT __stdcall FakeValueReader::QueryInterface(REFIID riid, void** ppv) {
    *ppv = nullptr;
    // The reader has no published identity of its own: it answers IUnknown only.
    return AnswerQI(riid, IID_IUnknown, ppv) ? S_OK : E_NOINTERFACE;
}

HRESULT __stdcall FakeValueReader::GetValue(const wchar_t* name, VARIANT* out, uint32_t flags) {
    m_owner.m_log.Add("GetValue(" + Narrow(name) + "," + std::to_string(flags) + ")");
    if (!out) return E_POINTER;
    memset(out, 0, sizeof(*out));
    if (!name || wcscmp(name, L"db") != 0) return DISP_E_UNKNOWNNAME;
    out->vt = m_owner.m_vtDb;
    if (m_owner.m_vtDb == VT_UNKNOWN) {
        m_owner.m_database.AddRef();
        out->punkVal = &m_owner.m_database;
    }
    return S_OK;
}

HRESULT __stdcall FakeServiceProvider::QueryInterface(REFIID riid, void** ppv) {
    *ppv = nullptr;
    return AnswerQI(riid, IID_IServiceProviderGuid, ppv) ? S_OK : E_NOINTERFACE;
}

HRESULT __stdcall FakeServiceProvider::QueryService(REFGUID service, REFIID riid, void** ppv) {
    m_owner.m_log.Add(std::string("QueryService(") + (IsEqualGUID(service, GUID_NULL) ? "null" : "other") + "," +
                      (IsEqualGUID(riid, GUID_NULL) ? "null" : "other") + ")");
    *ppv = nullptr;
    if (FAILED(m_owner.m_hrQueryService)) return m_owner.m_hrQueryService;
    if (!IsEqualGUID(service, GUID_NULL)) return E_NOINTERFACE;
    m_owner.m_reader.AddRef();
    *ppv = static_cast<IScanValueReader*>(&m_owner.m_reader);
    return S_OK;
}

HRESULT __stdcall FakeScanOptions::QueryInterface(REFIID riid, void** ppv) {
    *ppv = nullptr;
    return AnswerQI(riid, IID_IScanOptions, ppv) ? S_OK : E_NOINTERFACE;
}

HRESULT __stdcall FakeScanOptions::SetOptionStrings(const wchar_t* first, const wchar_t* second) {
    m_owner.m_log.Add("SetOptionStrings(" + Narrow(first) + "," + Narrow(second) + ")");
    return m_owner.m_hrSetOptions;
}

// ---------------------------------------------------------------- context

HRESULT __stdcall FakeScanContext::QueryInterface(REFIID riid, void** ppv) {
    *ppv = nullptr;
    if (IsEqualGUID(riid, IID_IScanOptions)) return m_owner.m_options.QueryInterface(riid, ppv);
    if (IsEqualGUID(riid, IID_IServiceProviderGuid)) {
        if (!m_owner.m_bOfferProvider) return E_NOINTERFACE;
        return m_owner.m_provider.QueryInterface(riid, ppv);
    }
    return AnswerQI(riid, IID_IUnknown, ppv) ? S_OK : E_NOINTERFACE;
}

HRESULT __stdcall FakeScanContext::Advise(IScanResult* sink, uint32_t* cookie) {
    m_owner.m_log.Add(std::string("Advise(") + (sink ? "ptr" : "null") + ")");
    if (FAILED(m_owner.m_hrAdvise)) return m_owner.m_hrAdvise;
    if (!sink || !cookie) return E_POINTER;
    std::lock_guard<std::mutex> lock(m_owner.m_mutex);
    m_owner.m_pSink = sink;
    m_owner.m_dwCookie = m_owner.m_dwNextCookie++;
    *cookie = m_owner.m_dwCookie;
    return S_OK;
}

HRESULT __stdcall FakeScanContext::Unadvise(uint32_t cookie) {
    m_owner.m_log.Add("Unadvise(" + std::to_string(cookie) + ")");
    std::lock_guard<std::mutex> lock(m_owner.m_mutex);
    if (cookie != m_owner.m_dwCookie || !m_owner.m_pSink) return E_INVALIDARG;
    m_owner.m_pSink = nullptr;
    m_owner.m_dwCookie = 0;
    return S_OK;
}

HRESULT __stdcall FakeScanContext::SubmitCommand(uint32_t cookie, ScanCommand* command) {
    return m_owner.RunCommand(cookie, command);
}

// ---------------------------------------------------------------- service

FakeScanService::FakeScanService(CallLog& log) : m_log(log) {
    m_hStarted = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ThreatEntrySpec entry;
    entry.a = 0x0A0A0A0A;
    entry.b = 0x0B0B0B0B;
    entry.c = 0x0C0C0C0C;
    entry.texts[0] = L"EICAR-Test-File";
    entry.texts[1] = L"The EICAR test file was removed";
    entry.texts[2] = L"text 2";
    entry.texts[3] = L"text 3";
    m_mapEntries[m_dwThreatId] = entry;
}

FakeScanService::~FakeScanService() {
    ReleaseMailFile();
    if (m_hStarted) CloseHandle(m_hStarted);
}

void FakeScanService::ReleaseMailFile() {
    HANDLE held;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        held = m_hHeldFile;
        m_hHeldFile = INVALID_HANDLE_VALUE;
    }
    if (held != INVALID_HANDLE_VALUE) CloseHandle(held);
}

HRESULT __stdcall FakeScanService::QueryInterface(REFIID riid, void** ppv) {
    *ppv = nullptr;
    return AnswerQI(riid, IID_IScanService, ppv) ? S_OK : E_NOINTERFACE;
}

IScanContext* __stdcall FakeScanService::CreateScanContext(const wchar_t* clientName, const ScanClientRecord* client,
                                                           uint32_t reserved) {
    std::string line = "CreateScanContext(" + Narrow(clientName);
    if (client)
        line += "," + std::to_string(client->dwSize) + "," + std::to_string(client->dwVersion) + "," +
                std::to_string(client->dwClientKind) + "," + std::to_string(client->dwProcessId) + "," +
                std::to_string(client->dwSessionId);
    else
        line += ",null";
    m_log.Add(line + "," + std::to_string(reserved) + ")");
    if (m_bFailCreateContext) return nullptr;
    InterlockedIncrement(&m_nOpenContexts);
    // The service keeps the context until ReleaseScanContext; the pointer
    // handed out carries no reference of its own.
    return &m_context;
}

HRESULT __stdcall FakeScanService::ReleaseScanContext(const wchar_t* clientName) {
    m_log.Add("ReleaseScanContext(" + Narrow(clientName) + ")");
    // One name, one context: a release with none open is the caller's fault.
    if (m_nOpenContexts <= 0) return E_INVALIDARG;
    InterlockedDecrement(&m_nOpenContexts);
    return S_OK;
}

std::vector<SubmittedCommand> FakeScanService::Commands() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_commands;
}

void FakeScanService::Report(IScanResult* sink, uint32_t kind, uint32_t code, const std::wstring& object) {
    ScanEventRecord event = {};
    event.dwKind = kind;
    event.dwCode = code;
    event.pszObject = object.c_str();
    m_log.Add("OnScanEvent(" + std::to_string(kind) + "," + Hex(code) + "," + Narrow(object.c_str()) + ")");
    sink->OnScanEvent(&event);
}

std::vector<std::wstring> FakeScanService::InfectedParts(const std::wstring& path) {
    std::vector<std::wstring> out;
    std::string bytes;
    if (!ReadWhole(path, bytes)) return out;
    SplitMailEnd(bytes);
    CMimeMessage message;
    message.Parse(bytes.c_str(), static_cast<int32_t>(bytes.size()));
    ForEachLeaf(message, [&](CMimeBody& part) {
        if (IsInfected(part)) out.push_back(Widen(PartName(part)));
    });
    return out;
}

HRESULT FakeScanService::RunCommand(uint32_t cookie, ScanCommand* command) {
    SubmittedCommand seen = {cookie, 0, 0, 0, L""};
    if (command) {
        seen.dwCommand = command->dwCommand;
        seen.dwTreatContext = command->dwTreatContext;
        seen.dwClientKind = command->dwClientKind;
        seen.strPath = command->pszPath ? command->pszPath : L"";
    }
    m_log.Add("SubmitCommand(" + std::to_string(cookie) + "," + Hex(seen.dwCommand) + "," + Hex(seen.dwTreatContext) +
              "," + std::to_string(seen.dwClientKind) + "," + Narrow(seen.strPath.c_str()) + ")");
    IScanResult* sink;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_commands.push_back(seen);
        sink = cookie == m_dwCookie ? m_pSink : nullptr;
    }
    SetEvent(m_hStarted);
    if (m_dwCommandMs) Sleep(m_dwCommandMs);
    if (m_eFault != FAULT_NONE && (m_dwFaultCommand == 0 || m_dwFaultCommand == seen.dwCommand)) {
        // The engine's own handler frames stay on the stack the fault abandons.
        FrameCalls calls;
        ForeignFrame engine(&calls);
        const Fault fault = m_eFault;
        engine.Run([fault] {
            if (fault == FAULT_ACCESS_VIOLATION) *static_cast<volatile int*>(nullptr) = 1;
            RaiseForeignCppException();
        });
    }
    if (!command || !sink) return E_INVALIDARG;
    ReleaseMailFile();

    const std::wstring& path = seen.strPath;
    const bool scan = seen.dwCommand == SCAN_CMD_SCAN;
    const bool remove = seen.dwCommand == SCAN_CMD_TREAT_REMOVE;
    const bool treat = remove || seen.dwCommand == SCAN_CMD_TREAT_NONE;
    if (scan || (treat && m_bEventsOnTreat)) {
        std::vector<std::wstring> infected = InfectedParts(path);
        if (scan && !infected.empty()) Report(sink, SCAN_EVENT_TREAT_CONTEXT, m_dwContextCode, path);
        for (const std::wstring& name : infected)
            Report(sink, SCAN_EVENT_VIRUS_FOUND, m_dwVirusCode, name.empty() ? path : path + L">" + name);
    }
    if (remove) {
        if (m_bRemoveOnTreat) {
            std::string bytes;
            if (ReadWhole(path, bytes)) {
                const bool ended = SplitMailEnd(bytes);
                CMimeMessage message;
                message.Parse(bytes.c_str(), static_cast<int32_t>(bytes.size()));
                const int removed = RemoveInfected(message);
                std::string out(static_cast<size_t>(message.SerializedLength()) + 1, '\0');
                const int32_t n = message.Serialize(&out[0], static_cast<int32_t>(out.size()));
                out.resize(n > 0 ? static_cast<size_t>(n) : 0);
                if (ended) out += (out.size() >= 2 && out.compare(out.size() - 2, 2, "\r\n") == 0) ? ".\r\n" : kMailEnd;
                HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                       FILE_ATTRIBUTE_NORMAL, nullptr);
                DWORD written = 0;
                const bool ok = h != INVALID_HANDLE_VALUE && n > 0 &&
                                WriteFile(h, out.data(), static_cast<DWORD>(out.size()), &written, nullptr) &&
                                written == out.size() && SetEndOfFile(h);
                if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
                m_log.Add("Removed(" + std::to_string(removed) + "," + (ok ? "written" : "not written") + ")");
            } else {
                m_log.Add("Removed(unreadable)");
            }
        }
        if (m_bCallTreatResult) {
            TreatResultRecord result = {};
            result.dwThreatId = m_dwThreatId;
            result.dwOutcome = m_dwOutcome;
            m_log.Add("TreatResult(" + Hex(m_dwThreatId) + "," + std::to_string(m_dwOutcome) + ")");
            sink->TreatResult(&result);
        }
    }
    if (m_bHoldMailFile) {
        // Readers and a removal may go on; a writer may not.
        HANDLE held = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        m_log.Add(std::string("HoldMailFile(") + (held != INVALID_HANDLE_VALUE ? "held" : "not held") + ")");
        std::lock_guard<std::mutex> lock(m_mutex);
        m_hHeldFile = held;
    }
    return m_hrSubmit;
}

}  // namespace fakehost
