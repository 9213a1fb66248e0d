// One intercepted mail connection: the client's socket, a socket of its own
// to the real server, a byte stream each way, and the temporary file of the
// mail being checked. Everything here runs on the socket thread, except the
// fields the worker reads between hand-over and verdict (listed below) and
// the session-list operations used once the socket thread has ended.
#pragma once

#include <winsock2.h>
#include <windows.h>

// winbase.h still maps this 16-bit era name onto a constant.
#undef GetFreeSpace

#include "interception/AsyncSocketEx.h"
#include "session/MailWorkerLink.h"
#include "session/TempMailFile.h"

class CMailConnect;

class CLocalSocket : public CAsyncSocketEx {
public:
    explicit CLocalSocket(CMailConnect* owner) : m_pOwner(owner) {}
    void OnReceive(int error) override;
    void OnSend(int error) override;
    void OnClose(int error) override;
    CMailConnect* m_pOwner;
};

class CRemoteSocket : public CAsyncSocketEx {
public:
    explicit CRemoteSocket(CMailConnect* owner) : m_pOwner(owner) {}
    void OnReceive(int error) override;
    void OnSend(int error) override;
    void OnConnect(int error) override;
    void OnClose(int error) override;
    CMailConnect* m_pOwner;
};

// A byte stream between the two sockets: lines are assembled here and
// relayed whole.
class CMailStream {
public:
    CMailStream();
    virtual ~CMailStream();
    CMailStream(const CMailStream&) = delete;
    CMailStream& operator=(const CMailStream&) = delete;

    int GetFreeSpace(char** ptr, int* size);
    void Commit(int n);
    int Consume(int n);
    const char* Data() const { return m_pBuffer + m_nReadPos; }
    int Unread() const { return m_nLength - m_nReadPos; }

    char* m_pBuffer = nullptr;
    int m_nCapacity = 0;
    int m_nLength = 0;
    int m_nReadPos = 0;
};

class CMailConnect {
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
    virtual BOOL ConnectRemote(SOCKET clientSocket, const SOCKADDR* serverAddr, int addrLen);
    virtual int QueryUnused(DWORD, DWORD) { return 0; }
    virtual void OnTimer() {}
    virtual void OnRecvFileBegin() {}
    virtual void OnRecvFileData(DWORD count) {}
    virtual void OnRecvFileEnd() {}
    virtual void OnSendFileBegin() {}
    virtual void OnSendFileData(DWORD count) {}
    virtual void OnSendFileEnd() {}

    BOOL Connect(SOCKET clientSocket, const SOCKADDR* serverAddr, int addrLen = sizeof(sockaddr_in)) {
        return ConnectRemote(clientSocket, serverAddr, addrLen);
    }
    void CloseConnect();

    // Session list. TimerTickAll and EndAllSessions run on the socket thread;
    // DestroyAllSessions only once no other thread uses sessions.
    static void TimerTickAll();
    // Ends every session (as CloseConnect); one whose mail is with the
    // worker lives on until its verdict or DestroyAllSessions.
    static void EndAllSessions();
    static void DestroyAllSessions();
    static BOOL IsLiveSession(CMailConnect* session);
    static int SessionCount();

    // Read by the worker between hand-over and verdict; fixed once connected.
    CMailConnect* m_pNext = nullptr;
    CMailConnect* m_pPrev = nullptr;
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
};
