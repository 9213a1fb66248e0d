#include "interception/MailListener.h"

#include <new>

#include "session/MailConnect.h"
#include "session/POP3Connect.h"
#include "session/SMTPConnect.h"
#include "base/Log.h"

// ---- accept socket ----------------------------------------------------------

CAcceptSocket::~CAcceptSocket() { StopNotifications(); }

void CAcceptSocket::OnAccept(int) {
    if (AcceptWaiting() == 0) {
        // A notification that finds nothing leaves FD_ACCEPT disabled under
        // Wine: only a successful accept re-enables it there, and the server
        // can post a notification for a connection that an accept of this
        // loop took a moment before. Left so, the listener would hear of no
        // further connection; selecting again re-enables it, and notifies at
        // once if a connection came meanwhile.
        AsyncSelect(m_lEvent);
    }
}

int CAcceptSocket::AcceptWaiting() {
    // Take every connection that is waiting, not one per notification: when
    // many clients connect at once the notifications do not come one per
    // connection, and a connection left in the backlog would wait for the
    // next client to arrive.
    int taken = 0;
    for (;;) {
        sockaddr_in client = {};
        int len = sizeof(client);
        SOCKET handle = accept(m_hSocket, reinterpret_cast<sockaddr*>(&client), &len);
        if (handle == INVALID_SOCKET) return taken;
        ++taken;
        HandleAccept(client, m_pOwner, handle);
    }
}

// ---- listening socket -------------------------------------------------------

int CreateListenSocket(IMailListenerHost* monitor) {
    SOCKET& listenSocket = monitor->ListenSocket();
    WORD& listenPort = monitor->ListenPort();
    if (listenPort == 0) return 0;
    // A socket left from an earlier failed start is not kept open twice.
    if (listenSocket != INVALID_SOCKET) closesocket(listenSocket);
    listenSocket = socket(AF_INET, SOCK_STREAM, 0);
    if (listenSocket == INVALID_SOCKET) {
        Log(QLMAIL_ACTION, "WSAGetLastErr is %d", WSAGetLastError());
        return 0;
    }
    int error = 0;
    for (int attempt = 0; attempt < LISTEN_PORT_ATTEMPTS; ++attempt) {
        sockaddr_in addr = {};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_ANY);
        addr.sin_port = htons(listenPort);
        if (bind(listenSocket, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != SOCKET_ERROR) {
            // Listen before the port is reported: the host redirects mail to
            // it at once, and a connection that came before the socket thread
            // is up would be refused. Pending connections wait in the backlog
            // and are accepted when the socket thread selects FD_ACCEPT.
            if (listen(listenSocket, LISTEN_BACKLOG) == SOCKET_ERROR) {
                Log(QLMAIL_ACTION, "Accept is Err!! err = %d", WSAGetLastError());
                return 0;
            }
            return 1;
        }
        error = WSAGetLastError();
        ++listenPort;
    }
    Log(QLMAIL_ACTION, "Bind Err I can not do it !!,dwError = %d", error);
    return 0;
}

// ---- socket thread ----------------------------------------------------------

void SocketThreadProc(IMailListenerHost* monitor) {
    CAcceptSocket listener(monitor);
    if (!listener.Attach(monitor->ListenSocket(), FD_ACCEPT | FD_CLOSE)) {
        Log(QLMAIL_ACTION, "Err accept attach!");
        return;
    }
    // CreateListenSocket has made it listen already.
    monitor->ListenSocket() = INVALID_SOCKET;

    UINT_PTR timer = SetTimer(nullptr, 0, SOCKET_TIMER_PERIOD_MS, nullptr);
    MSG msg;
    for (;;) {
        BOOL got = GetMessageW(&msg, nullptr, 0, 0);
        if (got == -1) break;
        if (got == 0) {
            // Only the monitor's stop ends the thread; a stray WM_QUIT does not.
            if (monitor->IsStopping()) break;
            continue;
        }
        if (msg.message == WM_TIMER && msg.hwnd == nullptr) {
            // Whatever befalls the notifications, no connection waits in the
            // backlog for longer than one tick.
            listener.AcceptWaiting();
            CMailConnect::TimerTickAll();
            continue;
        }
        if (msg.message == WM_MAIL_CHECKED && msg.hwnd == nullptr) {
            // The verdict carries only the session's address: it is used only
            // if that address is still in the session list.
            auto* session = reinterpret_cast<CMailConnect*>(msg.wParam);
            if (session && CMailConnect::IsLiveSession(session)) session->OnMailChecked(static_cast<int>(msg.lParam));
            continue;
        }
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
    if (timer) KillTimer(nullptr, timer);
    // A session whose mail is with the worker outlives this; the monitor
    // destroys it once the worker has ended.
    CMailConnect::EndAllSessions();
}

// ---- accepted connections ---------------------------------------------------

void HandleAccept(const sockaddr_in& client, IMailListenerHost* monitor, SOCKET clientSocket) {
    MailConnInfo info = {};
    QueryConnectionInfo(monitor, client.sin_port, &info);

    sockaddr_in server = {};
    server.sin_family = AF_INET;
    server.sin_addr.s_addr = htonl(info.dwServerAddr);
    server.sin_port = htons(info.wServerPort);

    // The listener accepts on every interface; this is what keeps other
    // hosts out.
    if (client.sin_addr.s_addr != htonl(INADDR_LOOPBACK)) {
        closesocket(clientSocket);
        return;
    }
    CMailConnect* session = CreateMailConnect(monitor, info.wServerPort, info.dwProcessId, info.szProcessPath);
    if (!session) {
        closesocket(clientSocket);
        return;
    }
    if (!session->Connect(clientSocket, reinterpret_cast<const SOCKADDR*>(&server), sizeof(server))) {
        closesocket(clientSocket);
        delete session;
    }
}

void QueryConnectionInfo(IMailListenerHost* monitor, u_short srcPort, MailConnInfo* info) {
    DWORD version = GetVersion();
    if ((version & 0x80000000) || LOBYTE(LOWORD(version)) < 5) {
        Log(QLMAIL_ACTION, "wSrcPort = 0!!!!");
        srcPort = 0;
    }
    monitor->QueryNetFilter(srcPort, info);
}

CMailConnect* CreateMailConnect(IMailListenerHost* monitor, WORD serverPort, DWORD processId, const wchar_t* processPath) {
    DWORD mailType = 0;
    if (!monitor->FindMailPort(serverPort, &mailType)) return nullptr;
    IMailWorkerLink* link = monitor->WorkerLink();
    switch (mailType) {
    case qldk::qlcom::MAIL_TYPE_POP3: return new (std::nothrow) CPOP3Connect(processId, link, processPath);
    case qldk::qlcom::MAIL_TYPE_SMTP: return new (std::nothrow) CSMTPConnect(processId, link, processPath);
    default: return nullptr;
    }
}
