// The session of a POP3 connection: relays commands and replies, captures
// each retrieved message for the check and delivers it afterwards.
//
// Pipelining clients are served in order: a RETR goes to the server only
// once every earlier reply is in, and nothing follows it until its message
// has been delivered. The server's PIPELINING capability is therefore passed
// on to the client unchanged.
#pragma once

#include <deque>

#include "session/MailConnect.h"

class CPOP3Connect : public CMailConnect {
public:
    enum : DWORD {
        MAIL_STEP_NULL = 0,
        MAIL_STEP_POP3_REMOTE_RETR_N_SEND = 1,
        MAIL_STEP_POP3_LOCAL_RETR_N_SEND = 2,
        MAIL_STEP_CATCH_DATA_END = 3,
        MAIL_STEP_FILE_KILL_END = 4,
    };

    CPOP3Connect(DWORD processId, IMailWorkerLink* monitor, const wchar_t* processPath);

    void OnMailChecked(int verdict) override;
    void OnRemoteSend(int error) override;
    void OnRemoteRecv(int error) override;
    void OnLocalSend(int error) override;
    void OnLocalRecv(int error) override;
    int QueryUnused(DWORD, DWORD) override { return 1; }
    void OnTimer() override;
    void OnRecvFileBegin() override;
    void OnRecvFileEnd() override;
    void OnSendFileBegin() override;
    void OnSendFileEnd() override;

    DWORD m_nKeepAliveTicks = 0;
    DWORD m_nNoopTicks = 0;
    DWORD m_nStep = 0;

    // What the server still owes, oldest first: one status line for each
    // command sent, the proxy's own NOOPs included.
    enum ReplyKind : unsigned char { REPLY_SINGLE, REPLY_MULTI, REPLY_RETR, REPLY_NOOP };
    std::deque<unsigned char> m_Pending;
    // Inside the lines of a multi-line reply that is being relayed.
    BOOL m_bInBody = FALSE;

protected:
    int OnLine(CMailStream& stream, const char* line, int len, int* tag) override;
    BOOL OnLineSent(CMailStream& stream, int tag) override;

private:
    void SetStep(DWORD step);
    BOOL SendPOP3Remote();
    BOOL SendPOP3Local();
    // Once a delivery is over: held replies, then held commands.
    BOOL ResumeHeld();
};
