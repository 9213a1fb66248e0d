// The whole check of one captured mail as the worker runs it (load, virus
// scan and treatment, filtering pass, verdict, report) with the substitute
// host's scan service: a virus and the filter rules together, a mail that
// cannot be loaded, and what the scan connection leaves the host at a stop.
#include <gtest/gtest.h>

#include <winsock2.h>
#include <windows.h>

#include "ScanTestUtil.h"
#include "WorkerCheck.h"

using namespace qldk::qlcom;
using namespace scantest;
using qlfilter::KEYWORD_FLAG_BLOCK;
using qlfilter::KEYWORD_FLAG_MASK;

namespace {

const char kNotice[] = "This email is filtered by quillon oru";
const char kKilled[] = "Subject: <The Virus is Killed by quillon oru!>Hello";

// A text part with a word the rules look for, and the test virus attached.
std::string InfectedMail(const char* text) {
    return std::string("Subject: Hello\r\nFrom: a@x.example\r\nTo: b@y.example\r\n"
                       "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\nContent-Type: text/plain\r\n\r\n") +
           text + "\r\n--b\r\nContent-Type: application/octet-stream; name=eicar.com\r\n"
                  "Content-Transfer-Encoding: base64\r\n\r\n" +
           Base64Lines(fakehost::EICAR_TEST_STRING) + "--b--\r\n.\r\n";
}

// Loads nothing, as a load that ran out of memory: the record holds the mail
// type only.
class UnloadableCheck : public CMailFileCheck {
public:
    int LoadMailInfo(const wchar_t*, uint32_t mailType) override {
        CMailFileCheck::LoadMailInfo(nullptr, mailType);
        return 0;
    }
};

// The worker's check with the policy service and the rules.
class WholeCheck : public WorkerCheck {
protected:
    void SetUp() override {
        WorkerCheck::SetUp();
        monitor->UseHostServices(&site.netFilter, &site.policy);
        check->SetPolicyService(&site.policy);
    }
    void Use(CMailFileCheck* next) {
        WorkerCheck::Use(next);
        check->SetPolicyService(&site.policy);
    }
    void Settings(uint32_t noTreat) { WorkerCheck::Settings(1, 1, 1, noTreat); }
    // A record-only (action 0) or blocking policy on the Subject; a keyword
    // rule with flags; options on.
    void Rules(const wchar_t* policySubject, uint32_t action, const wchar_t* keyword, uint32_t flags) {
        std::vector<AuditPolicyRecord> policies;
        if (policySubject) policies.push_back({3, policySubject, L"", L"", 0, action});
        AuditPolicyBuffer buffer = {nullptr, {policies.data(), policies.data() + policies.size(), nullptr}};
        check->SetAuditPolicy(&buffer);
        std::vector<KeywordRuleRecord> rules(keyword ? 1 : 0);
        const wchar_t* words[] = {keyword};
        if (keyword) {
            rules[0] = {};
            rules[0].dwCategoryMask = 2;
            rules[0].Window.dwKind = qlfilter::WINDOW_PERIOD;
            rules[0].Window.period.llStart = 0;
            rules[0].Window.period.llEnd = INT64_MAX;
            rules[0].dwActionFlags = flags;
            rules[0].vecKeywords = {words, words + 1, nullptr};
        }
        KeywordRuleStore store = {nullptr, 2, 1, 0, {rules.data(), rules.data() + rules.size(), nullptr}};
        check->SetKeywordRules(&store);
        KeywordOptions options = {1, 0};
        check->SetKeywordOptions(&options);
    }
};

// What the host hears of the test virus and of InfectedMail's rules.
std::string ScanResult(uint32_t code) { return "ReportScanResult(" + std::to_string(code) + ",8193,eicar.com)"; }
std::string FilterEvent(uint32_t mailType, uint32_t action) {
    return "ReportFilterEvent(" + std::to_string(mailType) + ",Hello,a@x.example,b@y.example," +
           std::to_string(action) + ")";
}
const std::string kFound = "ReportVirusRecord(8193)";
const std::string kRemoved = ScanResult(SCAN_RESULT_REMOVED);
const std::string kLeft = ScanResult(SCAN_RESULT_KEPT);
const std::string kRecorded = FilterEvent(MAIL_TYPE_SMTP, FILTER_ACTION_RECORDED);

}  // namespace

// A detectable attachment switches no rule off, and a policy hides no virus:
// the filtering pass runs on the cleaned mail after a removal, and its bits
// join the scan's.
TEST_F(WholeCheck, VirusAndRulesTogether) {
    const int DELIVER = MAIL_VERDICT_DELIVER, REFUSE = MAIL_VERDICT_REFUSE;
    struct Case {
        const char* what;
        uint32_t mailType, noTreat;
        const wchar_t* policy;  // Subject pattern of a record-only policy, or null
        uint32_t keywordFlags;  // of "forbidden"; 0 no rule
        int verdict;
        const char* fileHas;    // null: the file is gone
        std::vector<std::string> reports;
    } cases[] = {
        {"block keyword, virus removed: refused", MAIL_TYPE_SMTP, 0, nullptr, KEYWORD_FLAG_BLOCK, REFUSE, nullptr,
         {kFound, kRemoved, FilterEvent(MAIL_TYPE_SMTP, FILTER_ACTION_BLOCKED), "ReportKeywordHit(forbidden)"}},
        {"block keyword, virus removed: the notice", MAIL_TYPE_POP3, 0, nullptr, KEYWORD_FLAG_BLOCK, DELIVER, kNotice,
         {kFound, kRemoved, FilterEvent(MAIL_TYPE_POP3, FILTER_ACTION_BLOCKED), "ReportKeywordHit(forbidden)"}},
        {"mask keyword, virus removed: masked, still clean", MAIL_TYPE_SMTP, 0, nullptr, KEYWORD_FLAG_MASK, DELIVER,
         "a ********* word", {kFound, kRemoved, "ReportKeywordHit(forbidden)"}},
        {"record-only policy, virus left", MAIL_TYPE_SMTP, 1, L"Hell", 0, DELIVER, "eicar.com",
         {kFound, kLeft, kRecorded}},
        {"record-only policy, virus removed", MAIL_TYPE_SMTP, 0, L"Hell", 0, DELIVER, kKilled,
         {kFound, kRemoved, kRecorded}},
    };
    for (const Case& c : cases) {
        Settings(c.noTreat);
        Rules(c.policy, 0, c.keywordFlags ? L"forbidden" : nullptr, c.keywordFlags);
        check->Mail().SetDeliverTreated(true);
        site.log.Clear();
        std::string after;
        EXPECT_EQ(Deliver(InfectedMail("a forbidden word"), &after, c.mailType), c.verdict) << c.what;
        std::vector<std::string> reports = Reports();
        // The keyword summary closes the keyword report; its fields are the
        // report's own tests'.
        if (!reports.empty() && reports.back().rfind("ReportKeywordSummary", 0) == 0) reports.pop_back();
        EXPECT_EQ(reports, c.reports) << c.what;
        if (!c.fileHas) {
            EXPECT_EQ(after, "") << c.what;
            continue;
        }
        EXPECT_NE(after.find(c.fileHas), std::string::npos) << c.what << "\n" << after;
        if (c.noTreat == 0) {
            // Whatever the pass wrote, it wrote from the cleaned mail.
            EXPECT_EQ(after.find("eicar.com"), std::string::npos) << c.what << "\n" << after;
        }
        if (c.keywordFlags) {
            EXPECT_EQ(after.find("forbidden"), std::string::npos) << c.what << "\n" << after;
        }
    }
}

// A mail the load could not take is scanned and treated by its path; only
// the checks that need the parsed mail are left out.
TEST_F(WholeCheck, UnloadedMailIsStillScanned) {
    Use(new UnloadableCheck());
    // Rules that would refuse any loaded mail.
    Rules(L"", 1, L"forbidden", KEYWORD_FLAG_BLOCK);
    struct Case {
        const char* what;
        uint32_t enable, noTreat;
        int verdict;
        const char* fileHas;
        std::vector<std::string> reports;
    } cases[] = {
        {"removed, the notice before the mail's own Subject", 1, 0, MAIL_VERDICT_DELIVER, kKilled, {kFound, kRemoved}},
        {"found, left", 1, 1, MAIL_VERDICT_DELIVER, "eicar.com", {kFound, kLeft}},
        {"scanning off", 0, 1, MAIL_VERDICT_DELIVER, "eicar.com", {}},
    };
    for (const Case& c : cases) {
        WorkerCheck::Settings(c.enable, 1, 1, c.noTreat);
        site.log.Clear();
        const size_t before = scan.Commands().size();
        std::string after;
        EXPECT_EQ(Deliver(InfectedMail("a forbidden word"), &after), c.verdict) << c.what;
        EXPECT_EQ(scan.Commands().size(), before + (c.enable ? 2 : 0)) << c.what;
        EXPECT_EQ(Reports(), c.reports) << c.what;
        EXPECT_NE(after.find(c.fileHas), std::string::npos) << c.what << "\n" << after;
        if (c.enable && !c.noTreat) EXPECT_EQ(after.find("eicar.com"), std::string::npos) << c.what;
        EXPECT_NE(after.find("forbidden"), std::string::npos) << c.what << ": the text was never read";
    }
}

namespace {
DWORD WINAPI StopMonitor(void* p) {
    static_cast<CMailMonitor*>(p)->Stop();
    return 0;
}

// Stands in for the socket thread: when Stop asks it to end, it says so and
// ends only once the test lets it, so that a mail reaches the worker after
// the scanner's first stop.
struct HeldSocketThread {
    HANDLE quitSeen = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE mayEnd = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    static DWORD WINAPI Run(void* p) {
        auto* self = static_cast<HeldSocketThread*>(p);
        MSG msg;
        while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
        }
        SetEvent(self->quitSeen);
        WaitForSingleObject(self->mayEnd, 20000);
        return 0;
    }
    ~HeldSocketThread() {
        CloseHandle(quitSeen);
        CloseHandle(mayEnd);
    }
};
}  // namespace

// Stop and Uninit give back everything the scan connection took from the
// host, also the connection the worker makes again for a mail it checks
// after the scanner's first stop.
TEST_F(WholeCheck, StopLeavesTheHostNothing) {
    Settings(1);
    HeldSocketThread socketThread;
    ASSERT_TRUE(monitor->StartSocketThreadWith([](void* p) { HeldSocketThread::Run(p); }, &socketThread));
    ASSERT_TRUE(monitor->StartWorkerThread());
    auto post = [&](int i) {
        auto* session = new CSMTPConnect(1, monitor, L"C:\\client.exe");
        session->m_TempFile.m_nNumber = 900300 + i;
        wchar_t path[MAX_PATH];
        session->m_TempFile.GetFilePath(path);
        fakehost::WriteFileBytes(path, InfectedMail("text"));
        return monitor->PostMailToWorker(session) != FALSE;
    };
    ASSERT_TRUE(post(0));
    ASSERT_EQ(WaitForSingleObject(scan.CommandStarted(), 10000), WAIT_OBJECT_0);
    HANDLE stop = CreateThread(nullptr, 0, &StopMonitor, monitor, 0, nullptr);
    ASSERT_EQ(WaitForSingleObject(socketThread.quitSeen, 20000), WAIT_OBJECT_0);
    EXPECT_EQ(site.log.Count("ReleaseScanContext"), 1) << "the scanner was not stopped first";
    EXPECT_TRUE(post(1));
    SetEvent(socketThread.mayEnd);
    ASSERT_EQ(WaitForSingleObject(stop, 20000), WAIT_OBJECT_0) << "Stop hangs";
    CloseHandle(stop);
    EXPECT_EQ(site.log.Count("CreateScanContext"), 2) << "the second mail did not connect again";
    EXPECT_EQ(scan.OpenContexts(), 0);
    EXPECT_EQ(scan.Sink(), nullptr) << "still advised";
    EXPECT_EQ(scan.RefCount(), 1) << "the scan service is still held";
    monitor->Uninit();
    EXPECT_EQ(scan.OpenContexts(), 0);
    EXPECT_EQ(site.log.Count("CreateScanContext"), site.log.Count("ReleaseScanContext"));
}
