// The session of a POP3 connection: relays commands and replies, captures
// each retrieved message for the check and delivers it afterwards.
//
// Pipelining clients are served in order: a RETR goes to the server only
// once every earlier reply is in, and nothing follows it until its message
// has been delivered. The server's PIPELINING capability is therefore passed
// on to the client unchanged.
//
// Every reply is read by the shape its command gives it (RFC 1939, 2449,
// 2595, 5034, 6856): a status line alone, or a status line and, if positive,
// lines up to "."; AUTH's SASL exchange ("+ " challenges, each answered by
// one client line that is no command) up to its final status. What the
// server sends when nothing is owed is no reply: a positive line then ends
// the session rather than pass on what may be an uncaptured message.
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
    void OnRecvFileFailed() override;

    DWORD m_nKeepAliveTicks = 0;
    DWORD m_nNoopTicks = 0;
    DWORD m_nStep = 0;

    // What the server still owes, oldest first: one reply for each command
    // sent, the greeting and the proxy's own NOOPs included.
    enum ReplyKind : unsigned char {
        REPLY_SINGLE,
        REPLY_MULTI,    // lines up to "." after a positive status
        REPLY_RETR,
        REPLY_AUTH,     // a SASL exchange
        REPLY_UNKNOWN,  // a command of no known shape
        REPLY_NOOP,     // the proxy's keep-alive: its answer is the proxy's
        REPLY_PROBE,    // the proxy's NOOP that shows where an unknown reply ends
    };
    std::deque<unsigned char> m_Pending = {REPLY_SINGLE};
    // Inside the lines of a multi-line reply that is being relayed.
    BOOL m_bInBody = FALSE;
    // An unknown command was answered positively: the next server line
    // shows whether lines of its own follow (see OnLine).
    BOOL m_bShapeOpen = FALSE;
    // The server sent a SASL challenge: the client's next line answers it.
    BOOL m_bSaslResponseDue = FALSE;


    void OnRemoteClose(int error) override;

protected:
    int OnLine(CMailStream& stream, const char* line, int len, int* tag) override;
    std::string TlsRefusal(const std::string& reason) override;
    void OnTlsStarted() override;
    BOOL OnLineSent(CMailStream& stream, int tag) override;

private:
    void SetStep(DWORD step);
    BOOL SendPOP3Remote();
    BOOL SendPOP3Local();
    // Once a delivery is over: held replies, then held commands.
    BOOL ResumeHeld();
    // The checked message cannot be sent: the client is told (reply, in
    // place of the held +OK), or cut off.
    void RefuseUndeliverable(const char* reply, int len);
};
