#include "session/SMTPConnect.h"

#include <cstring>

#include "base/Log.h"
#include "scan/MailStatus.h"
#include "session/SmtpReply.h"

namespace {

const char kData354[] = "354 Send from Quillon mail proxy\r\n";
const char kData[] = "DATA\r\n";
const char kQuit[] = "QUIT\r\n";
// A blocked mail: the reply to the end of data, then the end of the session.
const char kBlocked[] = "451 The action has been aborted!\r\n421 Remote Close!\r\n";
const char kLocalError451[] = "451 Requested action aborted: local error in processing\r\n";
const char kServerLost451[] = "451 Requested action aborted: the mail server closed the connection\r\n";
const char kNoReply451[] = "451 Requested action aborted: no reply from the mail server in time\r\n";
const char kBadReply451[] = "451 Requested action aborted: the mail server's reply was not understood\r\n";
const char kTlsAgain[] = "454 TLS not available: TLS is already on\r\n";

// RFC 5321 (4.5.3.2.6) gives a client 10 minutes for the reply to its end of
// data; the proxy's own answer must come before the client gives up.
const DWORD kReplyTicks = 600;

enum LineTag { TAG_NONE, TAG_REPLY_END, TAG_END };

// The steps' names in the log, by step; log readers and the end-to-end
// tests know them by these names.
const char* const kStepNames[] = {
    "MAIL_STEP_NULL",
    "MAIL_STEP_SMTP_LOCAL_DATA",
    "MAIL_STEP_CATCH_DATA_END",
    "MAIL_STEP_SMTP_REMOTE_DATA_SEND",
    "MAIL_STEP_SMTP_REMOTE_DATA_354_RECEIVE",
    "MAIL_STEP_SMTP_KILL_250",
};

int Shown(int len) { return len < 5 ? len : 5; }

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
}

void CSMTPConnect::SetStep(Step step) {
    static_assert(sizeof(kStepNames) / sizeof(kStepNames[0]) == MAIL_STEP_COUNT, "a name for every step");
    m_nStep = step;
    Log(QLMAIL_ACTION, "Local socket is %d, Setp to %s", static_cast<int>(ClientHandle()), kStepNames[step]);
}

BOOL CSMTPConnect::AwaitsOutcome() const {
    return m_nStep == MAIL_STEP_VERDICT || m_nStep == MAIL_STEP_DATA_REPLY || m_nStep == MAIL_STEP_SERVER_TAKES ||
           m_nStep == MAIL_STEP_MAIL_REPLY;
}

void CSMTPConnect::Abandon() {
    if (m_bClosed) return;
    SendText(m_RemoteSocket, kQuit, sizeof(kQuit) - 1);
    // Both peers learn of the end now, even while the worker still holds the
    // session (its handles stay until it is destroyed: the worker reads one,
    // and the client's names the mail file).
    // Over TLS what is queued and TLS's own end go first.
    m_sktLocal.ShutdownSend();
    m_RemoteSocket.ShutdownSend();
    CloseConnect();
}

void CSMTPConnect::QueueEnd(const char* text, int len) {
    SetAnswer(ANSWER_LAST);
    if (!m_LocalStream.QueueOwn(text, len, TAG_END)) Abandon();
}

BOOL CSMTPConnect::SendSMTPRemote() {
    if (!RelayLines(m_RemoteStream, m_sktLocal, m_RemoteSocket)) return FALSE;
    // The proxy's own replies that client lines led to (its 354, or the 451
    // of a capture that could not be stored).
    if (m_LocalStream.m_nOwnLen > 0) return SendSMTPLocal();
    return TRUE;
}

BOOL CSMTPConnect::SendSMTPLocal() {
    if (!RelayLines(m_LocalStream, m_RemoteSocket, m_sktLocal)) return FALSE;
    // Client lines held behind a delivery or behind replies still owed.
    if (m_nStep == MAIL_STEP_DIALOGUE && m_RemoteStream.Unread() > 0) return SendSMTPRemote();
    return TRUE;
}

CMailConnect::LineAction CSMTPConnect::OnLine(CMailStream& stream, const char* line, int len, int* tag) {
    // m_RemoteStream holds what goes to the server: the client's lines.
    return &stream == &m_RemoteStream ? OnClientLine(stream, line, len, tag) : OnServerLine(stream, line, len, tag);
}

CMailConnect::LineAction CSMTPConnect::OnClientLine(CMailStream& stream, const char* line, int len, int* tag) {
    const int h = static_cast<int>(ClientHandle());
    // From the end of the data until the server has taken the mail, no
    // client line reaches it: a QUIT or the next transaction would
    // overtake the mail.
    if (m_nStep != MAIL_STEP_DIALOGUE || Ending()) return LINE_HOLD;
    // Until TLS is settled nothing more goes to the server.
    if (TlsBusy()) return LINE_HOLD;
    if (IsTlsCommand(line, len, "starttls")) {
        // Its reply must be the next one the server sends.
        if (m_nRepliesDue > 0) return LINE_HOLD;
        if (GetTlsStep() == TLS_STEP_ON) {
            // TLS inside TLS would reach the proxy as lines.
            stream.Consume(len);
            if (!m_LocalStream.QueueOwn(kTlsAgain, sizeof(kTlsAgain) - 1, TAG_NONE)) {
                CloseConnect();
                return LINE_ENDED;
            }
            return LINE_HANDLED;
        }
        SetTlsStep(TLS_STEP_ASKED);
        Log(QLMAIL_ACTION, "SendSMTPRemote socket is %d >:STARTTLS", h);
        ++m_nRepliesDue;
        return LINE_RELAY;
    }
    if (len >= 4 && _strnicmp(line, "data", 4) == 0) {
        // The proxy's 354 must come after the replies to the commands
        // before it, or a pipelining client reads it as one of them.
        if (m_nRepliesDue > 0) return LINE_HOLD;
        stream.Consume(len);
        if (!m_LocalStream.QueueOwn(kData354, sizeof(kData354) - 1, TAG_NONE)) {
            CloseConnect();
            return LINE_ENDED;
        }
        SetStep(MAIL_STEP_CLIENT_DATA);
        if (stream.Unread() > 0 && !SaveStreamData(stream)) return LINE_ENDED;
        return LINE_HANDLED;
    }
    Log(QLMAIL_ACTION, "SendSMTPRemote socket is %d >:%.*s", h, Shown(len), line);
    ++m_nRepliesDue;
    return LINE_RELAY;
}

CMailConnect::LineAction CSMTPConnect::OnServerLine(CMailStream& stream, const char* line, int len, int* tag) {
    const int h = static_cast<int>(ClientHandle());
    if (Ending()) return LINE_HOLD;
    if (RelayingReply()) {
        *tag = IsSmtpContinuation(line, len) ? TAG_NONE : TAG_REPLY_END;
        Log(QLMAIL_ACTION, "SendSMTPLocal socket is %d >:%.*s", h, Shown(len), line);
        return LINE_RELAY;
    }
    switch (m_nStep) {
    case MAIL_STEP_DIALOGUE:
    case MAIL_STEP_COUNT:
        break;
    case MAIL_STEP_CLIENT_DATA:
    case MAIL_STEP_VERDICT:
        // The server owes nothing now, and the client waits for the reply to
        // its end of data, which such a line must never pose as.
        Log(QLMAIL_ACTION, "Local socket is %d, server line dropped >:%.*s", h, Shown(len), line);
        return LINE_DROP;
    case MAIL_STEP_DATA_REPLY:
    case MAIL_STEP_SERVER_TAKES:
    case MAIL_STEP_MAIL_REPLY:
        return OnDeliveryReply(stream, len, tag);
    }
    if (GetTlsStep() == TLS_STEP_ASKED && m_nRepliesDue == 1) {
        // The reply to STARTTLS, judged whole.
        int finalAt = 0;
        const int replyLen = SmtpReplyLength(stream.Data(), stream.Unread(), &finalAt);
        if (!replyLen) {
            if (stream.Unread() < MAIL_STREAM_MAX) return LINE_HOLD;
            CloseConnect();
            return LINE_ENDED;
        }
        if (SmtpFinalCode(stream.Data() + finalAt, replyLen - finalAt) == 220) {
            m_nRepliesDue = 0;
            return OnStartTlsAccepted(stream, m_RemoteStream, stream.Data(), replyLen) ? LINE_HANDLED : LINE_ENDED;
        }
        // Refused: the session goes on in plain text, as the client chooses.
        SetTlsStep(TLS_STEP_NONE);
    }
    if (m_nRepliesDue > 0 && !IsSmtpContinuation(line, len)) --m_nRepliesDue;
    HideChunking(stream, line, len);
    Log(QLMAIL_ACTION, "SendSMTPLocal socket is %d >:%.*s", h, Shown(len), line);
    return LINE_RELAY;
}

CMailConnect::LineAction CSMTPConnect::OnDeliveryReply(CMailStream& stream, int len, int* tag) {
    const int h = static_cast<int>(ClientHandle());
    // A reply is judged by its final line: wait until all of it is in.
    int finalAt = 0;
    const int replyLen = SmtpReplyLength(stream.Data(), stream.Unread(), &finalAt);
    if (!replyLen) {
        if (stream.Unread() < MAIL_STREAM_MAX) return LINE_HOLD;
        Log(QLMAIL_ACTION, "Local socket is %d, server reply too long", h);
        QueueEnd(kBadReply451, sizeof(kBadReply451) - 1);
        return LINE_HANDLED;
    }
    const int code = SmtpFinalCode(stream.Data() + finalAt, replyLen - finalAt);
    const bool refused = code >= 400 && code < 600;
    bool relay = false;
    bool thenEnd = false;
    switch (m_nStep) {
    case MAIL_STEP_DATA_REPLY:
        if (code == 354 || code == 250) {
            // The answer to the proxy's own DATA: the client never sees it.
            stream.Consume(replyLen);
            if (!SendMailFile(m_RemoteSocket)) {
                Log(QLMAIL_ACTION, "Local socket is %d, the mail could not be sent to the server", h);
                QueueEnd(kServerLost451, sizeof(kServerLost451) - 1);
                return LINE_HANDLED;
            }
            // What follows is judged at once: an early refusal stops the
            // delivery, or (the mail went out whole) it is the final reply.
            return LINE_HANDLED;
        }
        relay = refused;
        break;
    case MAIL_STEP_SERVER_TAKES:
        // An answer before the end of the mail: the server took none of it
        // and may not read the rest. The delivery stops here.
        m_TempFile.CloseHandleOnly();
        thenEnd = true;
        relay = refused;
        break;
    case MAIL_STEP_MAIL_REPLY:
        relay = refused || (code >= 200 && code < 300);
        break;
    default:
        break;
    }
    if (!relay) {
        Log(QLMAIL_ACTION, "Local socket is %d, server reply not understood >:%.*s", h, Shown(len), stream.Data());
        stream.Consume(replyLen);
        QueueEnd(kBadReply451, sizeof(kBadReply451) - 1);
        return LINE_HANDLED;
    }
    // The server's own reply, every line of it, is the reply to the client's
    // end of data.
    SetAnswer(thenEnd ? ANSWER_REPLY_THEN_END : ANSWER_REPLY);
    *tag = finalAt == 0 ? TAG_REPLY_END : TAG_NONE;
    Log(QLMAIL_ACTION, "SendSMTPLocal socket is %d >:%.*s", h, Shown(len), stream.Data());
    return LINE_RELAY;
}

BOOL CSMTPConnect::OnLineSent(CMailStream& stream, int tag) {
    if (&stream != &m_LocalStream) return TRUE;
    if (tag == TAG_END) {
        Abandon();
        return FALSE;
    }
    if (tag == TAG_REPLY_END) {
        const BOOL thenEnd = m_nAnswer == ANSWER_REPLY_THEN_END;
        SetAnswer(ANSWER_RELAYED);
        if (thenEnd) {
            Abandon();
            return FALSE;
        }
        // A refused DATA leaves the captured file; after a delivery it is
        // gone already.
        DiscardMailFile();
        SetStep(MAIL_STEP_DIALOGUE);
    }
    return TRUE;
}

BOOL CSMTPConnect::ReceiveFromServer() {
    char* room = nullptr;
    int size = 0;
    if (!m_LocalStream.GetFreeSpace(&room, &size)) {
        m_LocalStream.m_bReadHeld = TRUE;
        return TRUE;
    }
    const int got = m_RemoteSocket.Receive(room, size);
    if (got == SOCKET_ERROR) return WSAGetLastError() == WSAEWOULDBLOCK;
    m_LocalStream.Commit(got);
    return TRUE;
}

void CSMTPConnect::OnLocalRecv(int error) {
    if (m_bClosed) return;
    if (GetTlsStep() == TLS_STEP_OPAQUE) {
        RelayOpaque(m_RemoteStream, m_LocalStream);
        return;
    }
    // Once the last reply is queued, what the client sends only waits.
    if (m_nStep == MAIL_STEP_CLIENT_DATA && !Ending()) {
        if (m_RemoteStream.Unread() > 0 && !SaveStreamData(m_RemoteStream)) return;
        if (m_nStep == MAIL_STEP_CLIENT_DATA && !Ending() && !ReceiveMailData(m_sktLocal)) return;
        // The proxy's answer to a capture that could not be stored, and the
        // client lines that followed the mail.
        SendSMTPRemote();
        return;
    }
    if (!ReceiveIntoStream(m_RemoteStream, m_sktLocal)) return;
    SendSMTPRemote();
}

void CSMTPConnect::OnRemoteSend(int error) {
    if (m_bClosed) return;
    if (GetTlsStep() == TLS_STEP_OPAQUE) {
        RelayOpaque(m_RemoteStream, m_LocalStream);
        return;
    }
    if (m_nStep == MAIL_STEP_SERVER_TAKES && DeliveryRuns()) {
        if (SendMailFile(m_RemoteSocket)) return;
        Log(QLMAIL_ACTION, "Local socket is %d, the mail could not be sent to the server",
            static_cast<int>(ClientHandle()));
        QueueEnd(kServerLost451, sizeof(kServerLost451) - 1);
        SendSMTPLocal();
        return;
    }
    SendSMTPRemote();
}

void CSMTPConnect::OnRemoteRecv(int error) {
    if (m_bClosed) return;
    if (GetTlsStep() == TLS_STEP_OPAQUE) {
        RelayOpaque(m_RemoteStream, m_LocalStream);
        return;
    }
    if (AwaitsOutcome()) {
        // While a reply to the end of data is due, a broken server connection
        // is answered to the client, not just closed on it.
        if (!ReceiveFromServer()) {
            Log(QLMAIL_ACTION, "Local socket is %d, the mail server connection failed: %d",
                static_cast<int>(ClientHandle()), WSAGetLastError());
            if (RelayingReply()) SetAnswer(ANSWER_REPLY_THEN_END);
            else if (!Ending()) QueueEnd(kServerLost451, sizeof(kServerLost451) - 1);
        }
        SendSMTPLocal();
        return;
    }
    if (!ReceiveIntoStream(m_LocalStream, m_RemoteSocket)) return;
    SendSMTPLocal();
}

void CSMTPConnect::OnRemoteClose(int error) {
    if (m_bClosed) return;
    if (GetTlsStep() == TLS_STEP_OPAQUE) {
        // The server's last bytes go to the client before the end.
        RelayOpaque(m_RemoteStream, m_LocalStream);
        if (!m_bClosed) OnCloseConnect(error);
        return;
    }
    if (m_nStep == MAIL_STEP_DIALOGUE) {
        OnCloseConnect(error);
        return;
    }
    Log(QLMAIL_ACTION, "Local socket is %d, the mail server closed in %s", static_cast<int>(ClientHandle()),
        kStepNames[m_nStep]);
    // What the server said before it went is judged first.
    ReceiveFromServer();
    if (!SendSMTPLocal() || m_bClosed) return;
    if (Ending()) return;
    if (RelayingReply()) {
        SetAnswer(ANSWER_REPLY_THEN_END);
        return;
    }
    switch (m_nStep) {
    case MAIL_STEP_DIALOGUE:
        // Its reply went to the client in full; without a server the
        // session has nothing more to do.
        CloseConnect();
        return;
    case MAIL_STEP_CLIENT_DATA:
        // The client is still sending: it hears of it at its end of data.
        SetAnswer(ANSWER_SERVER_GONE);
        return;
    default:
        break;
    }
    QueueEnd(kServerLost451, sizeof(kServerLost451) - 1);
    SendSMTPLocal();
}

void CSMTPConnect::OnLocalSend(int error) {
    if (m_bClosed) return;
    if (GetTlsStep() == TLS_STEP_OPAQUE) {
        RelayOpaque(m_RemoteStream, m_LocalStream);
        return;
    }
    SendSMTPLocal();
}

void CSMTPConnect::OnTimer() {
    if (m_bClosed) return;
    if (Ending()) {
        // The last reply could not all go out since the last tick.
        Abandon();
        return;
    }
    if (!AwaitsOutcome() || ++m_nKeepAliveTicks < kReplyTicks) return;
    Log(QLMAIL_ACTION, "Local socket is %d, no outcome of the mail in time", static_cast<int>(ClientHandle()));
    if (RelayingReply()) {
        // Part of the server's reply is out: nothing may be put into it.
        Abandon();
        return;
    }
    QueueEnd(kNoReply451, sizeof(kNoReply451) - 1);
    SendSMTPLocal();
}

void CSMTPConnect::OnRecvFileEnd() {
    m_nKeepAliveTicks = 0;
    if (m_nAnswer == ANSWER_SERVER_GONE) {
        DiscardMailFile();
        QueueEnd(kServerLost451, sizeof(kServerLost451) - 1);
        return;
    }
    SetStep(MAIL_STEP_VERDICT);
    PostToWorker();
}

void CSMTPConnect::OnRecvFileFailed() {
    // Nothing was stored and nothing goes to the server; the client may try
    // again or go on with another mail.
    if (m_nAnswer == ANSWER_SERVER_GONE) {
        QueueEnd(kServerLost451, sizeof(kServerLost451) - 1);
        return;
    }
    if (!m_LocalStream.QueueOwn(kLocalError451, sizeof(kLocalError451) - 1, TAG_NONE)) {
        QueueEnd(kLocalError451, sizeof(kLocalError451) - 1);
        return;
    }
    SetStep(MAIL_STEP_DIALOGUE);
}

void CSMTPConnect::OnSendFileBegin() { SetStep(MAIL_STEP_SERVER_TAKES); }

void CSMTPConnect::OnSendFileEnd() { SetStep(MAIL_STEP_MAIL_REPLY); }

void CSMTPConnect::OnMailChecked(int verdict) {
    if (!DropWorkerReference()) return;
    // A session that has given the client its answer already (it left, the
    // server went, the time ran out) never delivers.
    if (m_bClosed || Ending() || m_nStep != MAIL_STEP_VERDICT) return;
    const BOOL deliver = verdict != MAIL_VERDICT_REFUSE && verdict != MAIL_VERDICT_NOT_HANDED_OVER;
    if (verdict == MAIL_VERDICT_NOT_HANDED_OVER || (deliver && !OpenDelivery())) {
        // Nothing has gone to the server yet: the client hears that its mail
        // was not taken, and may try again.
        DiscardMailFile();
        DropCopy();
        OnRecvFileFailed();
        SendSMTPLocal();
        return;
    }
    if (deliver) {
        SetStep(MAIL_STEP_DATA_REPLY);
        if (!m_RemoteStream.QueueOwn(kData, sizeof(kData) - 1, TAG_NONE)) {
            QueueEnd(kLocalError451, sizeof(kLocalError451) - 1);
            SendSMTPLocal();
            return;
        }
        SendSMTPRemote();
        return;
    }
    QueueEnd(kBlocked, sizeof(kBlocked) - 1);
    SendSMTPLocal();
}

std::string CSMTPConnect::TlsRefusal(const std::string& reason) { return "454 TLS not available: " + reason + "\r\n"; }
