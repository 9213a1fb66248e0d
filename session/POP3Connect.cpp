#include "session/POP3Connect.h"

#include <cstring>
#include <string>

#include "base/Log.h"
#include "scan/MailStatus.h"

namespace {

const char kNoop[] = "NOOP\r\n";
const char kReceived[] = "Received: from Quillon Mail Proxy\r\n";

// The steps' names in the log, by Step; log readers and the end-to-end
// tests know them by these names.
const char* const kStepNames[] = {
    "MAIL_STEP_NULL",
    "MAIL_STEP_POP3_REMOTE_RETR_N_SEND",
    "MAIL_STEP_POP3_LOCAL_RETR_N_SEND",
    "MAIL_STEP_CATCH_DATA_END",
    "MAIL_STEP_FILE_KILL_END",
};

enum LineTag { TAG_NONE, TAG_RETR, TAG_CAPTURE, TAG_RETR_REFUSED, TAG_BODY_END };

int Shown(int len) { return len < 5 ? len : 5; }

BOOL StartsNoCase(const char* line, int len, const char* word) {
    const int n = static_cast<int>(strlen(word));
    return len >= n && _strnicmp(line, word, n) == 0;
}

BOOL IsStatusLine(const char* line, int len) { return StartsNoCase(line, len, "+ok") || StartsNoCase(line, len, "-err"); }

// Which reply a command draws, by its keyword and whether it has arguments.
unsigned char CommandKind(const char* line, int len) {
    // Any line that begins with "retr" counts as a retrieval: a message that
    // follows it is captured, never let through.
    if (StartsNoCase(line, len, "retr")) return CPOP3Connect::REPLY_RETR;
    int word = 0;
    while (word < len && line[word] != ' ' && line[word] != '\r') ++word;
    bool argument = false;
    for (int i = word; i < len && line[i] != '\r' && line[i] != '\n'; ++i)
        if (line[i] != ' ') argument = true;
    auto is = [&](const char* name) { return word == static_cast<int>(strlen(name)) && StartsNoCase(line, len, name); };
    if (is("top") || is("capa")) return CPOP3Connect::REPLY_MULTI;
    // Without an argument these list one line per message (LANG: per
    // language; AUTH: per mechanism, where the server supports that form).
    if (is("list") || is("uidl") || is("lang")) return argument ? CPOP3Connect::REPLY_SINGLE : CPOP3Connect::REPLY_MULTI;
    if (is("auth")) return argument ? CPOP3Connect::REPLY_AUTH : CPOP3Connect::REPLY_MULTI;
    static const char* const kSingle[] = {"user", "pass", "apop", "stat", "dele", "noop", "rset", "quit", "stls", "utf8"};
    for (const char* name : kSingle)
        if (is(name)) return CPOP3Connect::REPLY_SINGLE;
    return CPOP3Connect::REPLY_UNKNOWN;
}

const char kProbe[] = "NOOP\r\n";
const char kTlsAgain[] = "-ERR [SYS/PERM] TLS is already on\r\n";
// In place of the server's +OK when the message could not be stored for its
// check: it stays on the server, and the client may ask again.
const char kRetrNotStored[] = "-ERR [SYS/TEMP] The message cannot be checked now; it stays on the server\r\n";
// In place of the server's +OK when the checked message cannot be delivered
// as the check decided (its rewrite could not be written).
const char kRetrNotDelivered[] = "-ERR [SYS/TEMP] The checked message cannot be delivered now; it stays on the server\r\n";

}  // namespace

CPOP3Connect::CPOP3Connect(DWORD processId, IMailWorkerLink* monitor, const wchar_t* processPath)
    : CMailConnect(processId, monitor, processPath) {
    m_dwMailType = qldk::qlcom::MAIL_TYPE_POP3;
    m_nPortType = qldk::qlcom::MAIL_TYPE_POP3;
}

void CPOP3Connect::SetStep(Step step) {
    static_assert(sizeof(kStepNames) / sizeof(kStepNames[0]) == MAIL_STEP_COUNT, "a name for every step");
    m_nStep = step;
    Log(QLMAIL_ACTION, "Local socket is %d, Setp to %s", static_cast<int>(ClientHandle()), kStepNames[step]);
}

BOOL CPOP3Connect::SendPOP3Remote() { return RelayLines(m_LocalStream, m_sktLocal, m_RemoteSocket); }

BOOL CPOP3Connect::SendPOP3Local() {
    if (!RelayLines(m_RemoteStream, m_RemoteSocket, m_sktLocal)) return FALSE;
    // A command held behind replies still owed goes once they are in.
    if (m_nStep == MAIL_STEP_DIALOGUE && m_LocalStream.Unread() > 0) return SendPOP3Remote();
    return TRUE;
}

CMailConnect::LineAction CPOP3Connect::OnLine(CMailStream& stream, const char* line, int len, int* tag) {
    return &stream == &m_LocalStream ? OnClientLine(stream, line, len, tag) : OnServerLine(stream, line, len, tag);
}

CMailConnect::LineAction CPOP3Connect::OnClientLine(CMailStream& stream, const char* line, int len, int* tag) {
    const int h = static_cast<int>(ClientHandle());
    // From a RETR on until its message has been delivered, no command
    // reaches the server: its replies would mix with the message.
    if (m_nStep != MAIL_STEP_DIALOGUE) return LINE_HOLD;
    if (m_nReading == READ_SASL_ANSWER) {
        // The answer to the server's challenge, whatever its bytes say
        // (they are credentials: none of them goes to the log).
        SetReading(READ_STATUS);
        Log(QLMAIL_ACTION, "SendPOP3Remote m_sktLocal =%d >:SASL\n", h);
        return LINE_RELAY;
    }
    // Behind an AUTH whose exchange is not over, a line may be an answer
    // to a challenge or a command: only the server's next line tells.
    for (unsigned char pending : m_Pending)
        if (pending == REPLY_AUTH) return LINE_HOLD;
    // Until TLS is settled nothing more goes to the server.
    if (TlsBusy()) return LINE_HOLD;
    if (IsTlsCommand(line, len, "stls")) {
        // Its reply must be the next status line the server sends.
        if (!m_Pending.empty() || m_nReading == READ_SHAPE) return LINE_HOLD;
        if (GetTlsStep() == TLS_STEP_ON) {
            // TLS inside TLS would reach the proxy as lines.
            stream.Consume(len);
            if (!m_RemoteStream.QueueOwn(kTlsAgain, sizeof(kTlsAgain) - 1, TAG_NONE)) {
                CloseConnect();
                return LINE_ENDED;
            }
            return LINE_HANDLED;
        }
        SetTlsStep(TLS_STEP_ASKED);
        m_Pending.push_back(REPLY_SINGLE);
        Log(QLMAIL_ACTION, "SendPOP3Remote m_sktLocal =%d >:STLS\n", h);
        return LINE_RELAY;
    }
    const unsigned char kind = CommandKind(line, len);
    // A RETR waits until every earlier reply is known to be over, so
    // that the next status line is its own.
    if (kind == REPLY_RETR && (!m_Pending.empty() || m_nReading == READ_SHAPE)) {
        // A reply of unknown shape shows its end only by the line after
        // it: with no command behind it, the proxy sends one of its own.
        const bool unknownLast =
            m_Pending.empty() ? m_nReading == READ_SHAPE : m_Pending.back() == REPLY_UNKNOWN;
        if (!unknownLast) return LINE_HOLD;
        if (!stream.QueueOwn(kProbe, sizeof(kProbe) - 1, TAG_NONE)) {
            CloseConnect();
            return LINE_ENDED;
        }
        Log(QLMAIL_ACTION, "SendPOP3Remote m_sktLocal =%d >:NOOP (after an unknown command)\n", h);
        m_Pending.push_back(REPLY_PROBE);
        return LINE_HANDLED;
    }
    Log(QLMAIL_ACTION, "SendPOP3Remote m_sktLocal =%d >:%.*s\n", h, len < 4 ? len : 4, line);
    m_Pending.push_back(kind);
    *tag = kind == REPLY_RETR ? TAG_RETR : TAG_NONE;
    return LINE_RELAY;
}

CMailConnect::LineAction CPOP3Connect::OnServerLine(CMailStream& stream, const char* line, int len, int* tag) {
    const int h = static_cast<int>(ClientHandle());
    if (m_nStep == MAIL_STEP_MESSAGE_END) return LINE_HOLD;
    if (m_nReading == READ_SHAPE) {
        // The line after an unknown command's positive status: a status line
        // is the next reply (that one had no lines of its own); anything else
        // is its first line of a list that ends with ".". A list whose first
        // line itself begins like a status line is read wrong here; then an
        // RETR's message arrives when nothing is owed, and ends the session.
        SetReading(IsStatusLine(line, len) ? READ_STATUS : READ_BODY);
    }
    if (m_nReading == READ_BODY) {
        *tag = (len == 3 && line[0] == '.') ? TAG_BODY_END : TAG_NONE;
        Log(QLMAIL_ACTION, "SendPOP3Local m_sktLocal =%d< %.*s\n", h, Shown(len), line);
        return LINE_RELAY;
    }
    const int kind = m_Pending.empty() ? -1 : m_Pending.front();
    if (kind == REPLY_NOOP || kind == REPLY_PROBE) {
        // The answer to one of the proxy's own NOOPs.
        m_Pending.pop_front();
        return LINE_DROP;
    }
    // Anything else for the client waits until its message has gone out.
    if (m_nStep == MAIL_STEP_VERDICT || m_nStep == MAIL_STEP_DELIVERY) return LINE_HOLD;
    if (kind < 0) {
        // Nothing is owed, so this answers nothing. A parting "-ERR" goes on
        // to the client; a positive line may begin a message that no RETR of
        // this session announced, and is never passed on.
        if (line[0] == '+') {
            Log(QLMAIL_ACTION, "Local socket is %d, server line with nothing owed >:%.*s", h, Shown(len), line);
            CloseConnect();
            return LINE_ENDED;
        }
        Log(QLMAIL_ACTION, "SendPOP3Local m_sktLocal =%d< %.*s\n", h, Shown(len), line);
        return LINE_RELAY;
    }
    if (GetTlsStep() == TLS_STEP_ASKED && m_Pending.size() == 1) {
        // The reply to STLS.
        if (StartsNoCase(line, len, "+ok")) {
            m_Pending.pop_front();
            return OnStartTlsAccepted(stream, m_LocalStream, line, len) ? LINE_HANDLED : LINE_ENDED;
        }
        // Refused: the session goes on in plain text, as the client chooses.
        SetTlsStep(TLS_STEP_NONE);
    }
    const bool positive = StartsNoCase(line, len, "+ok");
    if (kind == REPLY_AUTH && line[0] == '+' && !positive) {
        // A SASL challenge: the exchange goes on.
        SetReading(READ_SASL_ANSWER);
        Log(QLMAIL_ACTION, "SendPOP3Local m_sktLocal =%d< %.*s\n", h, Shown(len), line);
        return LINE_RELAY;
    }
    m_Pending.pop_front();
    SetReading(READ_STATUS);
    if (kind == REPLY_RETR) {
        if (positive) {
            SetStep(MAIL_STEP_MESSAGE_END);
            // The file is decided before the status line goes out: a message
            // that cannot be stored is refused to the client, not cut off.
            if (!BeginCapture()) {
                stream.Consume(len);
                if (!stream.QueueOwn(kRetrNotStored, sizeof(kRetrNotStored) - 1, TAG_CAPTURE)) {
                    CloseConnect();
                    return LINE_ENDED;
                }
                return LINE_HANDLED;
            }
            Log(QLMAIL_ACTION, "SendPOP3Local m_sktLocal =%d< %.*s\n", h, Shown(len), line);
            // The start of the message came with the reply, and it is stored
            // before the status line goes: a message that came whole with it
            // (most small ones) keeps its status line, which then goes out in
            // one send with the checked message (or at the next timer tick,
            // should the check take that long). The client sees the same
            // bytes; a small mail costs one send less on each relay it
            // crosses.
            m_strHead.assign(line, static_cast<size_t>(len));
            m_nHeadLeft = len;
            stream.Consume(len);
            if (!SaveStreamData(stream)) return LINE_ENDED;
            if (m_nStep != MAIL_STEP_VERDICT) {
                // The message goes on in later receives: its status line goes
                // now, and what arrives behind it is stored once it is out.
                std::string status;
                status.swap(m_strHead);
                m_nHeadLeft = 0;
                if (!stream.QueueOwn(status.data(), static_cast<int>(status.size()), TAG_CAPTURE)) {
                    CloseConnect();
                    return LINE_ENDED;
                }
            }
            return LINE_HANDLED;
        } else {
            *tag = TAG_RETR_REFUSED;
        }
    } else if (kind == REPLY_MULTI && positive) {
        SetReading(READ_BODY);
    } else if (kind == REPLY_UNKNOWN && positive) {
        SetReading(READ_SHAPE);
    }
    Log(QLMAIL_ACTION, "SendPOP3Local m_sktLocal =%d< %.*s\n", h, Shown(len), line);
    return LINE_RELAY;
}

BOOL CPOP3Connect::OnLineSent(CMailStream& stream, int tag) {
    switch (tag) {
    case TAG_RETR:
        SetStep(MAIL_STEP_RETR_REPLY);
        // The file of the message is made while the server looks for it, so
        // that its reply and the message go straight on (under Wine a new
        // file costs more than the relay of a small mail). If the server
        // refuses, the empty file waits for the next RETR, or goes with the
        // session; when it cannot be made now, the capture tries again and
        // says so.
        m_TempFile.CreateForWrite(static_cast<int>(ClientHandle()));
        break;
    case TAG_CAPTURE:
        // The start of the message came with the reply.
        return SaveStreamData(m_RemoteStream);
    case TAG_RETR_REFUSED:
        SetStep(MAIL_STEP_DIALOGUE);
        break;
    case TAG_BODY_END:
        if (m_nReading == READ_BODY) SetReading(READ_STATUS);
        break;
    }
    return TRUE;
}

void CPOP3Connect::OnRemoteRecv(int error) {
    if (m_bClosed) return;
    if (GetTlsStep() == TLS_STEP_OPAQUE) {
        RelayOpaque(m_LocalStream, m_RemoteStream);
        return;
    }
    // While the reply that opened the capture is still going out, data keeps
    // arriving behind it in the stream.
    if (m_nStep == MAIL_STEP_MESSAGE_END && m_RemoteStream.Unread() == 0) {
        if (!ReceiveMailData(m_RemoteSocket)) return;
        if (m_nStep != MAIL_STEP_MESSAGE_END) SendPOP3Local();
        return;
    }
    if (!ReceiveIntoStream(m_RemoteStream, m_RemoteSocket)) return;
    if (m_RemoteStream.m_nLastReceived > 0)
        Log(QLMAIL_ACTION, "OnRemoteRecv m_sktLocal = %d <:%.*s\n", static_cast<int>(ClientHandle()),
            Shown(m_RemoteStream.m_nLastReceived),
            m_RemoteStream.m_pBuffer + m_RemoteStream.m_nLength - m_RemoteStream.m_nLastReceived);
    SendPOP3Local();
}

void CPOP3Connect::OnLocalRecv(int error) {
    if (m_bClosed) return;
    if (GetTlsStep() == TLS_STEP_OPAQUE) {
        RelayOpaque(m_LocalStream, m_RemoteStream);
        return;
    }
    if (m_nStep == MAIL_STEP_DELIVERY && !SendMailFile(m_sktLocal)) {
        CloseConnect();
        return;
    }
    if (!ReceiveIntoStream(m_LocalStream, m_sktLocal)) return;
    SendPOP3Remote();
}

void CPOP3Connect::OnRemoteSend(int error) {
    if (m_bClosed) return;
    if (GetTlsStep() == TLS_STEP_OPAQUE) {
        RelayOpaque(m_LocalStream, m_RemoteStream);
        return;
    }
    SendPOP3Remote();
}

void CPOP3Connect::OnLocalSend(int error) {
    if (m_bClosed) return;
    if (GetTlsStep() == TLS_STEP_OPAQUE) {
        RelayOpaque(m_LocalStream, m_RemoteStream);
        return;
    }
    if (m_nStep == MAIL_STEP_DELIVERY) {
        if (!SendMailFile(m_sktLocal)) CloseConnect();
        return;
    }
    SendPOP3Local();
}

void CPOP3Connect::OnTimer() {
    if (m_bClosed) return;
    const int h = static_cast<int>(ClientHandle());
    if (m_nStep == MAIL_STEP_VERDICT || m_nStep == MAIL_STEP_DELIVERY) {
        if (++m_nNoopTicks > 5) {
            Log(QLMAIL_ACTION, "OnTimer m_sktLocal = %d <:Send pop3 noop!", h);
            m_nNoopTicks = 0;
            // Through the command stream, so that a short send is finished
            // before anything follows it; its answer is taken out of the
            // replies when it comes.
            if (m_LocalStream.QueueOwn(kNoop, sizeof(kNoop) - 1, TAG_NONE)) {
                m_Pending.push_back(REPLY_NOOP);
                if (!SendPOP3Remote()) return;
            }
        }
    }
    if (m_nStep == MAIL_STEP_VERDICT && m_nHeadLeft > 0) {
        // The check takes longer than a tick: the held status line goes now,
        // so that the client knows its message is coming.
        if (!m_RemoteStream.QueueOwn(m_strHead.data() + m_strHead.size() - m_nHeadLeft, m_nHeadLeft, TAG_NONE)) {
            CloseConnect();
            return;
        }
        m_nHeadLeft = 0;
        m_strHead.clear();
        if (!SendPOP3Local()) return;
    }
    if (m_nStep == MAIL_STEP_MESSAGE_END || m_nStep == MAIL_STEP_VERDICT) {
        if (++m_nKeepAliveTicks > 40) {
            Log(QLMAIL_ACTION, "OnTimer m_sktLocal = %d <:Send POP3_RECEIVE", h);
            // Never into the middle of the reply line still going out, and
            // never after a refusal of a message that could not be stored.
            if (!m_RemoteStream.m_bMidLine && m_RemoteStream.m_nOwnLen == 0 && !CaptureFailed())
                SendText(m_sktLocal, kReceived, sizeof(kReceived) - 1);
            m_nKeepAliveTicks = 0;
        }
    }
}

void CPOP3Connect::OnRecvFileBegin() {
    Log(QLMAIL_ACTION, "m_sktLocal =%d,OnRecvFileBegin!", static_cast<int>(ClientHandle()));
}

void CPOP3Connect::OnRecvFileEnd() {
    Log(QLMAIL_ACTION, "m_sktLocal =%d,OnRecvFileEnd!", static_cast<int>(ClientHandle()));
    SetStep(MAIL_STEP_VERDICT);
    PostToWorker();
}

void CPOP3Connect::OnRecvFileFailed() {
    // The client was told "-ERR"; the message's bytes have been read and
    // dropped, and the session goes on.
    SetStep(MAIL_STEP_DIALOGUE);
}

void CPOP3Connect::OnSendFileBegin() { SetStep(MAIL_STEP_DELIVERY); }

void CPOP3Connect::OnSendFileEnd() {
    SetStep(MAIL_STEP_DIALOGUE);
    // What was held during the check (lines in either stream, a source left
    // unread) is taken up on a later turn, once the caller of the delivery
    // is done with the session. Nothing held, nothing to post: the next
    // notification brings the next command.
    if (m_RemoteStream.Unread() > 0 || m_LocalStream.Unread() > 0 || m_RemoteStream.m_bReadHeld ||
        m_LocalStream.m_bReadHeld)
        m_RemoteSocket.PostEvent(FD_FORCEREAD);
}

void CPOP3Connect::OnMailChecked(int verdict) {
    if (!DropWorkerReference()) return;
    if (m_bClosed) return;
    if (verdict == MAIL_VERDICT_NOT_HANDED_OVER) {
        RefuseUndeliverable(kRetrNotStored, sizeof(kRetrNotStored) - 1);
        return;
    }
    // A POP3 mail is delivered in the form the check left in the file,
    // unless that form could not be written.
    if (verdict == MAIL_VERDICT_REFUSE) {
        Log(QLMAIL_ACTION, "Local socket is %d, the checked message cannot be delivered as checked",
            static_cast<int>(ClientHandle()));
        RefuseUndeliverable(kRetrNotDelivered, sizeof(kRetrNotDelivered) - 1);
        return;
    }
    if (!OpenDelivery()) {
        RefuseUndeliverable(kRetrNotStored, sizeof(kRetrNotStored) - 1);
        return;
    }
    if (!SendMailFile(m_sktLocal)) CloseConnect();
}

std::string CPOP3Connect::TlsRefusal(const std::string& reason) { return "-ERR [SYS/PERM] " + reason + "\r\n"; }

void CPOP3Connect::OnTlsStarted() {
    // After STLS the dialogue starts over in the AUTHORIZATION state, with
    // no greeting (RFC 2595); on a TLS port the greeting is still to come.
    if (m_bImplicitTls) return;
    m_Pending.clear();
    SetReading(READ_STATUS);
}

void CPOP3Connect::OnRemoteClose(int error) {
    if (m_bClosed) return;
    if (GetTlsStep() == TLS_STEP_OPAQUE) RelayOpaque(m_LocalStream, m_RemoteStream);
    if (!m_bClosed) OnCloseConnect(error);
}

void CPOP3Connect::RefuseUndeliverable(const char* reply, int len) {
    // While its status line is held, the client can still be told that the
    // message stays on the server, and the session goes on; once the +OK
    // (and perhaps keep-alive lines) is out, only a cut keeps the client
    // from taking a message it never got: the final "." never comes, and
    // the server, closed on without a QUIT, never reaches its update state
    // and keeps the message.
    DiscardMailFile();
    DropCopy();
    if (m_strHead.empty() || m_nHeadLeft != static_cast<int>(m_strHead.size())) {
        CloseConnect();
        return;
    }
    m_strHead.clear();
    m_nHeadLeft = 0;
    if (!m_RemoteStream.QueueOwn(reply, len, TAG_NONE)) {
        CloseConnect();
        return;
    }
    // What was held behind the message is taken up as after a delivery.
    OnSendFileEnd();
    SendPOP3Local();
}
