// The worker's check of one captured mail and the verdict it sends back.
#include <winsock2.h>
#include <windows.h>

#include <cwchar>

#include "session/MailConnect.h"
#include "base/CheckGuard.h"
#include "base/Log.h"
#include "shell/MailMonitor.h"
#include "shell/ThreatReport.h"

namespace {

// FilterMail's argument: a blocked mail is removed (SMTP) or replaced by the
// notice (POP3) there and then.
const uint32_t kActOnBlock = 1;

struct CheckRun {
    CMailFileCheck* check;
    CMailConnect* session;
    const wchar_t* path;
    DWORD mailType;
    uint32_t status;
    bool loaded;
};

// The steps of the check that run under the guard: a fault in any of them
// ends this check, not the worker.
void LoadScanAndFilter(void* p) {
    auto* run = static_cast<CheckRun*>(p);
    CMailFileCheck& check = *run->check;
    run->loaded = check.LoadMailInfo(run->path, run->mailType) != 0;
    IMailScanInfo* record = check.GetScanInfo();
    if (!record) return;
    FillPeerInfo(run->session, record);
    // The scan needs only the file's path: a mail that could not be loaded
    // is scanned (and treated) all the same. Only what reads the parsed mail
    // is left out for it.
    check.ScanAndKill(run->path);
    run->status = record->GetStatus();
    if (!run->loaded) return;
    // Every loaded mail is filtered, a cleaned one included: a detectable
    // attachment must not carry text past the rules.
    check.FilterMail(kActOnBlock);
    run->status = record->GetStatus();
}

void ToWide(const char* text, wchar_t* out, int capacity) {
    if (!text || MultiByteToWideChar(CP_ACP, 0, text, -1, out, capacity) <= 0) out[0] = L'\0';
}

// A session waits for its verdict, so a full queue of the socket thread
// (it drains as that thread runs) is waited out for a while rather than
// left to lose the verdict.
void PostVerdict(DWORD threadId, CMailConnect* session, int verdict) {
    for (int attempt = 0; attempt < 500; ++attempt) {
        if (PostThreadMessageW(threadId, WM_MAIL_CHECKED, reinterpret_cast<WPARAM>(session),
                               static_cast<LPARAM>(verdict)))
            return;
        if (GetLastError() == ERROR_INVALID_THREAD_ID) break;
        Sleep(10);
    }
    Log(QLMAIL_ACTION, "DoKillMailFile | the verdict cannot be posted: %lu", GetLastError());
}

}  // namespace

int FillPeerInfo(CMailConnect* session, IMailScanInfo* record) {
    // Taken when the server connection was made; a session that skipped
    // that step is asked now. Nothing else touches these fields while the
    // worker holds the session.
    if (!session->m_bRemoteAddrKnown) session->RememberRemoteAddresses();
    const sockaddr_in& local = session->m_RemoteLocalAddr;
    const sockaddr_in& peer = session->m_RemotePeerAddr;

    record->SetSessionId(session->m_dwSessionId);
    record->SetProcessId(session->m_dwProcessId);
    wchar_t path[MAX_PATH];
    wcsncpy(path, session->m_szProcessPath, MAX_PATH - 1);
    path[MAX_PATH - 1] = L'\0';
    record->SetProcessPath(path);
    record->SetServerPort(ntohs(peer.sin_port));
    wchar_t text[32];
    ToWide(inet_ntoa(local.sin_addr), text, 32);
    record->SetLocalAddress(text);
    ToWide(inet_ntoa(peer.sin_addr), text, 32);
    record->SetServerAddress(text);
    return 1;
}

void CMailMonitor::CheckCapturedMail(CMailConnect* session) {
    Log(QLMAIL_ACTION, "+ DoKillMailFile");
    wchar_t path[MAX_PATH] = {};
    session->m_TempFile.GetFilePath(path);
    const DWORD mailType = session->GetMailType();
    const bool smtp = mailType == qldk::qlcom::MAIL_TYPE_SMTP;
    int verdict = MAIL_VERDICT_DELIVER;

    CMailFileCheck& check = *m_pFileCheck;
    check.ResetCheck();
    // The session kept the mail in memory as it wrote the file: the check
    // parses those bytes rather than reading them back.
    int32_t copySize = 0;
    const char* copy = session->CapturedBytes(&copySize);
    if (copy) check.OfferMailBytes(copy, copySize);
    CheckRun run = {&check, session, path, mailType, MAIL_STATUS_UNCHECKED, false};
    const bool faulted = RunGuarded(&LoadScanAndFilter, &run) != 0;
    // Read before a recovery resets the check: a rewrite that could not be
    // written leaves a file that is neither the mail nor what the check made
    // of it (a blocked mail without its notice, a truncated file).
    const bool writeBackFailed = check.WriteBackFailed();
    if (faulted) {
        OutputDebugStringA("*** Scan Mail File Failed!! ***\n");
        check.RecoverAfterFault();
        run.status = MAIL_STATUS_UNCHECKED;
    }
    if (!faulted && !run.loaded)
        Log(QLMAIL_ACTION, "DoKillMailFile | the mail could not be loaded: it is scanned only, not filtered");
    // Only a file that nothing may have changed is sent from the copy.
    session->m_bDeliverCopy = copy && !faulted && !check.MailFileTouched();
    const uint32_t status = run.status;
    const bool report = (status & MAIL_STATUS_REPORTABLE) != 0;
    if (report && smtp) {
        if (status & MAIL_STATUS_VIRUS_REMOVAL)
            verdict = check.DeliverTreated() ? MAIL_VERDICT_DELIVER : MAIL_VERDICT_REFUSE;
        if (status & MAIL_STATUS_BLOCKED) verdict = MAIL_VERDICT_REFUSE;
    }
    // Refused by both protocols: SMTP answers 451, POP3 -ERR (or a retrieval
    // cut off before its end), and the mail stays with its sender.
    if (writeBackFailed) verdict = MAIL_VERDICT_REFUSE;
    const DWORD verdictThread = m_dwVerdictThread ? m_dwVerdictThread : m_SocketThread.Id();
    if (verdictThread) PostVerdict(verdictThread, session, verdict);
    if (report) ReportMail(*this, check.GetScanInfo());
}
