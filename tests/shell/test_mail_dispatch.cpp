// The worker's check of one captured mail: the verdict it posts back for each
// outcome of the check, and the guard that keeps a faulting check from taking
// the worker (or the host) down.
#include <gtest/gtest.h>

#include <winsock2.h>
#include <windows.h>

#include "scan/MailFileCheck.h"
#include "session/POP3Connect.h"
#include "session/SMTPConnect.h"
#include "shell/MailMonitor.h"
#include "tests/scan/WorkerCheck.h"
#include "tests/support/ForeignFrames.h"

using qldk::qlcom::MAIL_TYPE_POP3;
using qldk::qlcom::MAIL_TYPE_SMTP;

namespace {

// Stands in for the whole check: what the load, the scan and the filtering
// pass leave in the record is set by the test.
class ScriptedCheck : public CMailFileCheck {
public:
    enum Fault { NONE, ACCESS_VIOLATION, STACK_OVERFLOW, CPP_THROW, FOREIGN_THROW, BAD_READ_PTR, SELF_HANDLED };
    bool load = true;
    uint32_t statusAfterScan = 0;
    uint32_t filterBits = 0;
    Fault fault = NONE;
    bool touchFile = false;
    enum WriteBack { WRITE_OK, WRITE_FAILED, WRITE_FAILED_THEN_THROW } writeBack = WRITE_OK;
    const char* offered = nullptr;
    int filterCalls = 0;
    BOOL probed = FALSE;
    fakehost::FrameCalls engineCalls;

    int LoadMailInfo(const wchar_t*, uint32_t mailType) override {
        offered = Mail().OfferedBytes();
        if (touchFile) Mail().MarkFileTouched();
        if (fault == ACCESS_VIOLATION) *static_cast<volatile int*>(nullptr) = 1;
        if (fault == STACK_OVERFLOW) Deep(0);
        if (fault == CPP_THROW) throw std::bad_alloc();
        if (fault == FOREIGN_THROW) fakehost::RaiseForeignCppException();
        // Exceptions the checked code raises and handles itself.
        if (fault == BAD_READ_PTR) probed = IsBadReadPtr(fakehost::FreedPage(), 4);
        if (fault == SELF_HANDLED) {
            fakehost::ForeignFrame engine(&engineCalls, fakehost::MSVC_CPP_EXCEPTION);
            engine.Run([] { RaiseException(fakehost::MSVC_CPP_EXCEPTION, 0, 0, nullptr); });
        }
        if (!load) return 0;
        // A record that holds the mail type only, as a load without a file.
        CMailFileCheck::LoadMailInfo(nullptr, mailType);
        return 1;
    }
    HRESULT ScanAndKill(const wchar_t*) override {
        GetScanInfo()->SetStatus(statusAfterScan);
        return S_OK;
    }
    uint32_t FilterMail(uint32_t) override {
        ++filterCalls;
        if (writeBack != WRITE_OK) Mail().MarkWriteBackFailed();
        if (writeBack == WRITE_FAILED_THEN_THROW) throw std::bad_alloc();
        GetScanInfo()->SetStatus(GetScanInfo()->GetStatus() | filterBits);
        return GetScanInfo()->GetStatus();
    }
    __attribute__((noinline)) int Deep(int n) {
        volatile char pad[256];
        pad[0] = static_cast<char>(n);
        return Deep(n + 1) + pad[0];
    }
};

// The worker's fixture, with the scripted check in place of the real one.
class MailDispatch : public scantest::WorkerCheck {
protected:
    void SetUp() override {
        WorkerCheck::SetUp();
        script = new ScriptedCheck();
        Use(script);
    }

    // The verdict posted for session, or -1 when none came.
    int TakeVerdict(CMailConnect* session) {
        MSG msg;
        for (int i = 0; i < 200; ++i) {
            if (PeekMessageW(&msg, nullptr, WM_MAIL_CHECKED, WM_MAIL_CHECKED, PM_REMOVE)) {
                EXPECT_EQ(reinterpret_cast<CMailConnect*>(msg.wParam), session);
                return static_cast<int>(msg.lParam);
            }
            Sleep(10);
        }
        return -1;
    }

    ScriptedCheck* script = nullptr;  // owned by the fixture, as its check
};

}  // namespace

TEST_F(MailDispatch, VerdictFollowsStatusAndMailType) {
    // Short names for the table's status bits and verdicts.
    const uint32_t CLEAN = MAIL_STATUS_NONE, BLOCKED = MAIL_STATUS_BLOCKED, RECORDED = MAIL_STATUS_AUDIT_RECORDED,
                   REMOVAL = MAIL_STATUS_VIRUS_REMOVAL, KEPT = MAIL_STATUS_VIRUS_KEPT, EVERY = MAIL_STATUS_REPORT_EVERY;
    const int DELIVER = MAIL_VERDICT_DELIVER, REFUSE = MAIL_VERDICT_REFUSE;
    struct Case {
        DWORD mailType;
        uint32_t scan, filter, deliverTreated;
        int verdict, filterCalls;
    } cases[] = {
        {MAIL_TYPE_SMTP, CLEAN, CLEAN, 1, DELIVER, 1},              // clean
        {MAIL_TYPE_SMTP, CLEAN, BLOCKED, 1, REFUSE, 1},             // blocked by an audit rule
        {MAIL_TYPE_SMTP, REMOVAL, CLEAN, 1, DELIVER, 1},            // removed: the cleaned mail is filtered too
        {MAIL_TYPE_SMTP, REMOVAL, BLOCKED, 1, REFUSE, 1},           // removed, then blocked by the filter
        {MAIL_TYPE_SMTP, REMOVAL, CLEAN, 0, REFUSE, 1},             // removal brought no result
        {MAIL_TYPE_SMTP, EVERY | REMOVAL, BLOCKED, 1, REFUSE, 1},   // removed and blocked: block wins
        {MAIL_TYPE_SMTP, KEPT, CLEAN, 0, DELIVER, 1},               // found, not removed: still delivered
        {MAIL_TYPE_SMTP, EVERY, RECORDED, 1, DELIVER, 1},           // recorded only
        {MAIL_TYPE_POP3, CLEAN, BLOCKED, 1, DELIVER, 1},            // POP3 is always delivered
        {MAIL_TYPE_POP3, REMOVAL, CLEAN, 0, DELIVER, 1},
    };
    for (const Case& c : cases) {
        CMailConnect* session = c.mailType == MAIL_TYPE_SMTP
                                    ? static_cast<CMailConnect*>(new CSMTPConnect(1, monitor, L"C:\\client.exe"))
                                    : new CPOP3Connect(1, monitor, L"C:\\client.exe");
        script->statusAfterScan = c.scan;
        script->filterBits = c.filter;
        script->Mail().SetDeliverTreated(c.deliverTreated != 0);
        script->filterCalls = 0;
        monitor->CheckCapturedMail(session);
        EXPECT_EQ(TakeVerdict(session), c.verdict) << c.mailType << " status " << c.scan << "|" << c.filter;
        EXPECT_EQ(script->filterCalls, c.filterCalls) << c.scan;
        // The record stays for the report until the next check.
        ASSERT_NE(script->GetScanInfo(), nullptr);
        EXPECT_EQ(script->GetScanInfo()->GetProcessPath(), std::wstring(L"C:\\client.exe"));
        delete session;
    }
}

// A rewrite that could not be written: the mail is refused by either
// protocol, also when the check fails after it.
TEST_F(MailDispatch, FailedWriteBackIsRefused) {
    for (DWORD mailType : {MAIL_TYPE_SMTP, MAIL_TYPE_POP3}) {
        for (auto writeBack : {ScriptedCheck::WRITE_FAILED, ScriptedCheck::WRITE_FAILED_THEN_THROW}) {
            CMailConnect* session = mailType == MAIL_TYPE_SMTP
                                        ? static_cast<CMailConnect*>(new CSMTPConnect(1, monitor, L"C:\\client.exe"))
                                        : new CPOP3Connect(1, monitor, L"C:\\client.exe");
            script->statusAfterScan = MAIL_STATUS_NONE;
            script->filterBits = MAIL_STATUS_BLOCKED;
            script->writeBack = writeBack;
            monitor->CheckCapturedMail(session);
            EXPECT_EQ(TakeVerdict(session), MAIL_VERDICT_REFUSE) << mailType << " " << writeBack;
            delete session;
        }
    }
    script->writeBack = ScriptedCheck::WRITE_OK;
}

// The session's copy of a small mail is what the check parses, and what goes
// out only where nothing may have changed the file.
TEST_F(MailDispatch, CopyGoesOutOnlyWhereTheCheckLeftTheFileAlone) {
    struct Case {
        bool copy, touched;
        ScriptedCheck::Fault fault;
        BOOL deliverCopy;
    } cases[] = {
        {true, false, ScriptedCheck::NONE, TRUE},
        {true, true, ScriptedCheck::NONE, FALSE},               // rewritten, or handed to the scan service
        {true, false, ScriptedCheck::ACCESS_VIOLATION, FALSE},  // a check cut short may have half written it
        {false, false, ScriptedCheck::NONE, FALSE},             // too large to be kept: the file goes out
    };
    for (const Case& c : cases) {
        CPOP3Connect session(1, monitor, L"C:\\client.exe");
        const char mail[] = "Subject: s\r\n\r\nbody\r\n.\r\n";
        if (c.copy) {
            session.m_MailCopy.assign(mail, mail + sizeof(mail));  // with its zero
            session.m_bCopyKept = TRUE;
        }
        script->touchFile = c.touched;
        script->fault = c.fault;
        script->offered = nullptr;
        monitor->CheckCapturedMail(&session);
        EXPECT_EQ(TakeVerdict(&session), MAIL_VERDICT_DELIVER);
        EXPECT_EQ(session.m_bDeliverCopy, c.deliverCopy) << c.copy << c.touched << c.fault;
        if (c.fault == ScriptedCheck::NONE) {
            EXPECT_EQ(script->offered, c.copy ? session.m_MailCopy.data() : nullptr);
        }
        // Given back as it was given (the process-wide count never saw it).
        std::vector<char>().swap(session.m_MailCopy);
        session.m_bCopyKept = FALSE;
    }
}

TEST_F(MailDispatch, UnloadableMailIsDeliveredAsCaptured) {
    script->load = false;
    CSMTPConnect session(1, monitor, L"");
    monitor->CheckCapturedMail(&session);
    EXPECT_EQ(TakeVerdict(&session), MAIL_VERDICT_DELIVER);
    EXPECT_EQ(script->GetScanInfo(), nullptr);
    EXPECT_EQ(script->filterCalls, 0);
}

TEST_F(MailDispatch, NoVerdictWithoutSocketThread) {
    monitor->PostVerdictsTo(0);  // to the socket thread, and none runs
    CPOP3Connect session(1, monitor, L"");
    monitor->CheckCapturedMail(&session);
    EXPECT_EQ(TakeVerdict(&session), -1);
}

namespace {
struct WorkerRun {
    CMailMonitor* monitor;
    CMailConnect* sessions[3];
};
DWORD WINAPI WorkerSizedThread(void* p) {
    auto* run = static_cast<WorkerRun*>(p);
    for (CMailConnect* s : run->sessions) run->monitor->CheckCapturedMail(s);
    return 7;
}
}  // namespace

TEST_F(MailDispatch, FaultingCheckIsDeliveredAndTheWorkerGoesOn) {
    for (auto fault : {ScriptedCheck::ACCESS_VIOLATION, ScriptedCheck::STACK_OVERFLOW, ScriptedCheck::CPP_THROW,
                       ScriptedCheck::FOREIGN_THROW}) {
        script->fault = fault;
        script->statusAfterScan = MAIL_STATUS_BLOCKED;  // would block, had the check finished
        CSMTPConnect a(1, monitor, L""), b(1, monitor, L""), c(1, monitor, L"");
        // Three mails in a row on a thread with the worker's 1 MiB stack:
        // every one faults, every one is answered.
        WorkerRun run = {monitor, {&a, &b, &c}};
        HANDLE h = CreateThread(nullptr, 1 << 20, &WorkerSizedThread, &run, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
        ASSERT_EQ(WaitForSingleObject(h, 60000), WAIT_OBJECT_0);
        DWORD exitCode = 0;
        GetExitCodeThread(h, &exitCode);
        CloseHandle(h);
        EXPECT_EQ(exitCode, 7u) << fault;
        for (CMailConnect* s : run.sessions) EXPECT_EQ(TakeVerdict(s), MAIL_VERDICT_DELIVER) << fault;
        EXPECT_EQ(script->GetScanInfo(), nullptr) << "check state reset after the fault";
    }
    // And a normal check after the faults still works.
    script->fault = ScriptedCheck::NONE;
    CSMTPConnect d(1, monitor, L"");
    monitor->CheckCapturedMail(&d);
    EXPECT_EQ(TakeVerdict(&d), MAIL_VERDICT_REFUSE);
}

TEST_F(MailDispatch, ExceptionsTheCheckHandlesItselfLeaveTheCheckAlone) {
    // A probe of a bad pointer and an engine catching its own C++ exception
    // are no fault of the check: it runs to its end and blocks the mail.
    script->statusAfterScan = MAIL_STATUS_BLOCKED;
    for (auto fault : {ScriptedCheck::BAD_READ_PTR, ScriptedCheck::SELF_HANDLED}) {
        script->fault = fault;
        CSMTPConnect session(1, monitor, L"");
        monitor->CheckCapturedMail(&session);
        EXPECT_EQ(TakeVerdict(&session), MAIL_VERDICT_REFUSE) << fault;
        EXPECT_NE(script->GetScanInfo(), nullptr) << fault;
    }
    EXPECT_TRUE(script->probed);
    EXPECT_EQ(script->engineCalls.nSearch, 1);
}

TEST_F(MailDispatch, WorkerChecksOnlyLiveSessions) {
    script->statusAfterScan = MAIL_STATUS_BLOCKED;
    ASSERT_TRUE(monitor->StartWorkerThread());
    auto* session = new CSMTPConnect(1, monitor, L"");
    volatile uintptr_t gone = reinterpret_cast<uintptr_t>(session);
    delete session;  // its address is no session any more
    CSMTPConnect live(1, monitor, L"");
    ASSERT_TRUE(monitor->PostMailToWorker(nullptr));
    ASSERT_TRUE(monitor->PostMailToWorker(reinterpret_cast<CMailConnect*>(gone)));
    ASSERT_TRUE(monitor->PostMailToWorker(&live));
    // Only the live session is checked and answered.
    EXPECT_EQ(TakeVerdict(&live), MAIL_VERDICT_REFUSE);
    EXPECT_EQ(TakeVerdict(&live), -1);
    monitor->StopWorkerThread();
    // With the worker gone a mail is not taken: the session answers it at once.
    EXPECT_FALSE(monitor->PostMailToWorker(&live));
}
