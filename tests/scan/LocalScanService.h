// A small scan service for the scan tests: each command is recorded and
// answered by a script the test sets (events, a treatment result, a wait, a
// fault), and the threat database hands out one entry.
#pragma once

#include <windows.h>
#include <servprov.h>

#include <qlmailmon/qlmailmon.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace scantest {

struct Command {
    uint32_t code, treatContext, clientKind;
    std::wstring path;
};

class LocalScanService : public qlScan::IScanService,
                         public qlScan::IScanContext,
                         public qlScan::IScanOptions,
                         public IServiceProvider,
                         public qlScan::IScanValueReader,
                         public qlScan::IThreatDatabase,
                         public qlScan::IThreatEntry {
public:
    LocalScanService() {
        memset(entryData, 0, sizeof(entryData));
        Put(qlScan::THREAT_ENTRY_A_OFFSET, 0xA1);
        Put(qlScan::THREAT_ENTRY_B_OFFSET, 0xB2);
        Put(qlScan::THREAT_ENTRY_C_OFFSET, 0xC3);
    }
    void Put(size_t offset, uint32_t v) { memcpy(entryData + offset, &v, 4); }

    // What each command does, by code; the sink is the check object.
    std::function<void(qlScan::IScanResult*, qlScan::ScanCommand*)> onCommand;
    bool failCreateContext = false;
    bool offerDb = true;
    HRESULT hrThreatEntry = 0;
    std::vector<Command> commands;
    std::vector<std::string> calls;  // lifecycle and option calls
    std::wstring option1, option2;
    uint8_t entryData[128];
    uint32_t lastThreatId = 0;

    // Sends a scan event of kind with code naming object.
    static void Event(qlScan::IScanResult* sink, uint32_t kind, uint32_t code, const wchar_t* object) {
        qlScan::ScanEventRecord e = {};
        e.dwKind = kind;
        e.dwCode = code;
        e.pszObject = object;
        sink->OnScanEvent(&e);
    }
    static HRESULT Treat(qlScan::IScanResult* sink, uint32_t threatId, uint32_t outcome) {
        qlScan::TreatResultRecord r = {};
        r.dwThreatId = threatId;
        r.dwOutcome = outcome;
        return sink->TreatResult(&r);
    }

    // IUnknown, shared by every face.
    HRESULT __stdcall QueryInterface(REFIID riid, void** ppv) override {
        void* p = nullptr;
        if (IsEqualGUID(riid, IID_IUnknown) || IsEqualGUID(riid, qlScan::IID_IScanService))
            p = static_cast<qlScan::IScanService*>(this);
        else if (IsEqualGUID(riid, qlScan::IID_IScanOptions)) p = static_cast<qlScan::IScanOptions*>(this);
        else if (IsEqualGUID(riid, IID_IServiceProvider)) p = static_cast<IServiceProvider*>(this);
        else if (IsEqualGUID(riid, qlScan::IID_IThreatDatabase)) p = static_cast<qlScan::IThreatDatabase*>(this);
        else if (IsEqualGUID(riid, qlScan::IID_IThreatEntry)) p = static_cast<qlScan::IThreatEntry*>(this);
        if (!p) return E_NOINTERFACE;
        *ppv = p;
        AddRef();
        return S_OK;
    }
    ULONG __stdcall AddRef() override { return static_cast<ULONG>(InterlockedIncrement(&refs)); }
    ULONG __stdcall Release() override { return static_cast<ULONG>(InterlockedDecrement(&refs)); }
    volatile LONG refs = 1;

    // IScanService
    qlScan::IScanContext* __stdcall CreateScanContext(const wchar_t* name, const qlScan::ScanClientRecord* client,
                                                      uint32_t) override {
        calls.push_back("CreateScanContext(" + Narrow(name) + "," + std::to_string(client->dwSize) + "," +
                        std::to_string(client->dwVersion) + "," + std::to_string(client->dwClientKind) + ")");
        if (failCreateContext) return nullptr;
        return static_cast<qlScan::IScanContext*>(this);
    }
    HRESULT __stdcall ReleaseScanContext(const wchar_t* name) override {
        calls.push_back("ReleaseScanContext(" + Narrow(name) + ")");
        return S_OK;
    }
    // IScanContext
    HRESULT __stdcall Advise(qlScan::IScanResult* s, uint32_t* cookie) override {
        calls.push_back("Advise");
        sink = s;
        *cookie = 7;
        return S_OK;
    }
    HRESULT __stdcall Unadvise(uint32_t cookie) override {
        calls.push_back("Unadvise(" + std::to_string(cookie) + ")");
        return S_OK;
    }
    HRESULT __stdcall SubmitCommand(uint32_t, qlScan::ScanCommand* c) override {
        commands.push_back({c->dwCommand, c->dwTreatContext, c->dwClientKind, c->pszPath ? c->pszPath : L""});
        if (onCommand) onCommand(sink, c);
        return S_OK;
    }
    // IScanOptions
    HRESULT __stdcall SetOptionStrings(const wchar_t* a, const wchar_t* b) override {
        calls.push_back("SetOptionStrings");
        option1 = a ? a : L"";
        option2 = b ? b : L"";
        if (onOptions) onOptions();
        return S_OK;
    }
    std::function<void()> onOptions;
    // IServiceProvider
    HRESULT __stdcall QueryService(REFGUID service, REFIID iid, void** out) override {
        if (!IsEqualGUID(service, GUID_NULL) || !IsEqualGUID(iid, GUID_NULL)) return E_NOINTERFACE;
        *out = static_cast<qlScan::IScanValueReader*>(this);
        AddRef();
        return S_OK;
    }
    // value reader
    HRESULT __stdcall GetValue(const wchar_t* name, VARIANT* out, uint32_t) override {
        if (!offerDb || wcscmp(name, L"db") != 0) return E_INVALIDARG;
        out->vt = VT_UNKNOWN;
        out->punkVal = static_cast<qlScan::IThreatDatabase*>(this);
        AddRef();
        return S_OK;
    }
    // IThreatDatabase
    HRESULT __stdcall GetThreatEntry(uint32_t id, IUnknown** entry, uint32_t) override {
        lastThreatId = id;
        if (hrThreatEntry != static_cast<HRESULT>(qlScan::THREAT_ENTRY_FOUND)) return hrThreatEntry;
        *entry = static_cast<qlScan::IThreatDatabase*>(this);
        AddRef();
        return qlScan::THREAT_ENTRY_FOUND;
    }
    // IThreatEntry
    HRESULT __stdcall GetEntryData(const uint8_t** data) override {
        *data = entryData;
        return S_OK;
    }
    HRESULT __stdcall GetEntryText(uint32_t index, wchar_t* buffer, uint32_t capacity) override {
        const std::wstring text = L"text " + std::to_wstring(index);
        wcsncpy(buffer, text.c_str(), capacity - 1);
        return S_OK;
    }

    qlScan::IScanResult* sink = nullptr;

    static std::string Narrow(const wchar_t* s) {
        std::string out;
        for (; s && *s; ++s) out += static_cast<char>(*s);
        return out;
    }
};

}  // namespace scantest
