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
    CPOP3Connect(DWORD processId, IMailWorkerLink* monitor, const wchar_t* processPath);

    void OnMailChecked(int verdict) override;
    void OnRemoteSend(int error) override;
    void OnRemoteRecv(int error) override;
    void OnLocalSend(int error) override;
    void OnLocalRecv(int error) override;
    void OnTimer() override;
    void OnRecvFileBegin() override;
    void OnRecvFileEnd() override;
    void OnSendFileBegin() override;
    void OnSendFileEnd() override;
    void OnRecvFileFailed() override;

    DWORD m_nKeepAliveTicks = 0;
    DWORD m_nNoopTicks = 0;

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

    void OnRemoteClose(int error) override;

protected:
    LineAction OnLine(CMailStream& stream, const char* line, int len, int* tag) override;
    std::string TlsRefusal(const std::string& reason) override;
    void OnTlsStarted() override;
    BOOL OnLineSent(CMailStream& stream, int tag) override;

private:
    // What the session waits for in the course of a retrieved message.
    enum Step {
        MAIL_STEP_DIALOGUE,     // commands and replies: nothing is held
        MAIL_STEP_RETR_REPLY,   // the server's status line for the RETR sent
        MAIL_STEP_MESSAGE_END,  // the end of the message being captured
        MAIL_STEP_VERDICT,      // the check's verdict on the captured message
        MAIL_STEP_DELIVERY,     // room at the client for the rest of the checked message
        MAIL_STEP_COUNT
    };
    // What the next line of the dialogue is, as the replies so far tell.
    // Apart from Step: a pipelined RETR goes to the server while the lines
    // of the reply before it are still coming in.
    enum Reading {
        READ_STATUS,        // a status line (or, with nothing owed, no reply at all)
        READ_BODY,          // a line of a multi-line reply, up to "."
        READ_SHAPE,         // the line after an unknown command's +OK: a status
                            // line, or the first of lines of its own
        READ_SASL_ANSWER,   // the client's answer to the server's SASL challenge
    };
    // The one place the step changes; the log names each step.
    void SetStep(Step step);
    void SetReading(Reading reading) { m_nReading = reading; }
    // The two directions of OnLine: the client's commands, the server's replies.
    LineAction OnClientLine(CMailStream& stream, const char* line, int len, int* tag);
    LineAction OnServerLine(CMailStream& stream, const char* line, int len, int* tag);
    BOOL SendPOP3Remote();
    BOOL SendPOP3Local();
    // The checked message cannot be sent: the client is told (reply, in
    // place of the held +OK), or cut off.
    void RefuseUndeliverable(const char* reply, int len);

    Step m_nStep = MAIL_STEP_DIALOGUE;
    Reading m_nReading = READ_STATUS;
};
