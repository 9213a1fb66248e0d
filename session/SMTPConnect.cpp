#include "session/SMTPConnect.h"

#include <cstring>

#include "base/Log.h"

namespace {

const char kData354[] = "354 Send from Quillon mail proxy\r\n";
const char kPending250[] = "250 ";
const char kFiller[] = "F";
const char kLineEnd[] = "\r\n";
const char kData[] = "DATA\r\n";
const char kAborted451[] = "\r\n451 The action has been aborted!\r\n";
const char kClose421[] = "\r\n421 Remote Close!\r\n";
const char kQuit[] = "QUIT\r\n";

const char* StepName(DWORD step) {
    switch (step) {
    case CSMTPConnect::MAIL_STEP_NULL: return "MAIL_STEP_NULL";
    case CSMTPConnect::MAIL_STEP_SMTP_LOCAL_DATA: return "MAIL_STEP_SMTP_LOCAL_DATA";
    case CSMTPConnect::MAIL_STEP_CATCH_DATA_END: return "MAIL_STEP_CATCH_DATA_END";
    case CSMTPConnect::MAIL_STEP_SMTP_REMOTE_DATA_SEND: return "MAIL_STEP_SMTP_REMOTE_DATA_SEND";
    case CSMTPConnect::MAIL_STEP_SMTP_REMOTE_DATA_354_RECEIVE: return "MAIL_STEP_SMTP_REMOTE_DATA_354_RECEIVE";
    case CSMTPConnect::MAIL_STEP_SMTP_KILL_250: return "MAIL_STEP_SMTP_KILL_250";
    }
    return "?";
}

int Shown(int len) { return len < 5 ? len : 5; }

// States in which the mail is with the worker or on its way to the server.
bool Delivering(DWORD step) {
    return step == CSMTPConnect::MAIL_STEP_CATCH_DATA_END || step == CSMTPConnect::MAIL_STEP_SMTP_REMOTE_DATA_SEND ||
           step == CSMTPConnect::MAIL_STEP_SMTP_REMOTE_DATA_354_RECEIVE || step == CSMTPConnect::MAIL_STEP_SMTP_KILL_250;
}

// A client that sees CHUNKING may send its mail with BDAT, which the proxy
// does not capture: the mail would reach the server unchecked. The keyword of
// the server's EHLO line is overwritten in place with one that no client
// knows, so the reply keeps its shape and clients fall back to DATA.
void HideChunking(CMailStream& stream, const char* line, int len) {
    static const char kKeyword[] = "CHUNKING";
    static const char kHidden[] = "X-QLSKIP";
    const int n = sizeof(kKeyword) - 1;
    // EHLO keyword lines are continuation lines ("250-"), which carry no
    // reply code of their own, or the last line ("250 ").
    if (len < 4 + n || memcmp(line, "250", 3) != 0 || (line[3] != '-' && line[3] != ' ') ||
        _strnicmp(line + 4, kKeyword, n) != 0)
        return;
    for (int i = 4 + n; i < len; ++i)
        if (line[i] != ' ' && line[i] != '\t' && line[i] != '\r' && line[i] != '\n') return;
    // The line is the unread front of the stream, which the session owns.
    char* text = stream.m_pBuffer + (line - stream.m_pBuffer);
    memcpy(text + 4, kHidden, n);
}

}  // namespace

CSMTPConnect::CSMTPConnect(DWORD processId, IMailWorkerLink* monitor, const wchar_t* processPath)
    : CMailConnect(processId, monitor, processPath) {
    m_dwMailType = qldk::qlcom::MAIL_TYPE_SMTP;
    m_nStep = MAIL_STEP_NULL;
}

void CSMTPConnect::SetStep(DWORD step) {
    m_nStep = step;
    Log(QLMAIL_ACTION, "Local socket is %d, Setp to %s", static_cast<int>(ClientHandle()), StepName(step));
}

void CSMTPConnect::Abandon() {
    SendText(m_RemoteSocket, kQuit, sizeof(kQuit) - 1);
    CloseConnect();
}

BOOL CSMTPConnect::SendSMTPRemote() { return RelayLines(m_RemoteStream, m_sktLocal, m_RemoteSocket); }

BOOL CSMTPConnect::SendSMTPLocal() {
    if (!RelayLines(m_LocalStream, m_RemoteSocket, m_sktLocal)) return FALSE;
    // Client lines held behind a delivery or behind replies still owed.
    if (m_nStep == MAIL_STEP_NULL && m_RemoteStream.Unread() > 0) return SendSMTPRemote();
    return TRUE;
}

int CSMTPConnect::OnLine(CMailStream& stream, const char* line, int len, int* tag) {
    const int h = static_cast<int>(ClientHandle());
    if (&stream == &m_RemoteStream) {
        // From the end of the data until the server has taken the mail, no
        // client line reaches it: a QUIT or the next transaction would
        // overtake the mail.
        if (m_nStep != MAIL_STEP_NULL) return LINE_HOLD;
        if (len >= 4 && _strnicmp(line, "data", 4) == 0) {
            // The proxy's 354 must come after the replies to the commands
            // before it, or a pipelining client reads it as one of them.
            if (m_nRepliesDue > 0) return LINE_HOLD;
            stream.Consume(len);
            SendText(m_sktLocal, kData354, sizeof(kData354) - 1);
            SetStep(MAIL_STEP_SMTP_LOCAL_DATA);
            if (stream.Unread() > 0 && !SaveStreamData(stream)) return LINE_ENDED;
            return LINE_HANDLED;
        }
        Log(QLMAIL_ACTION, "SendSMTPRemote socket is %d >:%.*s", h, Shown(len), line);
        ++m_nRepliesDue;
        return LINE_RELAY;
    }

    const int code = SmtpReplyCode(line, len);
    if (m_nStep == MAIL_STEP_SMTP_REMOTE_DATA_SEND) {
        if (code == 354 || code == 250) {
            stream.Consume(len);
            if (!SendMailFile(m_RemoteSocket)) {
                CloseConnect();
                return LINE_ENDED;
            }
            return LINE_STOP;
        }
        Abandon();
        return LINE_ENDED;
    }
    if (m_nStep == MAIL_STEP_SMTP_KILL_250) {
        if (code == 354 || code == 250) {
            stream.Consume(len);
            SendText(m_sktLocal, kLineEnd, sizeof(kLineEnd) - 1);
            SetStep(MAIL_STEP_NULL);
            return LINE_HANDLED;
        }
        Abandon();
        return LINE_ENDED;
    }
    if (m_nStep != MAIL_STEP_SMTP_REMOTE_DATA_354_RECEIVE && m_nRepliesDue > 0 && IsSmtpFinalReply(line, len))
        --m_nRepliesDue;
    if ((m_nStep == MAIL_STEP_SMTP_LOCAL_DATA || m_nStep == MAIL_STEP_CATCH_DATA_END) && (code == 250 || code == 220))
        return LINE_DROP;
    HideChunking(stream, line, len);
    Log(QLMAIL_ACTION, "SendSMTPLocal socket is %d >:%.*s", h, Shown(len), line);
    return LINE_RELAY;
}

void CSMTPConnect::OnLocalRecv(int error) {
    if (m_bClosed) return;
    if (m_nStep == MAIL_STEP_SMTP_LOCAL_DATA) {
        if (m_RemoteStream.Unread() > 0 && !SaveStreamData(m_RemoteStream)) return;
        if (m_nStep == MAIL_STEP_SMTP_LOCAL_DATA) ReceiveMailData(m_sktLocal);
        return;
    }
    if (!ReceiveIntoStream(m_RemoteStream, m_sktLocal)) return;
    SendSMTPRemote();
}

void CSMTPConnect::OnRemoteSend(int error) {
    if (m_bClosed) return;
    if (m_nStep == MAIL_STEP_SMTP_REMOTE_DATA_354_RECEIVE) {
        if (!SendMailFile(m_RemoteSocket)) CloseConnect();
        return;
    }
    SendSMTPRemote();
}

void CSMTPConnect::OnRemoteRecv(int error) {
    if (m_bClosed) return;
    if (!ReceiveIntoStream(m_LocalStream, m_RemoteSocket)) return;
    SendSMTPLocal();
}

void CSMTPConnect::OnLocalSend(int error) {
    if (m_bClosed) return;
    SendSMTPLocal();
}

void CSMTPConnect::OnTimer() {
    if (m_bClosed || !Delivering(m_nStep)) return;
    // Every 42nd tick extends the pending reply line by one character.
    if (m_nKeepAliveTicks++ > 40) {
        m_nKeepAliveTicks = 0;
        if (m_nFillerCount++ < 50) {
            SendText(m_sktLocal, kFiller, sizeof(kFiller) - 1);
        } else {
            Abandon();
        }
    }
}

void CSMTPConnect::OnRecvFileEnd() {
    m_nFillerCount = 0;
    SendText(m_sktLocal, kPending250, sizeof(kPending250) - 1);
    SetStep(MAIL_STEP_CATCH_DATA_END);
    PostToWorker();
}

void CSMTPConnect::OnSendFileBegin() { SetStep(MAIL_STEP_SMTP_REMOTE_DATA_354_RECEIVE); }

void CSMTPConnect::OnSendFileEnd() { SetStep(MAIL_STEP_SMTP_KILL_250); }

void CSMTPConnect::OnMailChecked(int verdict) {
    if (!DropWorkerReference()) return;
    if (m_bClosed) return;
    if (verdict) {
        SendText(m_RemoteSocket, kData, sizeof(kData) - 1);
        SetStep(MAIL_STEP_SMTP_REMOTE_DATA_SEND);
        return;
    }
    SendText(m_sktLocal, kAborted451, sizeof(kAborted451) - 1);
    SendText(m_sktLocal, kClose421, sizeof(kClose421) - 1);
    Abandon();
}
