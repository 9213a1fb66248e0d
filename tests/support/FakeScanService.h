// A substitute for the host's scan service: IScanService, its scan context
// (which answers IScanOptions and IServiceProvider), the value reader behind
// the provider, the threat database and its entries, written from what the
// plug-in expects of them. Every call in either direction is recorded in a
// CallLog ("Name(args)" lines, in order) for assertions.
//
// Its engine reads the mail file with the project's MIME library and finds
// the EICAR test string in any decoded part. The scan command then reports,
// on the submitting thread before SubmitCommand returns, one
// SCAN_EVENT_TREAT_CONTEXT event carrying m_dwContextCode and naming the
// mail file, then one SCAN_EVENT_VIRUS_FOUND event per infected part naming "<mail path>><attachment name>" (the mail path
// alone for a part without a name). The removal command rewrites the file
// without the infected parts, as a real service treats a file on disk, and
// then calls TreatResult with m_dwOutcome, or does not call it.
//
// Knobs are plain members; set them before the plug-in uses the service.
#pragma once

#include <winsock2.h>
#include <windows.h>
#include <oaidl.h>
#include <servprov.h>

#include <qlmailmon/qlmailmon.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/FakeHost.h"

namespace fakehost {

extern const char EICAR_TEST_STRING[];  // the 68 characters, no line end
extern const GUID IID_IServiceProviderGuid;

class FakeScanService;

// One threat database entry: the fixed data (a, b, c at THREAT_ENTRY_*_OFFSET
// of at least 124 bytes) and its texts.
struct ThreatEntrySpec {
    uint32_t a = 0, b = 0, c = 0;
    std::wstring texts[qlScan::THREAT_ENTRY_TEXTS];
};

class FakeThreatEntry : public FakeUnknown<qlScan::IThreatEntry> {
public:
    FakeThreatEntry(FakeScanService& owner, const ThreatEntrySpec& spec);
    HRESULT __stdcall QueryInterface(REFIID riid, void** ppv) override;
    HRESULT __stdcall GetEntryData(const uint8_t** data) override;
    HRESULT __stdcall GetEntryText(uint32_t index, wchar_t* buffer, uint32_t capacity) override;
private:
    FakeScanService& m_owner;
    ThreatEntrySpec m_spec;
    uint8_t m_data[128] = {};
};

class FakeThreatDatabase : public FakeUnknown<qlScan::IThreatDatabase> {
public:
    explicit FakeThreatDatabase(FakeScanService& owner) : m_owner(owner) {}
    HRESULT __stdcall QueryInterface(REFIID riid, void** ppv) override;
    HRESULT __stdcall GetThreatEntry(uint32_t threatId, IUnknown** entry, uint32_t size) override;
private:
    FakeScanService& m_owner;
};

class FakeValueReader : public FakeUnknown<qlScan::IScanValueReader> {
public:
    explicit FakeValueReader(FakeScanService& owner) : m_owner(owner) {}
    HRESULT __stdcall QueryInterface(REFIID riid, void** ppv) override;
    HRESULT __stdcall GetValue(const wchar_t* name, VARIANT* out, uint32_t flags) override;
private:
    FakeScanService& m_owner;
};

class FakeServiceProvider : public FakeUnknown<IServiceProvider> {
public:
    explicit FakeServiceProvider(FakeScanService& owner) : m_owner(owner) {}
    HRESULT __stdcall QueryInterface(REFIID riid, void** ppv) override;
    HRESULT __stdcall QueryService(REFGUID service, REFIID riid, void** ppv) override;
private:
    FakeScanService& m_owner;
};

class FakeScanOptions : public FakeUnknown<qlScan::IScanOptions> {
public:
    explicit FakeScanOptions(FakeScanService& owner) : m_owner(owner) {}
    HRESULT __stdcall QueryInterface(REFIID riid, void** ppv) override;
    HRESULT __stdcall SetOptionStrings(const wchar_t* first, const wchar_t* second) override;
private:
    FakeScanService& m_owner;
};

class FakeScanContext : public FakeUnknown<qlScan::IScanContext> {
public:
    explicit FakeScanContext(FakeScanService& owner) : m_owner(owner) {}
    HRESULT __stdcall QueryInterface(REFIID riid, void** ppv) override;
    HRESULT __stdcall Advise(qlScan::IScanResult* sink, uint32_t* cookie) override;
    HRESULT __stdcall Unadvise(uint32_t cookie) override;
    HRESULT __stdcall SubmitCommand(uint32_t cookie, qlScan::ScanCommand* command) override;
private:
    FakeScanService& m_owner;
};

// A command as SubmitCommand received it.
struct SubmittedCommand {
    uint32_t dwCookie, dwCommand, dwTreatContext, dwClientKind;
    std::wstring strPath;
};

class FakeScanService : public FakeUnknown<qlScan::IScanService> {
public:
    enum Fault { FAULT_NONE, FAULT_ACCESS_VIOLATION, FAULT_FOREIGN_THROW };

    explicit FakeScanService(CallLog& log);
    ~FakeScanService();

    HRESULT __stdcall QueryInterface(REFIID riid, void** ppv) override;
    qlScan::IScanContext* __stdcall CreateScanContext(const wchar_t* clientName, const qlScan::ScanClientRecord* client,
                                                      uint32_t reserved) override;
    HRESULT __stdcall ReleaseScanContext(const wchar_t* clientName) override;

    // ---- knobs ----
    bool m_bAbsent = false;              // the site has no scan service to give
    bool m_bFailCreateContext = false;   // CreateScanContext answers null
    HRESULT m_hrSetOptions = S_OK;
    HRESULT m_hrAdvise = S_OK;
    HRESULT m_hrSubmit = S_OK;           // what SubmitCommand returns once the command is over
    DWORD m_dwCommandMs = 0;             // time each command takes
    Fault m_eFault = FAULT_NONE;         // fault inside SubmitCommand, inside handler frames of its own
    uint32_t m_dwFaultCommand = 0;       // the command code that faults; 0 any
    uint32_t m_dwContextCode = 0x1004;   // code of the SCAN_EVENT_TREAT_CONTEXT event
    uint32_t m_dwVirusCode = 0x2001;     // code of each SCAN_EVENT_VIRUS_FOUND event
    uint32_t m_dwThreatId = 0x3001;      // threat id handed to TreatResult
    uint32_t m_dwOutcome = qlScan::SCAN_TREAT_REMOVED;  // TreatResult's outcome
    bool m_bCallTreatResult = true;      // false: the removal command brings no TreatResult
    bool m_bRemoveOnTreat = true;        // false: the removal command leaves the file as it is
    bool m_bEventsOnTreat = false;       // the treatment commands report the infected parts again
    // After each command the service keeps the mail file open, letting no
    // one else write it, until its next command or ReleaseMailFile: as an
    // engine that holds on to what it scanned.
    bool m_bHoldMailFile = false;
    void ReleaseMailFile();
    // Provider chain: what answers along QueryService -> GetValue("db") -> IThreatDatabase.
    bool m_bOfferProvider = true;
    HRESULT m_hrQueryService = S_OK;
    VARTYPE m_vtDb = VT_UNKNOWN;         // anything else: "db" comes back as that type, holding no object
    bool m_bDbAnswersInterface = true;
    bool m_bEntryAnswersInterface = true;
    std::map<uint32_t, ThreatEntrySpec> m_mapEntries;  // filled with one entry for m_dwThreatId

    // ---- what happened ----
    std::vector<SubmittedCommand> Commands() const;
    qlScan::IScanResult* Sink() const { return m_pSink; }
    // Contexts made by CreateScanContext and not given back by
    // ReleaseScanContext: what the plug-in still holds of the service, with
    // RefCount() above 1.
    LONG OpenContexts() const { return m_nOpenContexts; }
    // Signalled when a command starts; reset by the test.
    HANDLE CommandStarted() const { return m_hStarted; }
    // Infected part names ("<attachment name>" or "" for an unnamed part)
    // found in a mail file now, for tests that check the treated file.
    static std::vector<std::wstring> InfectedParts(const std::wstring& path);

    CallLog& m_log;
    FakeScanContext m_context{*this};
    FakeScanOptions m_options{*this};
    FakeServiceProvider m_provider{*this};
    FakeValueReader m_reader{*this};
    FakeThreatDatabase m_database{*this};

private:
    friend class FakeScanContext;
    HRESULT RunCommand(uint32_t cookie, qlScan::ScanCommand* command);
    void Report(qlScan::IScanResult* sink, uint32_t kind, uint32_t code, const std::wstring& object);

    mutable std::mutex m_mutex;
    std::vector<SubmittedCommand> m_commands;
    qlScan::IScanResult* volatile m_pSink = nullptr;
    uint32_t m_dwCookie = 0;
    uint32_t m_dwNextCookie = 1;
    volatile LONG m_nOpenContexts = 0;
    HANDLE m_hStarted = nullptr;
    HANDLE m_hHeldFile = INVALID_HANDLE_VALUE;
};

std::string Hex(uint32_t value);

}  // namespace fakehost
