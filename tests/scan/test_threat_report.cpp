// The report of a checked mail to the host: which calls a record gives for
// each setting, and every field of the records they carry.
#include <gtest/gtest.h>

#include <winsock2.h>
#include <windows.h>

#include <algorithm>
#include <string>
#include <vector>

#include "shell/MailMonitor.h"
#include "shell/ThreatReport.h"

using namespace qldk::qlcom;

namespace {

// Keeps a copy of everything reported, pointers' texts included.
class CapturingNetFilter : public INetFilterService {
public:
    HRESULT __stdcall QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
    ULONG __stdcall AddRef() override { return 2; }
    ULONG __stdcall Release() override { return 1; }
    HRESULT __stdcall RegisterMailMonHelp(IMailMonHelp*) override { return S_OK; }
    HRESULT __stdcall SetListenPort(uint32_t) override { return S_OK; }
    HRESULT __stdcall QueryConnection(uint32_t, uint32_t*, uint16_t*, uint32_t*, wchar_t*, uint32_t) override {
        return E_FAIL;
    }
    HRESULT __stdcall ReportFilterEvent(uint32_t type, const wchar_t* subject, const wchar_t* from, const wchar_t* to,
                                        const wchar_t* body, const wchar_t* attachments, uint32_t action,
                                        const ConnReportRecord* conn) override {
        calls.push_back("filter(" + std::to_string(type) + "," + N(subject) + "," + N(from) + "," + N(to) + "," +
                        N(body) + "," + N(attachments) + "," + std::to_string(action) + ")");
        connText = std::to_string(conn->dwServerPort) + "," + N(conn->pszLocalAddr) + "," + N(conn->pszServerAddr) +
                   "," + N(conn->pszProcessPath) + "," + std::to_string(conn->dwProcessId) + "," +
                   std::to_string(conn->dwSessionId);
        return S_OK;
    }
    HRESULT __stdcall ReportVirusRecord(const VirusReportRecord* record) override {
        calls.push_back("virus(" + std::to_string(record->dwVirusCode) + ")");
        records.push_back(*record);
        return S_OK;
    }
    HRESULT __stdcall ReportScanResult(uint32_t code, uint32_t session, uint32_t virusCode, const wchar_t* name,
                                       const wchar_t* subject, const wchar_t* from, const wchar_t* to) override {
        calls.push_back("scan(" + std::to_string(code) + "," + std::to_string(session) + "," +
                        std::to_string(virusCode) + "," + (name ? N(name) : "null") + "," + N(subject) + "," + N(from) +
                        "," + N(to) + ")");
        return S_OK;
    }
    static std::string N(const wchar_t* s) {
        std::string out;
        for (; s && *s; ++s) out += static_cast<char>(*s);
        return out;
    }
    std::vector<std::string> calls;
    std::vector<VirusReportRecord> records;
    std::string connText;
};

class ThreatReport : public ::testing::Test {
protected:
    void SetUp() override {
        monitor = new CMailMonitor();
        monitor->UseHostServices(&netFilter, nullptr);
        Fill(record);
    }
    static void Fill(CMailScanInfo& record) {
        record.SetMailType(0);
        record.SetSubject(L"Hello");
        record.SetFrom(L"a@x");
        record.SetTo(L"b@y");
        record.SetBody(L"body");
        record.SetAttachmentText(L"EICAR.COM:68:d1");
        record.SetSessionId(3);
        record.SetProcessId(4321);
        record.SetProcessPath(L"C:\\mail.exe");
        record.SetServerPort(25);
        record.SetLocalAddress(L"127.0.0.1");
        record.SetServerAddress(L"10.1.2.3");
        std::vector<AttachmentEntry> list = {{L"other.txt", L"d0", 5}, {L"EICAR.COM", L"d1", 68}};
        record.SetAttachmentList(&list);
        TreatmentRecord t;
        t.a = 11;
        t.b = 22;
        t.c = 33;
        record.SetTreatmentRecord(&t);
    }
    void TearDown() override {
        delete monitor;
    }
    void Settings(uint32_t mode, uint32_t detail) {
        const uint32_t s[4] = {1, mode, detail, 0};
        monitor->SetScanSettings(s);
    }
    static void AddVirus(CMailScanInfo& record, const wchar_t* name, uint32_t code) {
        VirusEntry v;
        v.m_strName = name;
        v.m_dwCode = code;
        record.AddVirus(&v);
    }
    void AddVirus(const wchar_t* name, uint32_t code) { AddVirus(record, name, code); }
    CapturingNetFilter netFilter;
    CMailMonitor* monitor = nullptr;
    CMailScanInfo record;
};

}  // namespace

TEST_F(ThreatReport, CallsBySettingAndStatus) {
    // The calls as the network filter hears them, by code.
    auto virusScan = [](uint32_t code) { return "scan(" + std::to_string(code) + ",3,7,eicar.com,Hello,a@x,b@y)"; };
    const std::string scanned = "scan(" + std::to_string(SCAN_RESULT_SCANNED) + ",3,0,null,Hello,a@x,b@y)";
    auto filter = [](uint32_t action) {
        return "filter(0,Hello,a@x,b@y,body,EICAR.COM:68:d1," + std::to_string(action) + ")";
    };
    const uint32_t REMOVED = qlScan::SCAN_TREAT_REMOVED;
    struct Case {
        const char* what;
        uint32_t mode, detail, status, outcome;
        bool virus;
        std::vector<std::string> calls;
    } cases[] = {
        {"nothing asked: only the audit result", 0, 0, MAIL_STATUS_VIRUS_REMOVAL | MAIL_STATUS_AUDIT_RECORDED, REMOVED,
         true, {filter(FILTER_ACTION_RECORDED)}},
        {"removed, with detail", 1, 1, MAIL_STATUS_VIRUS_REMOVAL, REMOVED, true,
         {"virus(7)", virusScan(SCAN_RESULT_REMOVED)}},
        {"removal failed", 1, 0, MAIL_STATUS_VIRUS_REMOVAL, 3, true, {virusScan(SCAN_RESULT_REMOVAL_FAILED)}},
        {"left untreated", 1, 1, MAIL_STATUS_VIRUS_KEPT, 0, true, {"virus(7)", virusScan(SCAN_RESULT_KEPT)}},
        {"detail only: no scan result, and no summary either", 0, 1, MAIL_STATUS_VIRUS_KEPT, 0, true, {"virus(7)"}},
        {"every mail reported, clean", 2, 1, MAIL_STATUS_REPORT_EVERY, 0, false, {scanned}},
        {"blocked", 1, 0, MAIL_STATUS_BLOCKED, 0, false, {scanned, filter(FILTER_ACTION_BLOCKED)}},
    };
    for (const Case& c : cases) {
        CMailScanInfo r;
        Fill(r);
        Settings(c.mode, c.detail);
        r.SetStatus(c.status);
        r.SetTreatOutcome(c.outcome);
        if (c.virus) AddVirus(r, L"eicar.com", 7);
        netFilter.calls.clear();
        EXPECT_EQ(ReportMail(*monitor, &r), 1) << c.what;
        EXPECT_EQ(netFilter.calls, c.calls) << c.what;
    }
}

TEST_F(ThreatReport, VirusRecordFields) {
    Settings(1, 1);
    record.SetStatus(MAIL_STATUS_VIRUS_REMOVAL);
    record.SetTreatOutcome(qlScan::SCAN_TREAT_REMOVED);
    AddVirus(L"eicar.com", 7);       // the attachment's name in other letter case
    AddVirus(L"", 8);                // no name: no detail record, a scan result all the same
    AddVirus(std::wstring(300, L'v').c_str(), 9);
    ASSERT_EQ(ReportMail(*monitor, &record), 1);
    ASSERT_EQ(netFilter.records.size(), 2u);
    const VirusReportRecord& r = netFilter.records[0];
    EXPECT_EQ(r.dwKind, VIRUS_REPORT_KIND_MAIL);
    EXPECT_EQ(r.dwVirusCode, 7u);
    EXPECT_EQ(r.dwFlags1, VIRUS_REPORT_FLAGS);
    EXPECT_EQ(r.dwFlags2, VIRUS_REPORT_FLAGS);
    EXPECT_STREQ(r.szVirusName, L"eicar.com");
    EXPECT_STREQ(r.szProcessPath, L"C:\\mail.exe");
    EXPECT_STREQ(r.szAttachmentDigest, L"d1");
    EXPECT_STREQ(r.szFrom, L"a@x");
    EXPECT_STREQ(r.szTo, L"b@y");
    EXPECT_EQ(r.dwTreatC, 33u);
    EXPECT_EQ(r.dwTreatB, 22u);
    EXPECT_EQ(r.dwTreatA, 11u);
    for (uint8_t b : r.reserved) EXPECT_EQ(b, 0);
    // A name longer than its field is cut to 259 characters; no attachment matches it.
    EXPECT_EQ(std::wstring(netFilter.records[1].szVirusName), std::wstring(259, L'v'));
    EXPECT_STREQ(netFilter.records[1].szAttachmentDigest, L"");
    const std::string removed = "scan(" + std::to_string(SCAN_RESULT_REMOVED) + ",";
    EXPECT_EQ(std::count_if(netFilter.calls.begin(), netFilter.calls.end(),
                            [&](const std::string& s) { return s.rfind(removed, 0) == 0; }),
              3);
}

TEST_F(ThreatReport, FilterEventCarriesTheConnection) {
    Settings(0, 0);
    record.SetStatus(MAIL_STATUS_AUDIT_RECORDED);
    ASSERT_EQ(ReportMail(*monitor, &record), 1);
    EXPECT_EQ(netFilter.connText, "25,127.0.0.1,10.1.2.3,C:\\mail.exe,4321,3");
}

TEST_F(ThreatReport, NothingWithoutTheNetworkFilterOrARecord) {
    record.SetStatus(MAIL_STATUS_VIRUS_REMOVAL);
    AddVirus(L"x", 1);
    EXPECT_EQ(ReportMail(*monitor, nullptr), 0);
    monitor->UseHostServices(nullptr, nullptr);
    EXPECT_EQ(ReportMail(*monitor, &record), 0);
    EXPECT_TRUE(netFilter.calls.empty());
}
