// The session of an SMTP connection: relays the dialogue, answers the
// client's DATA itself, captures the mail for the check and submits it to
// the server only once the check allows it.
//
// Pipelining clients are served in order: the proxy's 354 follows the
// replies to the commands before DATA, and client lines sent after the end
// of data wait until the server has taken the mail. The server's PIPELINING
// capability is therefore passed on to the client unchanged.
#pragma once

#include "session/MailConnect.h"

class CSMTPConnect : public CMailConnect {
public:
    enum : DWORD {
        MAIL_STEP_NULL = 0,
        MAIL_STEP_SMTP_LOCAL_DATA = 1,
        MAIL_STEP_CATCH_DATA_END = 2,
        MAIL_STEP_SMTP_REMOTE_DATA_SEND = 5,
        MAIL_STEP_SMTP_REMOTE_DATA_354_RECEIVE = 6,
        MAIL_STEP_SMTP_KILL_250 = 7,
    };

    CSMTPConnect(DWORD processId, IMailWorkerLink* monitor, const wchar_t* processPath);

    void OnMailChecked(int verdict) override;
    void OnRemoteSend(int error) override;
    void OnRemoteRecv(int error) override;
    void OnLocalSend(int error) override;
    void OnLocalRecv(int error) override;
    int QueryUnused(DWORD, DWORD) override { return 1; }
    void OnTimer() override;
    void OnRecvFileEnd() override;
    void OnSendFileBegin() override;
    void OnSendFileEnd() override;

    DWORD m_nKeepAliveTicks = 0;
    DWORD m_nStep = 0;
    DWORD m_nFillerCount = 0;
    // Replies the server still owes to lines already relayed; the greeting
    // counts as one.
    int m_nRepliesDue = 1;

protected:
    int OnLine(CMailStream& stream, const char* line, int len, int* tag) override;

private:
    void SetStep(DWORD step);
    BOOL SendSMTPRemote();
    BOOL SendSMTPLocal();
    // Sends QUIT to the server and ends the session.
    void Abandon();
};
