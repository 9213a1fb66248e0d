#include "session/MailConnect.h"

#include <cstring>
#include <cwchar>
#include <new>

#include "base/Log.h"
#include "base/ProcessInfo.h"
#include "base/Win32Handle.h"
#include "session/SessionResources.h"

namespace {

// The fixed head of the circular session list.
CSessionLink g_Head = {&g_Head, &g_Head};
CSessionLink* const g_pHead = &g_Head;

inline CMailConnect* AsSession(CSessionLink* link) { return static_cast<CMailConnect*>(link); }

// Created when the library is loaded, deleted when it is unloaded.
qlmail::CCriticalSection g_csSessions;

// Captured data and delivered blocks pass through here; 5 bytes of room in
// front take the carried tail of the end-of-mail search. Only the socket
// thread uses it, and no session leaves data in it between two notifications.
char g_MailArea[5 + CMailConnect::MAIL_BUFFER_SIZE];

// What all sessions' mail copies hold (their capacity); socket thread only,
// or whoever destroys sessions once it has ended.
int g_nCopyBytes = 0;

}  // namespace

char* CMailConnect::MailBuffer() { return g_MailArea + 5; }

// ---- sockets ---------------------------------------------------------------

// The TLS layer sees each notification first; while it makes a handshake
// (or the session may have ended in its report) the session hears nothing.
void CLocalSocket::OnReceive(int error) {
    // Once refused, nothing the client sends is read: the session waits
    // for its close.
    if (TlsFilter(FD_READ, error) && !m_pOwner->m_nTlsRefusedTicks) m_pOwner->OnLocalRecv(error);
}
void CLocalSocket::OnSend(int error) {
    if (TlsFilter(FD_WRITE, error) && !m_pOwner->m_nTlsRefusedTicks) m_pOwner->OnLocalSend(error);
}
void CLocalSocket::OnClose(int error) {
    if (TlsFilter(FD_CLOSE, error)) m_pOwner->OnCloseConnect(error);
}

void CRemoteSocket::OnReceive(int error) {
    if (TlsFilter(FD_READ, error)) m_pOwner->OnRemoteRecv(error);
}
void CRemoteSocket::OnSend(int error) {
    if (TlsFilter(FD_WRITE, error)) m_pOwner->OnRemoteSend(error);
}
void CRemoteSocket::OnConnect(int error) { m_pOwner->OnRemoteConnect(error); }
void CRemoteSocket::OnClose(int error) {
    if (!TlsFilter(FD_CLOSE, error)) return;
    // A server whose TLS failed goes; the client still hears why.
    if (!m_pOwner->m_strTlsRefusal.empty()) return;
    m_pOwner->OnRemoteClose(error);
}

// ---- life ------------------------------------------------------------------

CMailConnect::CMailConnect(DWORD processId, IMailWorkerLink* monitor, const wchar_t* processPath)
    : m_sktLocal(this), m_RemoteSocket(this) {
    m_dwProcessId = processId;
    m_dwSessionId = GetProcessSessionId(processId);
    m_pMonitor = monitor;
    if (monitor) m_pTls = monitor->TlsContextNow();
    if (processPath) {
        wcsncpy(m_szProcessPath, processPath, MAX_PATH - 1);
        m_szProcessPath[MAX_PATH - 1] = L'\0';
    }
    qlmail::CAutoLock lock(g_csSessions);
    m_pNext = g_pHead;
    m_pPrev = g_pHead->m_pPrev;
    g_pHead->m_pPrev->m_pNext = this;
    g_pHead->m_pPrev = this;
}

CMailConnect::~CMailConnect() {
    {
        qlmail::CAutoLock lock(g_csSessions);
        m_pPrev->m_pNext = m_pNext;
        m_pNext->m_pPrev = m_pPrev;
        m_pNext = m_pPrev = nullptr;
    }
    if (m_hPendingLocal != INVALID_SOCKET) {
        closesocket(m_hPendingLocal);
        m_hPendingLocal = INVALID_SOCKET;
    }
    DropCopy();
    // The members go in reverse order of declaration: the file, the remote
    // stream and socket, then the local stream and socket.
}

void CMailConnect::TimerTickAll() {
    // A session may destroy itself in its tick: the next one is taken first.
    for (CSessionLink* s = g_pHead->m_pNext; s != g_pHead;) {
        CSessionLink* next = s->m_pNext;
        CMailConnect* session = AsSession(s);
        if (session->m_nTlsRefusedTicks > 0) {
            if (!session->m_bClosed && ++session->m_nTlsRefusedTicks > 2) session->CloseConnect();
        } else {
            session->OnTimer();
        }
        s = next;
    }
    CTempMailFile::RetryRemovals(&IsFileNumberInUse);
}

BOOL CMailConnect::IsFileNumberInUse(int number) {
    // On the socket thread, the only one that changes the list while it runs.
    for (CSessionLink* s = g_pHead->m_pNext; s != g_pHead; s = s->m_pNext) {
        CMailConnect* session = AsSession(s);
        if (session->m_TempFile.m_nNumber == number || static_cast<int>(session->ClientHandle()) == number) return TRUE;
    }
    return FALSE;
}

void CMailConnect::EndAllSessions() {
    qlmail::CAutoLock lock(g_csSessions);
    for (CSessionLink* s = g_pHead->m_pNext; s != g_pHead;) {
        CSessionLink* next = s->m_pNext;
        AsSession(s)->CloseConnect();
        s = next;
    }
}

void CMailConnect::DestroyAllSessions() {
    qlmail::CAutoLock lock(g_csSessions);
    while (g_pHead->m_pNext != g_pHead) delete AsSession(g_pHead->m_pNext);
}

BOOL CMailConnect::IsLiveSession(CMailConnect* session) {
    if (!session) return FALSE;
    qlmail::CAutoLock lock(g_csSessions);
    for (CSessionLink* s = g_pHead->m_pNext; s != g_pHead; s = s->m_pNext)
        if (s == static_cast<CSessionLink*>(session)) return TRUE;
    return FALSE;
}

int CMailConnect::SessionCount() {
    qlmail::CAutoLock lock(g_csSessions);
    int n = 0;
    for (CSessionLink* s = g_pHead->m_pNext; s != g_pHead; s = s->m_pNext) ++n;
    return n;
}

void CMailConnect::CloseConnect() {
    if (m_bClosed) return;
    m_bClosed = TRUE;
    if (--m_nRef == 0) delete this;
}

void CMailConnect::OnCloseConnect(int error) {
    if (m_bClosed) return;
    Log(QLMAIL_ACTION, "Local socket is %d,OnCloseConnect delete", static_cast<int>(ClientHandle()));
    CloseConnect();
}

void CMailConnect::PostToWorker() {
    ++m_nRef;
    if (m_pMonitor && m_pMonitor->PostMailToWorker(this)) return;
    Log(QLMAIL_ACTION, "Local socket is %d, the mail cannot be handed to the check", static_cast<int>(ClientHandle()));
    // Answered from the message loop, as a verdict is, never from inside
    // the receive that ended the mail.
    if (!PostThreadMessageW(GetCurrentThreadId(), WM_MAIL_CHECKED, reinterpret_cast<WPARAM>(this),
                            static_cast<LPARAM>(MAIL_VERDICT_NOT_HANDED_OVER)))
        --m_nRef;
}

BOOL CMailConnect::DropWorkerReference() {
    if (--m_nRef == 0) {
        delete this;
        return FALSE;
    }
    return TRUE;
}

// ---- server connection -------------------------------------------------------

static void NoDelay(SOCKET s) {
    BOOL on = TRUE;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof(on));
}

namespace {

// A client whose session cannot start has seen nothing of its server: the
// proxy's line stands in for the greeting, and tells it to come back later.
const char kPop3NoResources[] = "-ERR [SYS/TEMP] The mail proxy is out of system resources; try again later\r\n";
const char kPop3Unreachable[] = "-ERR [SYS/TEMP] The mail server cannot be reached; try again later\r\n";
const char kSmtpNoResources[] = "421 The mail proxy is out of system resources; try again later\r\n";
const char kSmtpUnreachable[] = "421 The mail server cannot be reached; try again later\r\n";

}  // namespace

void CMailConnect::RefuseClient(SOCKET client, DWORD mailType, BOOL noResources) {
    if (client == INVALID_SOCKET) return;
    const bool pop3 = mailType == qldk::qlcom::MAIL_TYPE_POP3;
    const char* text = pop3 ? (noResources ? kPop3NoResources : kPop3Unreachable)
                            : (noResources ? kSmtpNoResources : kSmtpUnreachable);
    const int len = static_cast<int>(strlen(text));
    // A new connection's send buffer is empty: the line goes in one call, or
    // the client is gone.
    send(client, text, len, 0);
    shutdown(client, SD_SEND);
    // What the client sent meanwhile is read and dropped: closing with
    // unread bytes resets the connection, and a reset can discard the reply
    // before the client has read it. Only what is there now: nothing waits.
    char drop[512];
    for (int i = 0; i < 16; ++i) {
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(client, &readable);
        timeval now = {0, 0};
        if (select(0, &readable, nullptr, nullptr, &now) != 1 || recv(client, drop, sizeof(drop), 0) <= 0) break;
    }
}

BOOL CMailConnect::Connect(SOCKET clientSocket, const SOCKADDR* serverAddr, int addrLen) {
    if (!serverAddr || clientSocket == INVALID_SOCKET) {
        WSASetLastError(WSAEINVAL);
        return FALSE;
    }
    BOOL made = FALSE;
    if (!SessionResourceRefused(RESOURCE_SERVER_SOCKET) && (made = m_RemoteSocket.Create()) &&
        (m_RemoteSocket.Connect(serverAddr, addrLen) || WSAGetLastError() == WSAEWOULDBLOCK)) {
        // The relay writes each line as it completes; with Nagle's delay a
        // line that follows an unacknowledged one would wait for the peer's
        // delayed ACK, some 40 ms per exchange.
        NoDelay(m_RemoteSocket.m_hSocket);
        NoDelay(clientSocket);
        m_hPendingLocal = clientSocket;
        return TRUE;
    }
    const int err = WSAGetLastError();
    Log(QLMAIL_ACTION, "lpRemoteAddr = %d",
        static_cast<int>(reinterpret_cast<const sockaddr_in*>(serverAddr)->sin_addr.s_addr));
    Log(QLMAIL_ACTION, "skLocal = %d,m_RemoteSocket err = %d", static_cast<int>(clientSocket), err);
    m_RemoteSocket.Close();
    // A socket that cannot be made is the proxy's own want; a connect that
    // fails at once is the server's, unless the system lacked buffers for it.
    // A client of a TLS port would read the plain line as a broken
    // handshake; it is only closed.
    if (!m_bImplicitTls) RefuseClient(clientSocket, m_dwMailType, !made || IsResourceError(err));
    WSASetLastError(err);
    return FALSE;
}

void CMailConnect::OnRemoteConnect(int error) {
    if (m_bClosed) return;
    if (error != 0) {
        // The client has seen nothing yet: it hears that the server cannot
        // be reached, and the log says why.
        Log(QLMAIL_ACTION, "Local socket is %d, the mail server connection failed: %d",
            static_cast<int>(ClientHandle()), error);
        if (!m_bImplicitTls) RefuseClient(m_hPendingLocal, m_dwMailType, IsResourceError(error));
        CloseConnect();
        return;
    }
    // Until now the client socket gets no notifications: nothing the client
    // sends is read before the server's greeting can be relayed.
    if (SessionResourceRefused(RESOURCE_CLIENT_SOCKET) ||
        !m_sktLocal.Attach(m_hPendingLocal, FD_READ | FD_WRITE | FD_CLOSE)) {
        Log(QLMAIL_ACTION, "Local socket is %d, the client socket cannot be served: %d",
            static_cast<int>(ClientHandle()), WSAGetLastError());
        if (!m_bImplicitTls) RefuseClient(m_hPendingLocal, m_dwMailType, TRUE);
        CloseConnect();
        return;
    }
    m_hPendingLocal = INVALID_SOCKET;
    RememberRemoteAddresses();
    if (m_bImplicitTls) BeginImplicitTls();
}

BOOL CMailConnect::RememberRemoteAddresses() {
    int len = sizeof(m_RemoteLocalAddr);
    if (getsockname(m_RemoteSocket.m_hSocket, reinterpret_cast<sockaddr*>(&m_RemoteLocalAddr), &len) != 0)
        return FALSE;
    len = sizeof(m_RemotePeerAddr);
    if (getpeername(m_RemoteSocket.m_hSocket, reinterpret_cast<sockaddr*>(&m_RemotePeerAddr), &len) != 0)
        return FALSE;
    m_bRemoteAddrKnown = TRUE;
    return TRUE;
}

// ---- streams and the line relay ---------------------------------------------------------

BOOL CMailConnect::ReceiveIntoStream(CMailStream& stream, CAsyncSocketEx& source) {
    char* room = nullptr;
    int size = 0;
    stream.m_nLastReceived = 0;
    stream.Trim();
    if (!stream.GetFreeSpace(&room, &size)) {
        // Whole lines wait for their destination or are held; the relay
        // asks the source again once it has taken some.
        stream.m_bReadHeld = TRUE;
        return TRUE;
    }
    // One receive takes all the stream may still hold, not only its free
    // room: a reply and the start of the mail behind it come in one
    // notification. It lands in the shared buffer, and the stream grows to
    // what came.
    const int most = MAIL_STREAM_MAX - stream.Unread();
    const bool viaBuffer = most > size;
    int got = source.Receive(viaBuffer ? MailBuffer() : room, viaBuffer ? most : size);
    if (got == SOCKET_ERROR) {
        if (WSAGetLastError() == WSAEWOULDBLOCK) return TRUE;
        CloseConnect();
        return FALSE;
    }
    if (!viaBuffer) {
        stream.Commit(got);
    } else if (!stream.Append(MailBuffer(), got)) {
        CloseConnect();
        return FALSE;
    }
    stream.m_nLastReceived = got;
    if (stream.Unread() >= MAIL_STREAM_MAX && !stream.FindLineEnd()) {
        // The stream is full and its line has no end: it never would.
        Log(QLMAIL_ACTION, "Local socket is %d, line too long", static_cast<int>(ClientHandle()));
        CloseConnect();
        return FALSE;
    }
    return TRUE;
}

BOOL CMailConnect::RelayLines(CMailStream& stream, CAsyncSocketEx& source, CAsyncSocketEx& dest) {
    BOOL taken = FALSE;
    for (;;) {
        int len;
        if (stream.m_bMidLine) {
            // The rest of a line cut by a short send: its length is known,
            // since the cut may fall between its CR and LF.
            len = stream.m_nLineRest;
            if (len > stream.Unread()) break;
        } else if (stream.m_nOwnLen > 0) {
            // The proxy's own text: sent as it stands, never judged as a line.
            len = stream.m_nOwnLen;
            stream.m_nOwnLen = 0;
            stream.m_bMidLine = TRUE;
            stream.m_nLineRest = len;
            stream.m_nLineTag = stream.m_nOwnTag;
        } else {
            if (stream.Unread() < 2) break;
            len = stream.FindLineEnd();
            if (!len) break;
            int tag = 0;
            const int action = OnLine(stream, stream.Data(), len, &tag);
            if (action == LINE_ENDED) return FALSE;
            if (action == LINE_HOLD || action == LINE_STOP) break;
            if (action == LINE_DROP) {
                stream.Consume(len);
                taken = TRUE;
                continue;
            }
            if (action == LINE_HANDLED) {
                taken = TRUE;
                continue;
            }
            stream.m_bMidLine = TRUE;
            stream.m_nLineRest = len;
            stream.m_nLineTag = tag;
        }
        const int sent = dest.Send(stream.Data(), len);
        if (sent == SOCKET_ERROR) {
            if (WSAGetLastError() == WSAEWOULDBLOCK) break;
            CloseConnect();
            return FALSE;
        }
        stream.Consume(sent);
        taken = TRUE;
        if (sent < len) {
            stream.m_nLineRest = len - sent;
            continue;
        }
        stream.m_bMidLine = FALSE;
        stream.m_nLineRest = 0;
        if (!OnLineSent(stream, stream.m_nLineTag)) return FALSE;
    }
    if (taken && stream.m_bReadHeld) {
        stream.m_bReadHeld = FALSE;
        source.PostEvent(FD_READ);
    }
    return TRUE;
}

// ---- capture ---------------------------------------------------------------------------

BOOL CMailConnect::ReceiveMailData(CAsyncSocketEx& source) {
    // A block that fills the buffer says more is waiting: a large mail is
    // taken several blocks per notification, up to the turn's budget (the
    // last receive asks for the next notification); a small one costs its
    // one receive.
    for (int spent = 0; spent < FILE_TURN_BUDGET; spent += MAIL_BUFFER_SIZE) {
        const int got = source.Receive(MailBuffer(), MAIL_BUFFER_SIZE);
        if (got == SOCKET_ERROR) {
            if (WSAGetLastError() == WSAEWOULDBLOCK) return TRUE;
            CloseConnect();
            return FALSE;
        }
        // The end of the stream: FD_CLOSE follows and ends the session.
        if (got == 0) return TRUE;
        if (!SaveMailData(got)) {
            CloseConnect();
            return FALSE;
        }
        // Once the mail has ended, what follows belongs to the protocol.
        if (got < MAIL_BUFFER_SIZE || !m_TempFile.IsOpen()) return TRUE;
    }
    return TRUE;
}

BOOL CMailConnect::SaveStreamData(CMailStream& stream) {
    // Taken from the stream before the capture, which may put the bytes
    // after the end of the mail back in front of it.
    // The first round also starts the capture when nothing is left.
    do {
        int n = stream.Unread();
        if (n > MAIL_BUFFER_SIZE) n = MAIL_BUFFER_SIZE;
        memcpy(MailBuffer(), stream.Data(), n);
        stream.Consume(n);
        if (!SaveMailData(n)) {
            CloseConnect();
            return FALSE;
        }
    } while (stream.Unread() > 0 && (m_nMailBytes == MAIL_BYTES_CAPTURE || m_nMailBytes == MAIL_BYTES_SKIP));
    return TRUE;
}

int CMailConnect::FindMailEnd(int n) { return FindMailEndIn(m_Tail, &m_nTailSkip, MailBuffer(), n); }

BOOL CMailConnect::BeginCapture() {
    m_nMailBytes = MAIL_BYTES_CAPTURE;
    m_dwFileBytes = 0;
    // A capture starts right after the CR LF of the line that opened it,
    // so an empty mail (just ".") still shows its end marker.
    memcpy(m_Tail, "\0\0\0\r\n", 5);
    m_nTailSkip = 3;
    DropCopy();
    m_bCopyKept = TRUE;
    m_bDeliverCopy = FALSE;
    if (!m_TempFile.CreateForWrite(static_cast<int>(ClientHandle()))) {
        Log(QLMAIL_ACTION, "CreateTempFile Err handle=%d", static_cast<int>(ClientHandle()));
        m_nMailBytes = MAIL_BYTES_SKIP;
        return FALSE;
    }
    OnRecvFileBegin();
    return TRUE;
}

void CMailConnect::KeepCopy(const char* data, int n) {
    if (!m_bCopyKept) return;
    const size_t before = m_MailCopy.capacity();
    if (m_MailCopy.size() + n > static_cast<size_t>(MAIL_COPY_MAX) ||
        g_nCopyBytes + n > MAIL_COPY_BUDGET) {
        DropCopy();
        return;
    }
    try {
        if (m_MailCopy.empty()) m_MailCopy.reserve(n < 4096 ? 4096 : n);
        m_MailCopy.insert(m_MailCopy.end(), data, data + n);
    } catch (const std::bad_alloc&) {
        g_nCopyBytes += static_cast<int>(m_MailCopy.capacity() - before);
        DropCopy();
        return;
    }
    g_nCopyBytes += static_cast<int>(m_MailCopy.capacity() - before);
}

void CMailConnect::DropCopy() {
    g_nCopyBytes -= static_cast<int>(m_MailCopy.capacity());
    std::vector<char>().swap(m_MailCopy);
    m_bCopyKept = FALSE;
    m_bDeliverCopy = FALSE;
}

void CMailConnect::DiscardMailFile() { m_TempFile.Remove(); }

BOOL CMailConnect::SaveMailData(int n) {
    const BOOL capturing = m_nMailBytes == MAIL_BYTES_CAPTURE || m_nMailBytes == MAIL_BYTES_SKIP;
    if (!capturing && !BeginCapture() && !OnCaptureFailed()) return FALSE;
    if (n <= 0) return TRUE;
    const int end = FindMailEnd(n);
    const int count = end ? end : n;
    if (m_nMailBytes == MAIL_BYTES_CAPTURE) {
        if (m_TempFile.WriteData(MailBuffer(), count)) {
            KeepCopy(MailBuffer(), count);
            m_dwFileBytes += count;
        } else {
            Log(QLMAIL_ACTION, "WriteTempFile Err handle=%d", static_cast<int>(ClientHandle()));
            m_nMailBytes = MAIL_BYTES_SKIP;
            DiscardMailFile();
            if (!OnCaptureFailed()) return FALSE;
        }
    }
    if (end) {
        const BOOL failed = m_nMailBytes == MAIL_BYTES_SKIP;
        m_nMailBytes = MAIL_BYTES_NONE;
        m_TempFile.CloseHandleOnly();
        if (failed) {
            DropCopy();
        } else if (m_bCopyKept) {
            // The zero after the mail that a parse of the copy expects.
            const size_t before = m_MailCopy.capacity();
            try {
                m_MailCopy.push_back('\0');
                g_nCopyBytes += static_cast<int>(m_MailCopy.capacity() - before);
            } catch (const std::bad_alloc&) {
                DropCopy();
            }
        }
        // What followed the end of the mail (the next command, or replies)
        // is handled in order once the mail has been delivered.
        if (count < n && !m_RemoteStream.Prepend(MailBuffer() + count, n - count)) return FALSE;
        if (failed)
            OnRecvFileFailed();
        else
            OnRecvFileEnd();
    }
    return TRUE;
}

// ---- delivery ----------------------------------------------------------------------------

BOOL CMailConnect::OpenDelivery() {
    int32_t copySize = 0;
    if (m_bDeliverCopy && CapturedBytes(&copySize)) return TRUE;
    if (m_TempFile.OpenForRead()) return TRUE;
    Log(QLMAIL_ACTION, "Local socket is %d, the mail file cannot be opened for delivery: %lu",
        static_cast<int>(ClientHandle()), GetLastError());
    return FALSE;
}

BOOL CMailConnect::SendMailFile(CAsyncSocketEx& dest) {
    if (m_nMailBytes != MAIL_BYTES_DELIVER) {
        int32_t copySize = 0;
        if (m_bDeliverCopy && CapturedBytes(&copySize)) {
            m_dwFileSize = static_cast<DWORD>(copySize);
        } else {
            // The check may have changed the file: it is what goes out.
            DropCopy();
            if (!m_TempFile.OpenForRead()) return FALSE;
            m_dwFileSize = GetFileSize(m_TempFile.m_hFile, nullptr);
        }
        m_nMailBytes = MAIL_BYTES_DELIVER;
        m_dwFileBytes = 0;
        OnSendFileBegin();
    }
    // Whole blocks of the shared buffer, several per turn: the socket's own
    // buffer decides how much goes now, and WSAEWOULDBLOCK brings FD_WRITE
    // once it has room again. The turn's budget keeps one large mail from
    // holding up the other sessions of the socket thread. A held head goes
    // in front of the mail in the same block.
    for (int spent = 0; m_nHeadLeft > 0 || m_dwFileBytes < m_dwFileSize; spent += FILE_BLOCK_SIZE) {
        // Past the turn's budget the delivery goes on only while nothing else
        // waits for the socket thread (no notification, verdict or tick in
        // its queue), up to FILE_TURN_MOST; otherwise it is back on a later
        // turn of the message loop, behind what waits.
        if (spent >= FILE_TURN_BUDGET && (spent >= FILE_TURN_MOST || HIWORD(GetQueueStatus(QS_ALLINPUT)) != 0)) {
            dest.PostEvent(FD_WRITE);
            return TRUE;
        }
        char* block = MailBuffer();
        const int head = m_nHeadLeft;
        memcpy(block, m_strHead.data() + m_strHead.size() - head, head);
        const DWORD room = static_cast<DWORD>(FILE_BLOCK_SIZE - head);
        DWORD got = 0;
        if (m_dwFileBytes < m_dwFileSize) {
            if (m_bDeliverCopy) {
                got = m_dwFileSize - m_dwFileBytes < room ? m_dwFileSize - m_dwFileBytes : room;
                memcpy(block + head, m_MailCopy.data() + m_dwFileBytes, got);
            } else {
                // A plain sequential read: under Wine a read at an explicit
                // offset costs a trip to the server of its own, a move of the
                // position none.
                if (!ReadFile(m_TempFile.m_hFile, block + head, room, &got, nullptr)) return FALSE;
                // The file is shorter than it was when opened: it would never finish.
                if (got == 0) return FALSE;
            }
        }
        const int sent = dest.Send(block, head + static_cast<int>(got));
        if (sent == SOCKET_ERROR) {
            if (WSAGetLastError() != WSAEWOULDBLOCK) return FALSE;
            if (!m_bDeliverCopy && got) SetFilePointer(m_TempFile.m_hFile, -static_cast<LONG>(got), nullptr, FILE_CURRENT);
            return TRUE;
        }
        const int fromHead = sent < head ? sent : head;
        m_nHeadLeft -= fromHead;
        const DWORD fromMail = static_cast<DWORD>(sent - fromHead);
        if (!m_bDeliverCopy && fromMail < got)
            SetFilePointer(m_TempFile.m_hFile, -static_cast<LONG>(got - fromMail), nullptr, FILE_CURRENT);
        m_dwFileBytes += fromMail;
    }
    m_nMailBytes = MAIL_BYTES_NONE;
    m_strHead.clear();
    if (m_bDeliverCopy) {
        DropCopy();
        // The mail is gone from the disk as soon as it has been sent: the
        // file is emptied and stays open as the session's next capture file
        // (it goes with the session), which spares a removal and a creation
        // per mail, each of them dearer under Wine than the relay of a
        // small mail. Should that fail, the file is removed.
        const int number = m_TempFile.m_nNumber;
        if (!m_TempFile.CreateForWrite(number)) {
            // A failed create forgets the number; the file still holds the mail.
            m_TempFile.m_nNumber = number;
            DiscardMailFile();
        }
    } else {
        // Closing the handle deletes the file.
        m_TempFile.CloseHandleOnly();
    }
    OnSendFileEnd();
    return TRUE;
}

// ---- TLS ---------------------------------------------------------------------------------

BOOL CMailConnect::IsTlsCommand(const char* line, int len, const char* word) {
    const int n = static_cast<int>(strlen(word));
    return len > n && _strnicmp(line, word, n) == 0 && (line[n] == ' ' || line[n] == '\r');
}

std::string CMailConnect::ServerAddressText() const {
    if (!m_bRemoteAddrKnown) return "0.0.0.0";
    return inet_ntoa(m_RemotePeerAddr.sin_addr);
}

void CMailConnect::TlsFailed(DWORD side, const qlmail::TlsFailure& failure) {
    Log(QLMAIL_ACTION, "Local socket is %d, TLS with the mail %s failed (%s): %s", static_cast<int>(ClientHandle()),
        side == qldk::qlcom::MAIL_TLS_SIDE_SERVER ? "server" : "client",
        m_strTlsName.empty() ? ServerAddressText().c_str() : m_strTlsName.c_str(), failure.reason.c_str());
    if (m_pMonitor) m_pMonitor->ReportTlsFailure(this, side, failure);
}

void CMailConnect::BeginImplicitTls() {
    if (!m_pTls) {
        // The port is for TLS, and the plug-in has none to give: the client
        // can only be turned away.
        m_strTlsName = ServerAddressText();
        TlsFailed(qldk::qlcom::MAIL_TLS_SIDE_CLIENT, {qlmail::TLS_FAIL_NOT_CONFIGURED, "TLS is off in the plug-in"});
        CloseConnect();
        return;
    }
    // The client's hello comes first: it names the server, which is then
    // checked for that name before the client sees a certificate.
    SetTlsStep(TLS_STEP_CLIENT);
    if (!m_sktLocal.StartServer(m_pTls, this)) CloseConnect();
}

BOOL CMailConnect::OnStartTlsAccepted(CMailStream& fromServer, CMailStream& fromClient, const char* reply, int len) {
    const int h = static_cast<int>(ClientHandle());
    std::string text(reply, static_cast<size_t>(len));
    fromServer.Consume(len);
    // Nothing may come between the reply and the handshake; what did (on
    // either side) was sent in plain text before TLS, and TLS must not take
    // it in as its own.
    if (fromServer.Unread() > 0 || fromClient.Unread() > 0) {
        Log(QLMAIL_ACTION, "Local socket is %d, %d plain bytes after STARTTLS dropped", h,
            fromServer.Unread() + fromClient.Unread());
        fromServer.Consume(fromServer.Unread());
        fromClient.Consume(fromClient.Unread());
    }
    if (!m_pTls) {
        // TLS without the plug-in's part: what follows cannot be read, so it
        // is relayed as it comes, and never taken for commands or mail.
        Log(QLMAIL_ACTION, "Local socket is %d, TLS is off in the plug-in: the session goes on unchecked", h);
        SetTlsStep(TLS_STEP_OPAQUE);
        if (!fromServer.QueueOwn(text.data(), static_cast<int>(text.size()), 0)) {
            CloseConnect();
            return FALSE;
        }
        return TRUE;
    }
    m_strStartTlsReply.swap(text);
    m_pTlsFromClient = &fromClient;
    SetTlsStep(TLS_STEP_SERVER);
    // The name the client will ask for is not known yet: the chain is
    // checked now, the name once the client's hello has named it.
    if (!m_RemoteSocket.StartClient(m_pTls, this, ServerAddressText(), false)) {
        CloseConnect();
        return FALSE;
    }
    return TRUE;
}

void CMailConnect::OnTlsHello(qlmail::CTlsSocket* socket, const std::string& serverName) {
    if (m_bClosed) return;
    m_strTlsName = serverName.empty() ? ServerAddressText() : serverName;
    if (m_bImplicitTls && m_RemoteSocket.GetTlsState() == qlmail::CTlsSocket::TLS_OFF) {
        SetTlsStep(TLS_STEP_SERVER);
        if (!m_RemoteSocket.StartClient(m_pTls, this, m_strTlsName, true)) CloseConnect();
        return;
    }
    // After STARTTLS the server's chain has been checked; now its name.
    if (!m_RemoteSocket.CheckPeerName(m_strTlsName)) {
        qlmail::TlsFailure f{qlmail::TLS_FAIL_NAME,
                             "server certificate rejected: it is not for " + m_strTlsName};
        TlsFailed(qldk::qlcom::MAIL_TLS_SIDE_SERVER, f);
        m_strTlsRefusal = TlsRefusal(f.reason);
    }
    m_sktLocal.ResumeServer(m_strTlsName);
}

void CMailConnect::OnTlsReady(qlmail::CTlsSocket* socket) {
    if (m_bClosed) return;
    if (socket == &m_RemoteSocket) {
        if (m_bImplicitTls) {
            SetTlsStep(TLS_STEP_CLIENT);
            m_sktLocal.ResumeServer(m_strTlsName);
            return;
        }
        // STARTTLS: the server's side is up; the client hears its yes and
        // begins its own handshake.
        SetTlsStep(TLS_STEP_CLIENT);
        if (m_pTlsFromClient && m_pTlsFromClient->Unread() > 0) {
            Log(QLMAIL_ACTION, "Local socket is %d, %d plain bytes after STARTTLS dropped",
                static_cast<int>(ClientHandle()), m_pTlsFromClient->Unread());
            m_pTlsFromClient->Consume(m_pTlsFromClient->Unread());
        }
        SendText(m_sktLocal, m_strStartTlsReply.data(), static_cast<int>(m_strStartTlsReply.size()));
        m_strStartTlsReply.clear();
        if (!m_sktLocal.StartServer(m_pTls, this)) CloseConnect();
        return;
    }
    if (!m_strTlsRefusal.empty()) {
        // The client's TLS is up only to tell it why there is no session.
        // The session ends once the client has read it and closed, or at the
        // second tick: closing at once could reset the connection before the
        // client has read the reason.
        SendText(m_sktLocal, m_strTlsRefusal.data(), static_cast<int>(m_strTlsRefusal.size()));
        m_sktLocal.ShutdownSend();
        m_nTlsRefusedTicks = 1;
        return;
    }
    SetTlsStep(TLS_STEP_ON);
    Log(QLMAIL_ACTION, "Local socket is %d, TLS on for %s: client %s, server %s", static_cast<int>(ClientHandle()),
        m_strTlsName.c_str(), m_sktLocal.Describe().c_str(), m_RemoteSocket.Describe().c_str());
    OnTlsStarted();
    // What either side sent meanwhile (the server's greeting) is taken now.
    m_RemoteSocket.PostEvent(FD_FORCEREAD);
    m_sktLocal.PostEvent(FD_WRITE);
}

void CMailConnect::OnTlsFailed(qlmail::CTlsSocket* socket, const qlmail::TlsFailure& failure) {
    if (m_bClosed) return;
    if (socket == &m_sktLocal) {
        TlsFailed(qldk::qlcom::MAIL_TLS_SIDE_CLIENT, failure);
        CloseConnect();
        return;
    }
    TlsFailed(qldk::qlcom::MAIL_TLS_SIDE_SERVER, failure);
    m_strTlsRefusal = TlsRefusal(failure.reason);
    if (m_bImplicitTls && m_sktLocal.GetTlsState() == qlmail::CTlsSocket::TLS_HELLO_HELD) {
        // The client's TLS is finished so that the refusal reaches it.
        m_sktLocal.ResumeServer(m_strTlsName);
        return;
    }
    // STARTTLS: the client still speaks plain text and hears the refusal
    // as the reply to its command; the server connection is lost to TLS.
    SendText(m_sktLocal, m_strTlsRefusal.data(), static_cast<int>(m_strTlsRefusal.size()));
    m_sktLocal.ShutdownSend();
    m_nTlsRefusedTicks = 1;
}

void CMailConnect::RelayOpaque(CMailStream& toServer, CMailStream& toClient) {
    struct Way {
        CMailStream& stream;  // what the destination has not taken yet
        qlmail::CTlsSocket& source;
        qlmail::CTlsSocket& dest;
    };
    Way ways[] = {{toServer, m_sktLocal, m_RemoteSocket}, {toClient, m_RemoteSocket, m_sktLocal}};
    for (Way& w : ways) {
        // What waits goes first; while the destination is full the source
        // is not read (FD_WRITE brings the relay back).
        while (w.stream.Unread() > 0) {
            const int n = w.dest.Send(w.stream.Data(), w.stream.Unread());
            if (n == SOCKET_ERROR) {
                if (WSAGetLastError() != WSAEWOULDBLOCK) {
                    CloseConnect();
                    return;
                }
                break;
            }
            w.stream.Consume(n);
        }
        if (w.stream.Unread() > 0) continue;
        w.stream.Trim();
        for (int turn = 0; turn < FILE_TURN_MOST / MAIL_BUFFER_SIZE; ++turn) {
            const int got = w.source.Receive(MailBuffer(), MAIL_BUFFER_SIZE);
            if (got == SOCKET_ERROR) {
                if (WSAGetLastError() == WSAEWOULDBLOCK) break;
                CloseConnect();
                return;
            }
            if (got == 0) break;
            int sent = 0;
            while (sent < got) {
                const int n = w.dest.Send(MailBuffer() + sent, got - sent);
                if (n == SOCKET_ERROR) break;
                sent += n;
            }
            if (sent < got) {
                if (WSAGetLastError() != WSAEWOULDBLOCK) {
                    CloseConnect();
                    return;
                }
                if (!w.stream.Append(MailBuffer() + sent, got - sent)) {
                    CloseConnect();
                    return;
                }
                break;
            }
        }
    }
}
