// The substitute scan service as the plug-in meets it: detection in a
// decoded part, the events it reports, the file it treats on disk, the
// provider chain to the threat database, and the knobs tests turn.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/CheckGuard.h"
#include "tests/support/FakeScanService.h"
#include "tests/support/TestPaths.h"

using namespace fakehost;
using namespace qlScan;

namespace {

const char kInfectedMail[] =
    "From: a@example.com\r\n"
    "Subject: Hello\r\n"
    "MIME-Version: 1.0\r\n"
    "Content-Type: multipart/mixed; boundary=\"b1\"\r\n"
    "\r\n"
    "--b1\r\n"
    "Content-Type: text/plain\r\n"
    "\r\n"
    "Kept text.\r\n"
    "--b1\r\n"
    "Content-Type: application/octet-stream; name=\"eicar.com\"\r\n"
    "Content-Disposition: attachment; filename=\"eicar.com\"\r\n"
    "Content-Transfer-Encoding: base64\r\n"
    "\r\n"
    "WDVPIVAlQEFQWzRcUFpYNTQoUF4pN0NDKTd9JEVJQ0FSLVNUQU5EQVJELUFOVElWSVJVUy1URVNULUZJTEUhJEgrSCo=\r\n"
    "--b1--\r\n"
    ".\r\n";

const char kCleanMail[] = "Subject: clean\r\nContent-Type: text/plain\r\n\r\nNothing here.\r\n.\r\n";

// The plug-in's side of the callbacks, recorded.
struct Sink : IScanResult {
    std::vector<std::string> events;
    std::vector<uint32_t> outcomes;
    HRESULT __stdcall QueryInterface(REFIID, void** ppv) override {
        *ppv = this;
        return S_OK;
    }
    ULONG __stdcall AddRef() override { return 2; }
    ULONG __stdcall Release() override { return 1; }
    HRESULT __stdcall OnScanEvent(const ScanEventRecord* e) override {
        events.push_back(std::to_string(e->dwKind) + ":" + Hex(e->dwCode) + ":" + Narrow(e->pszObject));
        return S_OK;
    }
    HRESULT __stdcall OnScanNotify(uint32_t, uint32_t) override { return S_OK; }
    HRESULT __stdcall TreatResult(const TreatResultRecord* r) override {
        outcomes.push_back(r->dwOutcome);
        return S_OK;
    }
};

class FakeScan : public ::testing::Test {
public:
    void SetUp() override {
        folder = MakeScratchFolder(L"fakescan");
        path = folder + L"\\1.eml";
    }
    // What the plug-in's scan service link does to start, up to the cookie.
    IScanContext* Connect(FakeSite& s) {
        void* p = nullptr;
        if (FAILED(s.GetService(SID_ScanService, IID_IScanService, &p)) || !p) return nullptr;
        auto* service = static_cast<IScanService*>(p);
        ScanClientRecord client = {sizeof(ScanClientRecord), SCAN_CLIENT_RECORD_VERSION, {}, SCAN_CLIENT_KIND_MAIL,
                                   GetCurrentProcessId(), 0, {}};
        IScanContext* context = service->CreateScanContext(L"mailmon", &client, 0);
        service->Release();
        if (context) context->Advise(&sink, &cookie);
        return context;
    }
    HRESULT Submit(IScanContext* context, uint32_t code, uint32_t treatContext = 0) {
        ScanCommand command = {};
        command.dwCommand = code;
        command.dwTreatContext = treatContext;
        command.dwClientKind = SCAN_CLIENT_KIND_MAIL;
        command.pszPath = path.c_str();
        return context->SubmitCommand(cookie, &command);
    }

    FakeSite site;
    Sink sink;
    uint32_t cookie = 0;
    std::wstring folder, path;
};

}  // namespace

TEST_F(FakeScan, FindsRemovesAndReportsTheInfectedAttachment) {
    ASSERT_TRUE(WriteFileBytes(path, kInfectedMail));
    IScanContext* context = Connect(site);
    ASSERT_NE(context, nullptr);
    Submit(context, SCAN_CMD_SCAN);
    const std::string where = Narrow(path.c_str());
    EXPECT_EQ(sink.events, (std::vector<std::string>{std::to_string(SCAN_EVENT_TREAT_CONTEXT) + ":0x00001004:" + where,
                                                     std::to_string(SCAN_EVENT_VIRUS_FOUND) + ":0x00002001:" + where +
                                                         ">eicar.com"}));
    EXPECT_EQ(FakeScanService::InfectedParts(path), std::vector<std::wstring>{L"eicar.com"});

    Submit(context, SCAN_CMD_TREAT_REMOVE, 0x1004);
    EXPECT_EQ(sink.outcomes, std::vector<uint32_t>{SCAN_TREAT_REMOVED});
    EXPECT_TRUE(FakeScanService::InfectedParts(path).empty());
    const std::string treated = ReadFileBytes(path);
    EXPECT_NE(treated.find("Kept text."), std::string::npos);
    EXPECT_EQ(treated.find("eicar.com"), std::string::npos);
    EXPECT_NE(treated.find("Subject: Hello\r\n"), std::string::npos);
    ASSERT_GE(treated.size(), 5u);
    EXPECT_EQ(treated.substr(treated.size() - 5), "\r\n.\r\n");
    EXPECT_EQ(treated.find("\r\n\r\n.\r\n"), std::string::npos) << "one end-of-data line, no blank line before it";

    auto commands = site.scan().Commands();
    ASSERT_EQ(commands.size(), 2u);
    EXPECT_EQ(commands[1].dwCommand, static_cast<uint32_t>(SCAN_CMD_TREAT_REMOVE));
    EXPECT_EQ(commands[1].dwTreatContext, 0x1004u);
    EXPECT_EQ(site.log.Count("TreatResult(0x00003001,1)"), 1);
}

TEST_F(FakeScan, ProviderChainReachesTheThreatEntry) {
    IScanContext* context = Connect(site);
    ASSERT_NE(context, nullptr);
    void* p = nullptr;
    ASSERT_EQ(context->QueryInterface(IID_IServiceProviderGuid, &p), S_OK);
    auto* provider = static_cast<IServiceProvider*>(p);
    ASSERT_EQ(provider->QueryService(GUID_NULL, GUID_NULL, &p), S_OK);
    auto* reader = static_cast<IScanValueReader*>(p);
    VARIANT v;
    ASSERT_EQ(reader->GetValue(L"db", &v, 0), S_OK);
    ASSERT_EQ(v.vt, VT_UNKNOWN);
    ASSERT_EQ(v.punkVal->QueryInterface(IID_IThreatDatabase, &p), S_OK);
    auto* db = static_cast<IThreatDatabase*>(p);
    IUnknown* entry = nullptr;
    EXPECT_NE(db->GetThreatEntry(0x9999, &entry, THREAT_ENTRY_SIZE), THREAT_ENTRY_FOUND);
    ASSERT_EQ(db->GetThreatEntry(site.scan().m_dwThreatId, &entry, THREAT_ENTRY_SIZE), THREAT_ENTRY_FOUND);
    ASSERT_EQ(entry->QueryInterface(IID_IThreatEntry, &p), S_OK);
    auto* e = static_cast<IThreatEntry*>(p);
    const uint8_t* data = nullptr;
    e->GetEntryData(&data);
    EXPECT_EQ(*reinterpret_cast<const uint32_t*>(data + THREAT_ENTRY_A_OFFSET), 0x0A0A0A0Au);
    EXPECT_EQ(*reinterpret_cast<const uint32_t*>(data + THREAT_ENTRY_B_OFFSET), 0x0B0B0B0Bu);
    EXPECT_EQ(*reinterpret_cast<const uint32_t*>(data + THREAT_ENTRY_C_OFFSET), 0x0C0C0C0Cu);
    wchar_t text[THREAT_ENTRY_TEXT_CAPACITY];
    e->GetEntryText(1, text, THREAT_ENTRY_TEXT_CAPACITY);
    EXPECT_STREQ(text, L"The EICAR test file was removed");
    e->Release();
    entry->Release();
    db->Release();
    v.punkVal->Release();
    reader->Release();
    provider->Release();
    // Every reference taken along the chain was given back.
    EXPECT_EQ(site.scan().m_database.RefCount(), 1);
    EXPECT_EQ(site.scan().m_reader.RefCount(), 1);
}

TEST_F(FakeScan, Knobs) {
    ASSERT_TRUE(WriteFileBytes(path, kInfectedMail));
    {
        // Absent: the site has no scan service; a failing context: null.
        FakeSite absent;
        absent.scan().m_bAbsent = true;
        EXPECT_EQ(Connect(absent), nullptr);
        FakeSite failing;
        failing.scan().m_bFailCreateContext = true;
        EXPECT_EQ(Connect(failing), nullptr);
        EXPECT_EQ(failing.log.Count("CreateScanContext(mailmon,48,1,101,"), 1);
    }
    // No TreatResult; the file is still treated.
    site.scan().m_bCallTreatResult = false;
    IScanContext* context = Connect(site);
    ASSERT_NE(context, nullptr);
    Submit(context, SCAN_CMD_TREAT_REMOVE, 0x1004);
    EXPECT_TRUE(sink.outcomes.empty());
    EXPECT_TRUE(FakeScanService::InfectedParts(path).empty());
    // A clean mail brings no event.
    ASSERT_TRUE(WriteFileBytes(path, kCleanMail));
    Submit(context, SCAN_CMD_SCAN);
    EXPECT_TRUE(sink.events.empty());
    // A fault inside SubmitCommand, inside the engine's own handler frames,
    // reaches the caller's guard.
    site.scan().m_eFault = FakeScanService::FAULT_ACCESS_VIOLATION;
    struct Call {
        FakeScan* test;
        IScanContext* context;
    } call = {this, context};
    const DWORD code = RunGuarded([](void* p) {
        auto* c = static_cast<Call*>(p);
        c->test->Submit(c->context, SCAN_CMD_SCAN);
    }, &call);
    EXPECT_EQ(code, static_cast<DWORD>(EXCEPTION_ACCESS_VIOLATION));
}
