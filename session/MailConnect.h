// One intercepted mail connection: the client's socket, a socket of its own
// to the real server, a byte stream each way, and the temporary file of the
// mail being checked. Everything here runs on the socket thread, except the
// fields the worker reads between hand-over and verdict (listed below) and
// the session-list operations used once the socket thread has ended.
#pragma once

#include <winsock2.h>
#include <windows.h>

#include <string>
#include <vector>

// winbase.h still maps this 16-bit era name onto a constant.
#undef GetFreeSpace

#include "net/AsyncSocketEx.h"
#include "qlmailmon/qlmailmon.h"
#include "net/TlsSocket.h"
#include "session/MailWorkerLink.h"
#include "session/TempMailFile.h"

class CMailConnect;

// Both sockets of a session can speak TLS; until a session turns it on
// they are plain sockets.
class CLocalSocket : public qlmail::CTlsSocket {
public:
    explicit CLocalSocket(CMailConnect* owner) : m_pOwner(owner) {}
    void OnReceive(int error) override;
    void OnSend(int error) override;
    void OnClose(int error) override;
    CMailConnect* m_pOwner;
};

class CRemoteSocket : public qlmail::CTlsSocket {
public:
    explicit CRemoteSocket(CMailConnect* owner) : m_pOwner(owner) {}
    void OnReceive(int error) override;
    void OnSend(int error) override;
    void OnConnect(int error) override;
    void OnClose(int error) override;
    CMailConnect* m_pOwner;
};

const int MAIL_STREAM_INITIAL = 1024;
const int MAIL_STREAM_STEP = 1024;
const int MAIL_STREAM_MAX = 20480;

// A byte stream between the two sockets: lines are assembled here and
// relayed whole.
class CMailStream {
public:
    CMailStream();
    virtual ~CMailStream();
    CMailStream(const CMailStream&) = delete;
    CMailStream& operator=(const CMailStream&) = delete;

    // The free room at the end; FALSE when MAIL_STREAM_MAX unread bytes are
    // held.
    BOOL GetFreeSpace(char** ptr, int* size);
    void Commit(int n);
    // Adds n bytes at the end, moving the unread ones to the front or growing
    // in MAIL_STREAM_STEP steps as needed. FALSE when no memory is left.
    BOOL Append(const char* data, int n);
    // An empty stream that grew gives its memory back (an idle session keeps
    // MAIL_STREAM_INITIAL bytes per stream).
    void Trim();
    // The bytes taken (n, or what was unread if that is less).
    int Consume(int n);
    // Puts bytes back in front of the unread ones (the rest of a block that
    // followed the end of a mail); grows past MAIL_STREAM_MAX if it must,
    // since those bytes have already been read from the socket. FALSE when
    // no memory is left.
    BOOL Prepend(const char* data, int n);
    // Puts bytes among the unread ones, `at` bytes from their front; grows
    // past MAIL_STREAM_MAX as Prepend does. FALSE when no memory is left.
    BOOL Insert(int at, const char* data, int n);
    // Queues one of the proxy's own texts for the stream's destination: it
    // goes behind the rest of a partly sent line (never into it) and behind
    // own text already waiting, in front of every line not yet looked at.
    // The relay sends it as it stands and hands tag to OnLineSent once all
    // of it is out; where texts join, the last tag counts. FALSE without
    // memory.
    BOOL QueueOwn(const char* text, int n, int tag);
    const char* Data() const { return m_pBuffer + m_nReadPos; }
    int Unread() const { return m_nLength - m_nReadPos; }
    // The offset just past the first CR LF among the unread bytes, or 0.
    int FindLineEnd() const;

    char* m_pBuffer = nullptr;
    int m_nCapacity = 0;
    int m_nLength = 0;
    int m_nReadPos = 0;
    // The front line has been partly sent; its protocol check is done and
    // the rest goes out as it is.
    BOOL m_bMidLine = FALSE;
    int m_nLineRest = 0;
    int m_nLineTag = 0;
    // Bytes of own text waiting at the front (behind the rest of a partly
    // sent line), and the tag they carry.
    int m_nOwnLen = 0;
    int m_nOwnTag = 0;
    // The source socket was left unread because the stream was full; the
    // relay asks it again once it has taken bytes.
    BOOL m_bReadHeld = FALSE;
    // Bytes the last receive added at the end.
    int m_nLastReceived = 0;
};

// Searches data[0, n) for the end of a mail (CR LF "." CR LF), with the last
// bytes of the previous block carried in tail (5 bytes, the first *tailSkip
// of them not valid). data must have 5 writable bytes in front of it. Returns
// the number of new bytes up to and including the marker, or 0; updates the
// carry (tailSkip becomes 5 when the marker was found).
int FindMailEndIn(char* tail, DWORD* tailSkip, char* data, int n);

// The links of the process-wide session list; its fixed head is one of these.
struct CSessionLink {
    CSessionLink* m_pNext = nullptr;
    CSessionLink* m_pPrev = nullptr;
};

class CMailConnect : public CSessionLink, public qlmail::ITlsEvents {
public:
    CMailConnect(DWORD processId, IMailWorkerLink* monitor, const wchar_t* processPath);
    virtual ~CMailConnect();
    CMailConnect(const CMailConnect&) = delete;
    CMailConnect& operator=(const CMailConnect&) = delete;

    virtual void OnMailChecked(int verdict) {}
    virtual DWORD GetMailType() { return m_dwMailType; }
    virtual void OnCloseConnect(int error);
    virtual void OnRemoteSend(int error) {}
    virtual void OnRemoteRecv(int error) {}
    virtual void OnRemoteConnect(int error);
    virtual void OnLocalSend(int error) {}
    virtual void OnLocalRecv(int error) {}
    virtual void OnTimer() {}
    virtual void OnRecvFileBegin() {}
    virtual void OnRecvFileEnd() {}
    virtual void OnSendFileBegin() {}
    virtual void OnSendFileEnd() {}
    // The server's side closed; unless a protocol has something still to
    // say to the client, the session ends as on any close.
    virtual void OnRemoteClose(int error) { OnCloseConnect(error); }
    // The capture's file could not be made or written (one log line has
    // gone out). TRUE: the capture goes on to the end of the mail, writing
    // nothing, and ends in OnRecvFileFailed; FALSE: the session ends.
    virtual BOOL OnCaptureFailed() { return FALSE; }
    virtual void OnRecvFileFailed() {}

    // Starts the connection to the server for the accepted client socket,
    // which the session owns from now on (the client's notifications begin
    // once the server has answered). FALSE, with the reason in the last
    // error, when it cannot start: the client has then been answered as
    // RefuseClient does (unless an argument is missing or its port speaks
    // TLS from the first byte), and the caller still closes its socket.
    BOOL Connect(SOCKET clientSocket, const SOCKADDR* serverAddr, int addrLen = sizeof(sockaddr_in));
    void CloseConnect();
    // Answers a client whose session cannot start (nothing of its server has
    // reached it) with the protocol's temporary error: the proxy is out of
    // resources, or the server cannot be reached. The caller closes the socket.
    static void RefuseClient(SOCKET client, DWORD mailType, BOOL noResources);
    // Takes the server connection's local and peer addresses into the
    // fields above; FALSE (the fields unset) while it is not connected.
    BOOL RememberRemoteAddresses();

    // Session list. TimerTickAll and EndAllSessions run on the socket thread;
    // DestroyAllSessions only once no other thread uses sessions.
    static void TimerTickAll();
    // Whether a live session names its mail file with this number.
    static BOOL IsFileNumberInUse(int number);
    // Ends every session (as CloseConnect); one whose mail is with the
    // worker lives on until its verdict or DestroyAllSessions.
    static void EndAllSessions();
    static void DestroyAllSessions();
    // Any thread: whether the session is still in the list.
    static BOOL IsLiveSession(CMailConnect* session);
    static int SessionCount();

    // The block of the process-wide receive buffer (5 bytes of room precede it).
    static char* MailBuffer();
    // Under Wine every receive, send and file call costs a trip to the
    // server, whatever its size: captured data and delivered blocks move in
    // blocks of the whole buffer, and at most FILE_TURN_BUDGET bytes each way
    // per notification, so one large mail does not hold up the other
    // sessions of the socket thread. One block per turn is the size that
    // keeps small mails beside a large transfer near their idle time; more
    // blocks per turn speed the large mail up at the small ones' cost
    // (docs/benchmarks.md).
    static const int MAIL_BUFFER_SIZE = 65536;
    static const int FILE_BLOCK_SIZE = MAIL_BUFFER_SIZE;
    static const int FILE_TURN_BUDGET = FILE_BLOCK_SIZE;
    static const int FILE_TURN_MOST = 16 * FILE_BLOCK_SIZE;
    // A mail of up to MAIL_COPY_MAX bytes is also kept in memory from its
    // capture to its delivery, while all such copies together stay within
    // MAIL_COPY_BUDGET: the worker parses the copy instead of reading the
    // file again, and where the check left the file as it was, the copy is
    // what goes out. Under Wine opening, reading and closing a small file
    // costs more than the whole relay of the mail.
    static const int MAIL_COPY_MAX = 256 * 1024;
    static const int MAIL_COPY_BUDGET = 32 * 1024 * 1024;
    // The captured mail in memory, with a zero byte after it, or null when
    // it is kept only in the file. The worker reads it between hand-over
    // and verdict, when the socket thread leaves it alone.
    const char* CapturedBytes(int32_t* size) const {
        if (!m_bCopyKept || m_MailCopy.empty()) return nullptr;
        *size = static_cast<int32_t>(m_MailCopy.size() - 1);
        return m_MailCopy.data();
    }

    // Between hand-over and verdict the worker reads the client's process
    // (m_dwProcessId, m_dwSessionId, m_szProcessPath), the mail type and
    // port type, the file, the server addresses and the TLS name, all fixed
    // by then, and sets m_bDeliverCopy; everything else is the socket
    // thread's. The members are destroyed in reverse order (see the
    // destructor), which is why they stand in this order.
    DWORD m_dwProcessId = 0;
    DWORD m_dwSessionId = 0;
    DWORD m_dwFileSize = 0;
    DWORD m_dwFileBytes = 0;
    LONG m_nRef = 1;
    BOOL m_bClosed = FALSE;
    char m_Tail[5] = {};
    DWORD m_nTailSkip = 5;
    CLocalSocket m_sktLocal;
    SOCKET m_hPendingLocal = INVALID_SOCKET;
    CMailStream m_LocalStream;
    CRemoteSocket m_RemoteSocket;
    CMailStream m_RemoteStream;
    CTempMailFile m_TempFile;
    IMailWorkerLink* m_pMonitor = nullptr;
    DWORD m_dwMailType = 0;
    wchar_t m_szProcessPath[MAX_PATH] = {};
    // The server connection's two ends, taken once it is connected (the
    // worker reports them with every mail of the session); zero until then.
    sockaddr_in m_RemoteLocalAddr = {};
    sockaddr_in m_RemotePeerAddr = {};
    BOOL m_bRemoteAddrKnown = FALSE;
    // The copy of the mail (see MAIL_COPY_MAX); whether it is whole; and,
    // set by the worker with its verdict, whether the file still holds
    // exactly these bytes, so that they can be sent in its place.
    std::vector<char> m_MailCopy;
    BOOL m_bCopyKept = FALSE;
    BOOL m_bDeliverCopy = FALSE;
    // Bytes that go to the client in front of the mail, in its first block:
    // a status line held back until its mail has been checked. The last
    // m_nHeadLeft bytes of m_strHead are still to be sent.
    std::string m_strHead;
    int m_nHeadLeft = 0;

    // TLS. The settings the session began with (null: TLS off) and whether
    // the port speaks TLS from the first byte (where the session is with
    // TLS: TlsStep below).
    std::shared_ptr<qlmail::CTlsContext> m_pTls;
    BOOL m_bImplicitTls = FALSE;
    DWORD m_nPortType = 0;
    // The name checked against the server and shown to the client.
    std::string m_strTlsName;
    // The server's positive reply to STARTTLS/STLS, relayed once TLS with
    // the server is up; and a refusal that goes to the client, inside TLS,
    // once its handshake is over.
    std::string m_strStartTlsReply;
    std::string m_strTlsRefusal;
    // The refusal has gone out: the session only waits for the client to
    // close (ticks counted from 1).
    int m_nTlsRefusedTicks = 0;
    // The stream of the client's lines: plain bytes in it when the client's
    // handshake begins were sent before TLS and go nowhere.
    CMailStream* m_pTlsFromClient = nullptr;

    // ITlsEvents
    void OnTlsHello(qlmail::CTlsSocket* socket, const std::string& serverName) override;
    void OnTlsReady(qlmail::CTlsSocket* socket) override;
    void OnTlsFailed(qlmail::CTlsSocket* socket, const qlmail::TlsFailure& failure) override;

protected:
    // Where the session is with TLS: what it waits for. Changed only
    // through SetTlsStep.
    enum TlsStep {
        TLS_STEP_NONE,      // nothing: plain text
        TLS_STEP_ASKED,     // the server's reply to the client's STARTTLS/STLS
        TLS_STEP_SERVER,    // the end of the handshake with the server
        TLS_STEP_CLIENT,    // the end of the handshake with the client
        TLS_STEP_ON,        // nothing: both sides speak TLS
        TLS_STEP_OPAQUE,    // the end of the session: TLS without the plug-in, relayed unchecked
    };
    TlsStep GetTlsStep() const { return m_nTlsStep; }
    void SetTlsStep(TlsStep step) { m_nTlsStep = step; }

    // The running capture has failed: its bytes are read and dropped.
    BOOL CaptureFailed() const { return m_nMailBytes == MAIL_BYTES_SKIP; }
    // A delivery runs (from its first block to its last).
    BOOL DeliveryRuns() const { return m_nMailBytes == MAIL_BYTES_DELIVER; }

    // What a protocol does with the line at the front of a stream.
    enum LineAction {
        LINE_RELAY,     // send it on; *tag comes back to OnLineSent
        LINE_DROP,      // consume it without sending
        LINE_HOLD,      // leave it (and all after it) in the stream for now
        LINE_HANDLED,   // the protocol took it itself; look at the next line
        LINE_STOP,      // stop this round; the session goes on
        LINE_ENDED,     // the session has been ended; touch nothing
    };
    virtual LineAction OnLine(CMailStream& stream, const char* line, int len, int* tag) { return LINE_RELAY; }
    // After the whole line went out; FALSE when the session has been ended.
    virtual BOOL OnLineSent(CMailStream& stream, int tag) { return TRUE; }

    SOCKET ClientHandle() const {
        return m_sktLocal.m_hSocket != INVALID_SOCKET ? m_sktLocal.m_hSocket : m_hPendingLocal;
    }
    // FALSE when the session has ended (the caller then touches nothing);
    // TRUE when the relay is to run, also when nothing was waiting: a forced
    // read is how a session comes back to what it held.
    BOOL ReceiveIntoStream(CMailStream& stream, CAsyncSocketEx& source);
    // FALSE when the session has ended.
    BOOL RelayLines(CMailStream& stream, CAsyncSocketEx& source, CAsyncSocketEx& dest);
    // Receives one block into the mail buffer and captures it. FALSE when the
    // session has ended.
    BOOL ReceiveMailData(CAsyncSocketEx& source);
    // Captures the unread bytes of the stream. FALSE when the session has ended.
    BOOL SaveStreamData(CMailStream& stream);
    BOOL SaveMailData(int n);
    // Starts a capture: makes the file (FALSE, with its log line, when it
    // cannot be made; the capture then writes nothing).
    BOOL BeginCapture();
    // Closes and deletes the temporary file of a mail that goes no further.
    void DiscardMailFile();
    // Adds captured bytes to the copy, or gives the copy up once the mail is
    // too large for it; DropCopy frees it.
    void KeepCopy(const char* data, int n);
    void DropCopy();
    int FindMailEnd(int n);
    BOOL SendMailFile(CAsyncSocketEx& dest);
    // Makes sure the checked mail can be sent before anything announces it:
    // its copy goes out, or its file is opened again now. FALSE (logged)
    // when the file cannot be opened.
    BOOL OpenDelivery();
    // Takes the worker's reference and posts the session; without a worker
    // the reference is given back, so a later close still destroys it.
    void PostToWorker();
    // FALSE when the session has been destroyed.
    BOOL DropWorkerReference();
    // TLS steps of the protocols. The client's STARTTLS/STLS may go to the
    // server (FALSE: it is answered here, the session has been told why).
    BOOL TlsBusy() const { return m_nTlsStep != TLS_STEP_NONE && m_nTlsStep != TLS_STEP_ON; }
    // Whether the line is the command word (STARTTLS, STLS), with or
    // without arguments.
    static BOOL IsTlsCommand(const char* line, int len, const char* word);
    // The server said yes to STARTTLS/STLS with reply (consumed from its
    // stream): with TLS on both sides change, the server's first; with it
    // off the reply goes to the client and the rest is relayed unchecked.
    // FALSE when the session has ended.
    BOOL OnStartTlsAccepted(CMailStream& fromServer, CMailStream& fromClient, const char* reply, int len);
    // The reply the protocol gives a client whose TLS cannot be had.
    virtual std::string TlsRefusal(const std::string& reason) { return reason + "\r\n"; }
    // TLS is up on both sides: the protocol starts over as its RFC says.
    virtual void OnTlsStarted() {}
    // Relays both directions byte for byte (TLS_STEP_OPAQUE).
    void RelayOpaque(CMailStream& toServer, CMailStream& toClient);
    void BeginImplicitTls();
    std::string ServerAddressText() const;
    void TlsFailed(DWORD side, const qlmail::TlsFailure& failure);

    // The proxy's own texts; results are not looked at.
    static void SendText(CAsyncSocketEx& dest, const char* text, int len) { dest.Send(text, len); }

private:
    // Where the core is with the mail's bytes: what it waits for.
    enum MailBytes {
        MAIL_BYTES_NONE,        // nothing: no capture or delivery runs
        MAIL_BYTES_CAPTURE,     // the end marker, the bytes going to the file
        MAIL_BYTES_SKIP,        // the end marker, nothing stored: the file failed
        MAIL_BYTES_DELIVER,     // room at the destination for the rest of the mail
    };

    TlsStep m_nTlsStep = TLS_STEP_NONE;
    MailBytes m_nMailBytes = MAIL_BYTES_NONE;
};
