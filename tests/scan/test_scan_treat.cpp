// The scan service as the check object drives it: the lazy start, the scan
// and treatment commands, the detections and treatment results it reports
// back, the Subject notice written into the mail, the stop while a command
// runs, and a check abandoned by a fault inside the service.
#include <gtest/gtest.h>

#include <algorithm>

#include <winsock2.h>
#include <windows.h>

#include "LocalScanService.h"
#include "ScanTestUtil.h"
#include "WorkerCheck.h"
#include "mime/MimeRegistry.h"
#include "scan/MailFileCheck.h"
#include "session/SMTPConnect.h"
#include "shell/MailMonitor.h"
#include "tests/support/FakeHost.h"
#include "tests/support/FakeScanService.h"
#include "tests/support/MailReadBack.h"

using namespace scantest;
using namespace qlScan;
using namespace qldk::qlcom;

namespace {

const char kNotice[] = "<The Virus is Killed by quillon oru!>";
const wchar_t kNoticeW[] = L"<The Virus is Killed by quillon oru!>";

std::string MailWithSubject(const std::string& subjectField) {
    return subjectField + "From: a@x.example\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n"
           "Content-Type: text/plain\r\n\r\nhello\r\n--b\r\nContent-Type: application/octet-stream; name=eicar.com\r\n"
           "Content-Transfer-Encoding: base64\r\n\r\n" + Base64Lines("X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR") + "--b--\r\n";
}

class ScanTreat : public ::testing::Test {
protected:
    void SetUp() override {
        dir = fakehost::MakeScratchFolder(L"scantreat");
        site.pScanService = static_cast<IScanService*>(&service);
        check = seam = new WriteSeamCheck();
        check->SetSite(&site);
    }
    void TearDown() override { delete check; }

    void Settings(uint32_t enable, uint32_t mode, uint32_t detail, uint32_t noTreat) {
        const uint32_t s[4] = {enable, mode, detail, noTreat};
        check->SetScanSettings(s);
    }
    // A detection in the scan command; the removal command (when it comes)
    // strips the attachment as a service treats the file on disk, and
    // answers with outcome, or with no TreatResult for outcome < 0.
    void Detect(int outcome) {
        service.onCommand = [this, outcome](IScanResult* sink, ScanCommand* c) {
            if (c->dwCommand == SCAN_CMD_SCAN) {
                LocalScanService::Event(sink, SCAN_EVENT_TREAT_CONTEXT, 0x44, c->pszPath);
                LocalScanService::Event(sink, SCAN_EVENT_VIRUS_FOUND, 0x1001,
                                    (std::wstring(c->pszPath) + L">eicar.com").c_str());
            } else if (c->dwCommand == SCAN_CMD_TREAT_REMOVE) {
                std::string mail = fakehost::ReadFileBytes(c->pszPath);
                const size_t part = mail.find("--b\r\nContent-Type: application");
                if (part != std::string::npos) fakehost::WriteFileBytes(c->pszPath, mail.substr(0, part) + "--b--\r\n");
                if (outcome >= 0) LocalScanService::Treat(sink, 55, static_cast<uint32_t>(outcome));
            }
        };
    }
    std::wstring Check(const std::string& mail) {
        const std::wstring path = WriteMail(dir, mail);
        EXPECT_EQ(check->LoadMailInfo(path.c_str(), 0), 1);
        check->ScanAndKill(path.c_str());
        return path;
    }

    std::wstring dir;
    fakehost::FakeSite site;
    LocalScanService service;
    CMailFileCheck* check = nullptr;
    WriteSeamCheck* seam = nullptr;
};

}  // namespace

TEST_F(ScanTreat, SettingsAndOutcomes) {
    const int REMOVED = SCAN_TREAT_REMOVED;
    struct Case {
        const char* what;
        uint32_t enable, mode, noTreat;
        bool detect;
        int outcome;  // of the removal; -1 none
        uint32_t status;
        std::vector<uint32_t> commands;
        const char* subjectStart;  // null: the file is not rewritten
        uint32_t deliverTreated;
    } cases[] = {
        {"scanning off", 0, 1, 1, true, REMOVED, MAIL_STATUS_NONE, {}, nullptr, 1},
        {"clean", 1, 1, 1, false, REMOVED, MAIL_STATUS_NONE, {SCAN_CMD_SCAN}, nullptr, 1},
        {"clean, every mail reported", 1, 2, 1, false, REMOVED, MAIL_STATUS_REPORT_EVERY, {SCAN_CMD_SCAN}, nullptr, 1},
        {"found, left", 1, 1, 1, true, REMOVED, MAIL_STATUS_VIRUS_KEPT, {SCAN_CMD_SCAN, SCAN_CMD_TREAT_NONE}, nullptr, 1},
        {"found, removed", 1, 1, 0, true, REMOVED, MAIL_STATUS_VIRUS_REMOVAL, {SCAN_CMD_SCAN, SCAN_CMD_TREAT_REMOVE},
         kNotice, 1},
        {"found, removal failed", 1, 1, 0, true, 3, MAIL_STATUS_VIRUS_REMOVAL, {SCAN_CMD_SCAN, SCAN_CMD_TREAT_REMOVE},
         "QUILLON_EMAIL_VIRUS_KILL_ERROR: 3", 1},
        {"found, no treatment result", 1, 1, 0, true, -1, MAIL_STATUS_VIRUS_REMOVAL,
         {SCAN_CMD_SCAN, SCAN_CMD_TREAT_REMOVE}, "QUILLON_EMAIL_VIRUS_KILL_ERROR: 0", 0},
    };
    for (const Case& c : cases) {
        service.commands.clear();
        site.log.Clear();
        check->Mail().SetDeliverTreated(true);
        Settings(c.enable, c.mode, 1, c.noTreat);
        if (c.detect) Detect(c.outcome);
        else service.onCommand = nullptr;
        const std::string mail = MailWithSubject("Subject: Hello\r\n");
        const std::wstring path = Check(mail);

        EXPECT_EQ(check->GetScanInfo()->GetStatus(), c.status) << c.what;
        std::vector<uint32_t> codes;
        for (const Command& cmd : service.commands) {
            codes.push_back(cmd.code);
            EXPECT_EQ(cmd.clientKind, SCAN_CLIENT_KIND_MAIL) << c.what;
            EXPECT_EQ(cmd.path, path) << c.what;
            // The treatment commands hand back the kind-4 code of the scan.
            EXPECT_EQ(cmd.treatContext, cmd.code == SCAN_CMD_SCAN ? 0u : 0x44u) << c.what;
        }
        EXPECT_EQ(codes, c.commands) << c.what;
        if (!c.enable) {
            EXPECT_EQ(site.log.Count("GetService(scan)"), 0) << "never contacted";
        }
        EXPECT_EQ(check->DeliverTreated() ? 1u : 0u, c.deliverTreated) << c.what;

        const std::string after = fakehost::ReadFileBytes(path);
        if (!c.subjectStart) {
            EXPECT_EQ(after, mail) << c.what;
            continue;
        }
        const std::string expected = std::string("Subject: ") + c.subjectStart + "Hello\r\n";
        EXPECT_NE(after.find(expected), std::string::npos) << c.what << "\n" << after;
        EXPECT_EQ(after.find("eicar.com"), std::string::npos) << c.what;
        ASSERT_GE(after.size(), 5u);
        EXPECT_EQ(after.substr(after.size() - 5), "\r\n.\r\n") << c.what;
    }
}

// As captured, each mail carries the dialogue's end line; one of one part
// keeps it at the end of its content. With the notice in its Subject the
// file ends with that line once, and a mail of one part reads as it did,
// whatever its transfer encoding: a sender's own "." line included.
TEST_F(ScanTreat, RewrittenMailEndsOnce) {
    const std::string head = "Subject: Hello\r\nContent-Type: text/plain; charset=utf-8\r\n";
    const struct Case {
        const char* name;
        std::string mail;
        bool onePart;
    } cases[] = {
        {"7bit", head + "\r\nbody\r\n.\r\n", true},
        {"quoted-printable", head + "Content-Transfer-Encoding: quoted-printable\r\n\r\n"
                                    "caf=C3=A9 for=\r\nm.\r\n=2E\r\nsee you\r\n.\r\n", true},
        {"base64", head + "Content-Transfer-Encoding: base64\r\n\r\n" + Base64Lines("body\r\n.\r\nsee you\r\n") + ".\r\n",
         true},
        {"8bit", head + "Content-Transfer-Encoding: 8bit\r\n\r\ncaf\xC3\xA9\r\n..\r\nsee you\r\n.\r\n", true},
        {"multipart", MailWithSubject("Subject: Hello\r\n") + ".\r\n", false},
    };
    Settings(1, 1, 1, 0);
    Detect(SCAN_TREAT_REMOVED);
    for (const Case& c : cases) {
        check->ResetCheck();
        const std::string after = fakehost::ReadFileBytes(Check(c.mail));
        EXPECT_EQ(fakehost::CountEndLines(after), 1) << c.name << "\n" << after;
        EXPECT_EQ(after.find("\r\n.\r\n"), after.size() - 5) << c.name << "\n" << after;
        EXPECT_NE(after.find("Subject: <The Virus is Killed by quillon oru!>Hello\r\n"), std::string::npos) << after;
        if (c.onePart) {
            EXPECT_EQ(fakehost::RecipientLeaves(after), fakehost::RecipientLeaves(c.mail)) << c.name << "\n" << after;
        }
    }
}

// The Subject is all a removal's notice changes: every other byte stays as
// the sender wrote it, the dialogue's "." lines included. No body is ever
// folded, in the first removal or in any rewrite after it; a long Subject is.
TEST_F(ScanTreat, SubjectNoticeChangesNothingElse) {
    std::string longLine;
    for (int i = 0; i < 20; ++i) longLine += "abcdefghi ";
    const std::string dots = "..leading dot\r\n..\r\n";
    const struct Case {
        const char* name;
        std::string mail;
    } cases[] = {
        {"7bit", "Subject: Hello\r\nContent-Type: text/plain\r\n\r\n" + longLine + "\r\n" + dots + ".\r\n"},
        {"8bit", "Subject: Hello\r\nContent-Transfer-Encoding: 8bit\r\n\r\ncaf\xC3\xA9 " + longLine + "\r\n" + dots + ".\r\n"},
        {"multipart", "Subject: Hello\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n"
                      "Content-Type: text/plain\r\n\r\n" + longLine + "\r\n" + dots + "--b--\r\n.\r\n"},
    };
    Settings(1, 1, 1, 0);
    Detect(1);
    for (int round = 0; round < 2; ++round) {
        for (const Case& c : cases) {
            check->ResetCheck();
            std::string expected = c.mail;
            expected.insert(expected.find("Hello"), kNotice);
            EXPECT_EQ(fakehost::ReadFileBytes(Check(c.mail)), expected) << c.name << " round " << round;
            EXPECT_FALSE(check->WriteBackFailed()) << c.name;
            EXPECT_FALSE(IsLineFoldingEnabled());
        }
    }
    // A Subject too long for one line is folded in that write, between its
    // encoded words (the first one stands on the line of the field's name).
    check->ResetCheck();
    const std::string after = fakehost::ReadFileBytes(Check("Subject: " + longLine + "\r\n\r\n" + longLine + "\r\n.\r\n"));
    const size_t body = after.find("\r\n\r\n");
    ASSERT_NE(body, std::string::npos);
    int lines = 0;
    for (size_t at = 0, end; (end = after.find("\r\n", at)) <= body; at = end + 2, ++lines)
        EXPECT_LE(end - at, 9u + 72u) << after;
    EXPECT_GT(lines, 3) << after;
    EXPECT_NE(after.find("\r\n\r\n" + longLine + "\r\n.\r\n"), std::string::npos) << after;
}

// A Subject notice that cannot be written, or a file gone before it: the
// check knows the mail is not what it decided on.
TEST_F(ScanTreat, FailedSubjectNoticeIsKnown) {
    Settings(1, 1, 1, 0);
    Detect(1);
    const std::string mail = MailWithSubject("Subject: Hello\r\n");
    seam->failWrites = true;
    Check(mail);
    EXPECT_TRUE(check->WriteBackFailed());
    seam->failWrites = false;
    check->ResetCheck();
    EXPECT_FALSE(check->WriteBackFailed());
    service.onCommand = [](IScanResult* sink, ScanCommand* c) {
        if (c->dwCommand == SCAN_CMD_SCAN) {
            LocalScanService::Event(sink, SCAN_EVENT_TREAT_CONTEXT, 0x44, c->pszPath);
            LocalScanService::Event(sink, SCAN_EVENT_VIRUS_FOUND, 0x1001,
                                    (std::wstring(c->pszPath) + L">eicar.com").c_str());
        } else {
            DeleteFileW(c->pszPath);
            LocalScanService::Treat(sink, 55, SCAN_TREAT_REMOVED);
        }
    };
    Check(mail);
    EXPECT_TRUE(check->WriteBackFailed());
}

TEST_F(ScanTreat, TreatmentRecordFromTheThreatDatabase) {
    Settings(1, 1, 1, 0);
    Detect(SCAN_TREAT_REMOVED);
    Check(MailWithSubject("Subject: Hello\r\n"));
    IMailScanInfo* r = check->GetScanInfo();
    EXPECT_EQ(r->GetTreatOutcome(), SCAN_TREAT_REMOVED);
    EXPECT_EQ(service.lastThreatId, 55u);
    const TreatmentRecord* t = r->GetTreatmentRecord();
    EXPECT_EQ(t->a, 0xA1u);
    EXPECT_EQ(t->b, 0xB2u);
    EXPECT_EQ(t->c, 0xC3u);
    EXPECT_EQ(t->strText, L"text 1");

    // Without the database, or without the entry, the outcome still counts.
    struct Case {
        bool db;
        HRESULT entry, result;
    } cases[] = {{false, 0, E_INVALIDARG}, {true, static_cast<HRESULT>(0x80040001), static_cast<HRESULT>(0x80040001)}};
    for (const Case& c : cases) {
        service.offerDb = c.db;
        service.hrThreatEntry = c.entry;
        check->ResetCheck();
        ASSERT_EQ(check->LoadMailInfo(WriteMail(dir, "Subject: s\r\n\r\n").c_str(), 0), 1);
        EXPECT_EQ(LocalScanService::Treat(service.sink, 9, SCAN_TREAT_REMOVED), c.result);
        EXPECT_EQ(check->GetScanInfo()->GetTreatOutcome(), SCAN_TREAT_REMOVED);
        EXPECT_EQ(check->GetScanInfo()->GetTreatmentRecord()->a, 0u);
    }
}

TEST_F(ScanTreat, VirusNamesFromEventObjects) {
    const uint32_t VIRUS = SCAN_EVENT_VIRUS_FOUND, OTHER = SCAN_EVENT_OTHER_2;
    struct Case {
        const char* what;
        std::vector<std::pair<uint32_t, std::wstring>> events;  // kind, object
        std::vector<std::wstring> names;
    } cases[] = {
        {"innermost of mail>archive>path", {{VIRUS, L"C:\\t\\5.eml>pack.zip>dir/sub/evil.exe"}}, {L"evil.exe"}},
        {"trailing separators skipped", {{VIRUS, L"C:\\t\\5.eml>pack.zip>dir/evil.exe/>>"}}, {L"evil.exe"}},
        {"only separators: no entry", {{VIRUS, L">>>"}}, {}},
        {"before a detection nothing counts", {{OTHER, L"a>first"}, {VIRUS, L"a>second"}}, {L"second"}},
        {"after it every event adds one, the treatment context aside",
         {{VIRUS, L"m>one"}, {OTHER, L"m>two"}, {SCAN_EVENT_TREAT_CONTEXT, L"m>ctx"}, {VIRUS, L"m>one"}},
         {L"one", L"two", L"one"}},
    };
    Settings(1, 1, 1, 1);
    for (const Case& c : cases) {
        service.onCommand = [&c](IScanResult* sink, ScanCommand* cmd) {
            if (cmd->dwCommand != SCAN_CMD_SCAN) return;
            for (const auto& e : c.events) LocalScanService::Event(sink, e.first, 7, e.second.c_str());
        };
        check->ResetCheck();
        Check("Subject: s\r\n\r\n");
        std::vector<std::wstring> names;
        for (const VirusEntry& v : *check->GetScanInfo()->GetVirusList()) names.push_back(v.m_strName);
        EXPECT_EQ(names, c.names) << c.what;
    }
}

TEST_F(ScanTreat, StartScannerConnectsOnceAndPassesTheOptionStrings) {
    EXPECT_EQ(check->SetScanStrings(L"first", L"second"), E_FAIL);  // kept for the start
    Settings(1, 1, 1, 1);
    Check("Subject: s\r\n\r\n");
    Check("Subject: s\r\n\r\n");
    EXPECT_EQ(service.calls, (std::vector<std::string>{"CreateScanContext(mailmon,48,1,101)", "SetOptionStrings",
                                                       "Advise"}));
    EXPECT_EQ(service.option1, L"first");
    EXPECT_EQ(service.option2, L"second");
    EXPECT_EQ(service.commands.size(), 2u);
    EXPECT_EQ(check->SetScanStrings(L"third", nullptr), S_OK);
    EXPECT_EQ(service.option2, L"");

    CMailFileCheck noSite;
    EXPECT_EQ(noSite.StartScanner(), E_INVALIDARG);
    // A site given and taken back again: nothing to start from either.
    const LONG refs = site.RefCount();
    noSite.SetSite(&site);
    EXPECT_EQ(site.RefCount(), refs + 1);
    noSite.SetSite(nullptr);
    EXPECT_EQ(site.RefCount(), refs);
    EXPECT_EQ(noSite.StartScanner(), E_INVALIDARG);
}

TEST_F(ScanTreat, ContextRefusedMeansNoCommandReachesTheService) {
    service.failCreateContext = true;
    Settings(1, 1, 1, 1);
    Check("Subject: s\r\n\r\n");
    Check("Subject: s\r\n\r\n");
    EXPECT_EQ(service.commands.size(), 0u);
    // Not started again at every mail: the service pointer stays.
    EXPECT_EQ(site.log.Count("GetService(scan)"), 1);
    EXPECT_EQ(check->GetScanInfo()->GetStatus(), MAIL_STATUS_NONE);
}

namespace {
struct ScanRun {
    CMailFileCheck* check;
    std::wstring path;
};
DWORD WINAPI ScanThread(void* p) {
    auto* run = static_cast<ScanRun*>(p);
    run->check->ScanAndKill(run->path.c_str());
    return 0;
}
DWORD WINAPI StopThread(void* p) {
    static_cast<CMailFileCheck*>(p)->StopScanner();
    return 0;
}
}  // namespace

TEST_F(ScanTreat, StopWaitsForTheRunningCommand) {
    // A stop with no command ever run returns at once.
    CMailFileCheck idle;
    EXPECT_EQ(idle.StopScanner(), S_OK);

    Settings(1, 1, 1, 1);
    HANDLE entered = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    service.onCommand = [&](IScanResult*, ScanCommand*) {
        SetEvent(entered);
        WaitForSingleObject(release, 20000);
    };
    ScanRun run = {check, WriteMail(dir, "Subject: s\r\n\r\n")};
    ASSERT_EQ(check->LoadMailInfo(run.path.c_str(), 0), 1);
    HANDLE scan = CreateThread(nullptr, 0, &ScanThread, &run, 0, nullptr);
    ASSERT_EQ(WaitForSingleObject(entered, 10000), WAIT_OBJECT_0);
    HANDLE stop = CreateThread(nullptr, 0, &StopThread, check, 0, nullptr);
    EXPECT_EQ(WaitForSingleObject(stop, 300), static_cast<DWORD>(WAIT_TIMEOUT)) << "returned while the command ran";
    SetEvent(release);
    EXPECT_EQ(WaitForSingleObject(stop, 10000), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(scan, 10000), WAIT_OBJECT_0);
    for (HANDLE h : {entered, release, scan, stop}) CloseHandle(h);
    EXPECT_EQ(service.calls.back(), "ReleaseScanContext(mailmon)");

    // After the stop the check connects again, but no command reaches the service.
    service.onCommand = nullptr;
    const size_t before = service.commands.size();
    ScanCommand cmd = {};
    cmd.dwCommand = SCAN_CMD_SCAN;
    check->ScanAndKill(run.path.c_str());
    EXPECT_EQ(check->ScanLink().SubmitScanCommand(&cmd), S_FALSE);
    EXPECT_EQ(service.commands.size(), before);
}

namespace {
DWORD WINAPI HostSetsStrings(void* p) {
    static_cast<CMailFileCheck*>(p)->SetScanStrings(L"x", L"y");
    return 0;
}
}  // namespace

// The scan-service pointers are used and let go under one lock: a stop that
// comes while a host thread passes the option strings to the context waits
// for it, rather than releasing the context under it.
TEST_F(ScanTreat, StopWaitsForTheOptionStrings) {
    Settings(1, 1, 1, 1);
    Check("Subject: s\r\n\r\n");  // connects
    HANDLE entered = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    service.onOptions = [&] {
        SetEvent(entered);
        WaitForSingleObject(release, 20000);
    };
    HANDLE setter = CreateThread(nullptr, 0, &HostSetsStrings, check, 0, nullptr);
    ASSERT_EQ(WaitForSingleObject(entered, 10000), WAIT_OBJECT_0);
    HANDLE stop = CreateThread(nullptr, 0, &StopThread, check, 0, nullptr);
    EXPECT_EQ(WaitForSingleObject(stop, 300), static_cast<DWORD>(WAIT_TIMEOUT))
        << "the context was let go while the host used it";
    SetEvent(release);
    EXPECT_EQ(WaitForSingleObject(setter, 10000), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(stop, 10000), WAIT_OBJECT_0);
    for (HANDLE h : {entered, release, setter, stop}) CloseHandle(h);
    service.onOptions = nullptr;
    const auto& calls = service.calls;
    const auto options = std::find(calls.rbegin(), calls.rend(), "SetOptionStrings");
    const auto released = std::find(calls.rbegin(), calls.rend(), "ReleaseScanContext(mailmon)");
    ASSERT_NE(released, calls.rend());
    EXPECT_TRUE(released < options) << "released before the option strings were passed";
    EXPECT_EQ(check->SetScanStrings(L"a", L"b"), E_FAIL) << "a context is still held";
}

namespace {
DWORD WINAPI HostSetters(void* p) {
    auto* check = static_cast<CMailFileCheck*>(p);
    const uint32_t s[4] = {1, 1, 1, 1};
    check->SetScanSettings(s);
    check->SetScanStrings(L"a", L"b");
    return 0;
}
bool SettersReturn(CMailFileCheck* check) {
    HANDLE h = CreateThread(nullptr, 0, &HostSetters, check, 0, nullptr);
    const bool ok = WaitForSingleObject(h, 10000) == WAIT_OBJECT_0;
    CloseHandle(h);
    return ok;
}
}  // namespace

TEST_F(WorkerCheck, VerdictAndReportFollowTheScan) {
    const std::string infected = "Subject: Hello\r\nFrom: a@x.example\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n"
        "--b\r\nContent-Type: text/plain\r\n\r\nhello\r\n--b\r\nContent-Type: application/octet-stream; name=eicar.com\r\n"
        "Content-Transfer-Encoding: base64\r\n\r\n" + Base64Lines(fakehost::EICAR_TEST_STRING) + "--b--\r\n.\r\n";
    const std::string clean = "Subject: Hello\r\nContent-Type: text/plain\r\n\r\nhello\r\n.\r\n";
    const std::string found = "ReportVirusRecord(8193)";
    auto result = [](uint32_t code, const char* rest) {
        return "ReportScanResult(" + std::to_string(code) + "," + rest + ")";
    };
    const std::string eicar = "8193,eicar.com";
    const int DELIVER = MAIL_VERDICT_DELIVER, REFUSE = MAIL_VERDICT_REFUSE;
    struct Case {
        const char* what;
        uint32_t enable, mode, noTreat;
        bool infected, absent, treatResult;
        int verdict;
        bool removed;
        std::vector<std::string> reports;
    } cases[] = {
        {"scanning off", 0, 1, 1, true, false, true, DELIVER, false, {}},
        {"no scan service: delivered as it is", 1, 1, 0, true, true, true, DELIVER, false, {}},
        {"clean", 1, 1, 1, false, false, true, DELIVER, false, {}},
        {"clean, every mail reported", 1, 2, 1, false, false, true, DELIVER, false,
         {result(SCAN_RESULT_SCANNED, "0,(null)")}},
        {"left", 1, 1, 1, true, false, true, DELIVER, false, {found, result(SCAN_RESULT_KEPT, eicar.c_str())}},
        {"removed", 1, 1, 0, true, false, true, DELIVER, true, {found, result(SCAN_RESULT_REMOVED, eicar.c_str())}},
        {"no treatment result: refused", 1, 1, 0, true, false, false, REFUSE, true,
         {found, result(SCAN_RESULT_REMOVAL_FAILED, eicar.c_str())}},
    };
    for (const Case& c : cases) {
        Settings(c.enable, c.mode, 1, c.noTreat);
        scan.m_bAbsent = c.absent;
        scan.m_bCallTreatResult = c.treatResult;
        check->Mail().SetDeliverTreated(true);
        site.log.Clear();
        const std::string mail = c.infected ? infected : clean;
        std::string after;
        EXPECT_EQ(Deliver(mail, &after), c.verdict) << c.what;
        EXPECT_EQ(Reports(), c.reports) << c.what;
        if (!c.enable) {
            EXPECT_EQ(site.log.Count("GetService(scan)"), 0) << c.what;
        }
        if (c.removed) {
            EXPECT_EQ(after.find("eicar.com"), std::string::npos) << c.what;
            EXPECT_EQ(after.find("Subject: ") , after.find(c.treatResult ? "Subject: <The Virus is Killed by quillon oru!>Hello"
                                                                         : "Subject: QUILLON_EMAIL_VIRUS_KILL_ERROR: 0Hello"))
                << c.what << "\n" << after;
        } else {
            EXPECT_EQ(after, mail) << c.what;
        }
    }
}

TEST_F(WorkerCheck, FaultInsideTheServiceLeavesNothingStuck) {
    const std::string infected = "Subject: Hello\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n"
        "Content-Type: application/octet-stream; name=eicar.com\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
        Base64Lines(fakehost::EICAR_TEST_STRING) + "--b--\r\n.\r\n";
    Settings(1, 1, 1, 0);
    struct Case {
        const char* what;
        fakehost::FakeScanService::Fault fault;
        uint32_t command;
    } cases[] = {
        {"access violation in the scan", fakehost::FakeScanService::FAULT_ACCESS_VIOLATION, SCAN_CMD_SCAN},
        {"foreign C++ exception in the removal", fakehost::FakeScanService::FAULT_FOREIGN_THROW, SCAN_CMD_TREAT_REMOVE},
    };
    for (const Case& c : cases) {
        scan.m_eFault = c.fault;
        scan.m_dwFaultCommand = c.command;
        EXPECT_EQ(Deliver(infected), MAIL_VERDICT_DELIVER) << c.what;
        EXPECT_EQ(check->GetScanInfo(), nullptr) << c.what;
        EXPECT_TRUE(SettersReturn(check)) << c.what << ": a host setter blocks";
        Settings(1, 1, 1, 0);  // as before the setters ran

        // The next mail is checked: its scan reaches the service.
        scan.m_eFault = fakehost::FakeScanService::FAULT_NONE;
        const size_t before = scan.Commands().size();
        std::string after;
        EXPECT_EQ(Deliver(infected, &after), MAIL_VERDICT_DELIVER) << c.what;
        EXPECT_EQ(scan.Commands().size(), before + 2) << c.what;
        EXPECT_EQ(after.find("eicar.com"), std::string::npos) << c.what;
    }
    HANDLE stop = CreateThread(nullptr, 0, &StopThread, check, 0, nullptr);
    EXPECT_EQ(WaitForSingleObject(stop, 10000), WAIT_OBJECT_0) << "Stop hangs";
    CloseHandle(stop);
}

// A fault while the worker holds one of the check object's locks: the
// start passes the option strings to the service under their lock.
TEST_F(ScanTreat, FaultUnderALockLeavesItFree) {
    WSADATA wsa;
    WSAStartup(0x0202, &wsa);
    CMailMonitor* monitor = new CMailMonitor();
    monitor->UseFileCheck(check);
    MSG msg;
    PeekMessageW(&msg, nullptr, WM_USER, WM_USER, PM_NOREMOVE);
    monitor->PostVerdictsTo(GetCurrentThreadId());
    Settings(1, 1, 1, 1);
    bool armed = true;
    service.onOptions = [&] {
        if (armed) *static_cast<volatile int*>(nullptr) = 1;
    };
    for (int mail = 0; mail < 2; ++mail) {
        CSMTPConnect session(1, monitor, L"");
        session.m_TempFile.m_nNumber = 900200 + mail;
        wchar_t path[MAX_PATH];
        session.m_TempFile.GetFilePath(path);
        fakehost::WriteFileBytes(path, "Subject: s\r\n\r\n");
        monitor->CheckCapturedMail(&session);
        ASSERT_TRUE(PeekMessageW(&msg, nullptr, WM_MAIL_CHECKED, WM_MAIL_CHECKED, PM_REMOVE));
        EXPECT_EQ(msg.lParam, MAIL_VERDICT_DELIVER);
        if (mail == 0) {
            armed = false;
            EXPECT_TRUE(SettersReturn(check)) << "the option strings' lock is still held";
        }
    }
    // The start abandoned half way was given back: the second mail started
    // afresh and its scan reached the service.
    EXPECT_EQ(service.commands.size(), 1u);
    HANDLE stop = CreateThread(nullptr, 0, &StopThread, check, 0, nullptr);
    EXPECT_EQ(WaitForSingleObject(stop, 10000), WAIT_OBJECT_0) << "Stop hangs";
    CloseHandle(stop);
    delete monitor;
}

// Rewritten Subjects are left for a standard reader to check: each case
// writes the mail before and after and the notice; check_subjects.py reads
// them with Python's email package.
TEST_F(ScanTreat, SubjectNoticeKeepsTheOriginalSubject) {
    const std::wstring out = fakehost::HostPath(QL_SUBJECT_DIR);
    CreateDirectoryW(out.c_str(), nullptr);
    struct Case {
        const char* name;
        std::string field;
        std::u16string expected;  // the record's Subject after the notice
    } cases[] = {
        {"ascii", "Subject: Hello\r\n", u"Hello"},
        {"utf8", "Subject: =?utf-8?B?R3LDvMOfZSBhdXMgS8O2bG4=?=\r\n", u"Gr\u00fc\u00dfe aus K\u00f6ln"},
        {"gb2312", "Subject: =?gb2312?B?xOO6ww==?=\r\n", u"\u4f60\u597d"},
        {"mixed", "Subject: Re: =?gb2312?B?xOO6ww==?= and =?utf-8?Q?K=C3=B6ln?=\r\n", u"Re: \u4f60\u597d and K\u00f6ln"},
        {"long", "Subject: =?utf-8?B?"
                 "5L2g5aW95L2g5aW95L2g5aW95L2g5aW95L2g5aW95L2g5aW95L2g5aW95L2g5aW95L2g5aW95L2g5aW95L2g5aW95L2g5aW9?=\r\n",
         u"\u4f60\u597d\u4f60\u597d\u4f60\u597d\u4f60\u597d\u4f60\u597d\u4f60\u597d\u4f60\u597d\u4f60\u597d"
         u"\u4f60\u597d\u4f60\u597d\u4f60\u597d\u4f60\u597d"},
        {"blanks", "Subject:  two  spaces \r\n", u"two  spaces "},
        {"none", "", u""},
    };
    Settings(1, 1, 1, 0);
    Detect(SCAN_TREAT_REMOVED);
    for (const Case& c : cases) {
        check->ResetCheck();
        const std::string mail = MailWithSubject(c.field);
        const std::wstring path = Check(mail);
        EXPECT_EQ(check->GetScanInfo()->GetStatus(), MAIL_STATUS_VIRUS_REMOVAL) << c.name;
        EXPECT_EQ(U16(check->GetScanInfo()->GetSubject()), c.expected) << c.name;
        const std::wstring base = out + L"\\" + std::wstring(c.name, c.name + strlen(c.name));
        fakehost::WriteFileBytes(base + L".before.eml", mail);
        fakehost::WriteFileBytes(base + L".after.eml", fakehost::ReadFileBytes(path));
        fakehost::WriteFileBytes(base + L".notice", kNotice);
    }
    EXPECT_EQ(EncodeSubjectValue(std::wstring(kNoticeW) + L"Hello"), std::string(kNotice) + "Hello");
}
