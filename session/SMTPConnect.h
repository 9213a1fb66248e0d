// The session of an SMTP connection: relays the dialogue, answers the
// client's DATA itself, captures the mail for the check and submits it to
// the server only once the check allows it.
//
// The client's end of data is answered only once its outcome is known: with
// the server's own reply to the mail (or to the proxy's DATA, if it refused
// that), or with a 451 of the proxy's when the check blocked the mail, the
// server went away, no answer came in time or the mail could not be stored.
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
    void OnRemoteClose(int error) override;
    BOOL OnCaptureFailed() override { return TRUE; }
    void OnRecvFileFailed() override;

    DWORD m_nKeepAliveTicks = 0;
    DWORD m_nStep = 0;
    // Replies the server still owes to lines already relayed; the greeting
    // counts as one.
    int m_nRepliesDue = 1;
    // The server's reply to the mail (or its refusal of DATA) is going to
    // the client as the reply to its end of data, up to its final line.
    BOOL m_bRelayingReply = FALSE;
    // Once that reply is out the session ends (the server stopped in the
    // middle of the mail, or has gone).
    BOOL m_bEndAfterReply = FALSE;
    // A last reply to the client is queued; the session ends once it has
    // gone out, or at the next tick.
    BOOL m_bEnding = FALSE;
    // The server closed while the client was still sending its mail.
    BOOL m_bServerGone = FALSE;

protected:
    int OnLine(CMailStream& stream, const char* line, int len, int* tag) override;
    std::string TlsRefusal(const std::string& reason) override;
    BOOL OnLineSent(CMailStream& stream, int tag) override;

private:
    void SetStep(DWORD step);
    BOOL SendSMTPRemote();
    BOOL SendSMTPLocal();
    // Judges the reply at the front of the server's stream in the states
    // that wait for the server's word on the mail.
    int OnDeliveryReply(CMailStream& stream, int len, int* tag);
    // Receives what the server sent into the reply stream without ending the
    // session on an error; FALSE when the server connection failed.
    BOOL ReceiveFromServer();
    // Queues the client's last reply; the session ends once it is out.
    void QueueEnd(const char* text, int len);
    // Sends QUIT to the server and ends the session.
    void Abandon();
};
