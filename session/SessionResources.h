// What a session asks the system for as it goes, and how a test stands for a
// system that has none of it left (a process out of handles).
#pragma once

#include <winsock2.h>
#include <windows.h>

enum SessionResource : unsigned {
    RESOURCE_SERVER_SOCKET = 1,  // the socket of the server connection
    RESOURCE_CLIENT_SOCKET = 2,  // the client socket's place among the thread's sockets
    RESOURCE_CAPTURE_FILE = 4,   // the temporary file a mail is captured into
    RESOURCE_DELIVERY_FILE = 8,  // the same file, opened again to send the checked mail
};

// Null in the product. A test that sets it is asked before each of these is
// made; TRUE refuses it as the system would when out of handles (WSAEMFILE
// for a socket, ERROR_TOO_MANY_OPEN_FILES for a file).
extern BOOL (*g_pfnRefuseSessionResource)(SessionResource resource);

// TRUE, with the system's last error set, when the resource is refused.
inline BOOL SessionResourceRefused(SessionResource resource) {
    if (!g_pfnRefuseSessionResource || !g_pfnRefuseSessionResource(resource)) return FALSE;
    if (resource == RESOURCE_CAPTURE_FILE || resource == RESOURCE_DELIVERY_FILE)
        SetLastError(ERROR_TOO_MANY_OPEN_FILES);
    else
        WSASetLastError(WSAEMFILE);
    return TRUE;
}

// Out of handles or buffers: the reason is local, not the peer's.
inline BOOL IsResourceError(int error) {
    return error == WSAEMFILE || error == WSAENOBUFS || error == WSA_NOT_ENOUGH_MEMORY ||
           error == ERROR_TOO_MANY_OPEN_FILES || error == ERROR_NOT_ENOUGH_MEMORY || error == ERROR_NO_SYSTEM_RESOURCES;
}
