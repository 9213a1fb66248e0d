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
    CSMTPConnect(DWORD processId, IMailWorkerLink* monitor, const wchar_t* processPath);

    void OnMailChecked(int verdict) override;
    void OnRemoteSend(int error) override;
    void OnRemoteRecv(int error) override;
    void OnLocalSend(int error) override;
    void OnLocalRecv(int error) override;
    void OnTimer() override;
    void OnRecvFileEnd() override;
    void OnSendFileBegin() override;
    void OnSendFileEnd() override;
    void OnRemoteClose(int error) override;
    BOOL OnCaptureFailed() override { return TRUE; }
    void OnRecvFileFailed() override;

    // Ticks since the end of the client's data (or its check's verdict).
    DWORD m_nKeepAliveTicks = 0;
    // Replies the server still owes to lines already relayed; the greeting
    // counts as one.
    int m_nRepliesDue = 1;

protected:
    LineAction OnLine(CMailStream& stream, const char* line, int len, int* tag) override;
    std::string TlsRefusal(const std::string& reason) override;
    BOOL OnLineSent(CMailStream& stream, int tag) override;

private:
    // What the session waits for in the course of a mail.
    enum Step {
        MAIL_STEP_DIALOGUE,      // commands and replies: nothing is held
        MAIL_STEP_CLIENT_DATA,   // the end of the client's mail, which is captured
        MAIL_STEP_VERDICT,       // the check's verdict on the captured mail
        MAIL_STEP_DATA_REPLY,    // the server's answer to the proxy's own DATA
        MAIL_STEP_SERVER_TAKES,  // room at the server for the rest of the mail
        MAIL_STEP_MAIL_REPLY,    // the server's reply to the whole mail
        MAIL_STEP_COUNT
    };
    // What the client hears next, besides relayed replies. Apart from Step:
    // each of these can come in several steps.
    enum Answer {
        ANSWER_RELAYED,          // the server's replies, as they come
        ANSWER_SERVER_GONE,      // the server closed during the data: a 451 at its end
        ANSWER_REPLY,            // the server's reply to the mail (or its refusal of
                                 // DATA), up to its final line, as the reply to the
                                 // end of data
        ANSWER_REPLY_THEN_END,   // the same; then the session ends (the server stopped
                                 // in the middle of the mail, or has gone)
        ANSWER_LAST,             // the proxy's last reply, queued: the session ends
                                 // once it is out, or at the next tick
    };
    // The one place the step changes; the log names each step.
    void SetStep(Step step);
    void SetAnswer(Answer answer) { m_nAnswer = answer; }
    BOOL RelayingReply() const { return m_nAnswer == ANSWER_REPLY || m_nAnswer == ANSWER_REPLY_THEN_END; }
    BOOL Ending() const { return m_nAnswer == ANSWER_LAST; }
    // The two directions of OnLine: the client's commands, the server's replies.
    LineAction OnClientLine(CMailStream& stream, const char* line, int len, int* tag);
    LineAction OnServerLine(CMailStream& stream, const char* line, int len, int* tag);
    // The mail is with the worker or on its way to the server: the client
    // waits for the reply to its end of data.
    BOOL AwaitsOutcome() const;
    BOOL SendSMTPRemote();
    BOOL SendSMTPLocal();
    // Judges the reply at the front of the server's stream in the states
    // that wait for the server's word on the mail.
    LineAction OnDeliveryReply(CMailStream& stream, int len, int* tag);
    // Receives what the server sent into the reply stream without ending the
    // session on an error; FALSE when the server connection failed.
    BOOL ReceiveFromServer();
    // Queues the client's last reply; the session ends once it is out.
    void QueueEnd(const char* text, int len);
    // Sends QUIT to the server and ends the session.
    void Abandon();

    Step m_nStep = MAIL_STEP_DIALOGUE;
    Answer m_nAnswer = ANSWER_RELAYED;
};
