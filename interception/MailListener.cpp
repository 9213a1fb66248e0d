#include "interception/MailListener.h"

#include <new>

#include "session/MailConnect.h"
#include "session/POP3Connect.h"
#include "session/SMTPConnect.h"
#include "base/Log.h"

// ---- accept socket ----------------------------------------------------------

CAcceptSocket::~CAcceptSocket() {
    StopNotifications();
    if (m_hReserve != INVALID_SOCKET) closesocket(m_hReserve);
}

void CAcceptSocket::OnAccept(int) {
    if (AcceptWaiting() == 0 && !m_bAcceptStalled) {
        // A notification that finds nothing leaves FD_ACCEPT disabled under
        // Wine: only a successful accept re-enables it there, and the server
        // can post a notification for a connection that an accept of this
        // loop took a moment before. Left so, the listener would hear of no
        // further connection; selecting again re-enables it, and notifies at
        // once if a connection came meanwhile. Not while accepts fail for
        // want of handles: that notification would come back at once, for
        // ever; the timer tick tries again instead.
        AsyncSelect(m_lEvent);
    }
}

void CAcceptSocket::TakeReserve() {
    if (m_hReserve == INVALID_SOCKET) m_hReserve = socket(AF_INET, SOCK_STREAM, 0);
}

int CAcceptSocket::AcceptWaiting() {
    // Take every connection that is waiting, not one per notification: when
    // many clients connect at once the notifications do not come one per
    // connection, and a connection left in the backlog would wait for the
    // next client to arrive.
    int taken = 0;
    int dropped = 0;
    for (;;) {
        sockaddr_in client = {};
        int len = sizeof(client);
        SOCKET handle = accept(m_hSocket, reinterpret_cast<sockaddr*>(&client), &len);
        if (handle == INVALID_SOCKET) {
            const int error = WSAGetLastError();
            if (error == WSAEWOULDBLOCK) {
                if (m_bAcceptStalled) {
                    // Handles are free again; notifications may have stopped.
                    m_bAcceptStalled = FALSE;
                    AsyncSelect(m_lEvent);
                }
                TakeReserve();
                return taken;
            }
            // A connection that was reset while it waited is gone; the next
            // one is taken (within a bound: nothing here loops for ever).
            if ((error == WSAECONNRESET || error == WSAECONNABORTED) && ++dropped < 64) continue;
            if (error == WSAECONNRESET || error == WSAECONNABORTED) return taken;
            // Anything else is the process out of handles or buffers (Winsock
            // says WSAEMFILE or WSAENOBUFS; Wine, WSAEINVAL): the reserve
            // makes room for this connection, whose session then finds no
            // handle for its server and tells the client so at once.
            if (m_hReserve != INVALID_SOCKET) {
                closesocket(m_hReserve);
                m_hReserve = INVALID_SOCKET;
                len = sizeof(client);
                handle = accept(m_hSocket, reinterpret_cast<sockaddr*>(&client), &len);
            }
            if (handle == INVALID_SOCKET) {
                if (!m_bAcceptStalled)
                    Log(QLMAIL_ACTION, "accept failed: %d, connections wait for free handles", error);
                m_bAcceptStalled = TRUE;
                TakeReserve();
                return taken;
            }
        }
        ++taken;
        HandleAccept(client, m_pOwner, handle);
        TakeReserve();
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

// Waits up to a tick for the thread's messages; FALSE once the monitor stops.
static BOOL WaitBeforeRetry(IMailListenerHost* monitor) {
    MsgWaitForMultipleObjects(0, nullptr, FALSE, SOCKET_TIMER_PERIOD_MS, QS_ALLINPUT);
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE))
        if (msg.message == WM_QUIT && monitor->IsStopping()) return FALSE;
    return !monitor->IsStopping();
}

void SocketThreadProc(IMailListenerHost* monitor) {
    CAcceptSocket listener(monitor);
    // In a process out of handles not even the thread's helper window can be
    // made. The listening socket keeps its backlog meanwhile, and the thread
    // tries again each tick until it can serve it or the monitor stops; a
    // handle that is no socket ends it at once.
    for (bool logged = false; !listener.Attach(monitor->ListenSocket(), FD_ACCEPT | FD_CLOSE); logged = true) {
        const int error = WSAGetLastError();
        if (!logged) Log(QLMAIL_ACTION, "Err accept attach!");
        if (error == WSAENOTSOCK || !WaitBeforeRetry(monitor)) return;
    }
    // CreateListenSocket has made it listen already.
    monitor->ListenSocket() = INVALID_SOCKET;
    listener.TakeReserve();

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
        // A mail connection whose session cannot be made (no memory left) is
        // told so; any other is not the proxy's to answer.
        DWORD mailType = 0;
        if (monitor->FindMailPort(info.wServerPort, &mailType) &&
            (mailType == qldk::qlcom::MAIL_TYPE_POP3 || mailType == qldk::qlcom::MAIL_TYPE_SMTP))
            CMailConnect::RefuseClient(clientSocket, mailType, TRUE);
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
    CMailConnect* session = nullptr;
    switch (mailType) {
    case qldk::qlcom::MAIL_TYPE_POP3:
    case qldk::qlcom::MAIL_TYPE_POP3_TLS:
        session = new (std::nothrow) CPOP3Connect(processId, link, processPath);
        break;
    case qldk::qlcom::MAIL_TYPE_SMTP:
    case qldk::qlcom::MAIL_TYPE_SMTP_TLS:
        session = new (std::nothrow) CSMTPConnect(processId, link, processPath);
        break;
    default: return nullptr;
    }
    // A TLS port's session is the protocol's own, with TLS from the first
    // byte; its mail is checked and reported under the protocol's type.
    if (session) {
        session->m_nPortType = mailType;
        session->m_bImplicitTls =
            mailType == qldk::qlcom::MAIL_TYPE_POP3_TLS || mailType == qldk::qlcom::MAIL_TYPE_SMTP_TLS;
    }
    return session;
}
