// Small helpers shared by the socket and listener tests: Winsock start-up, the
// diagnostic log opened for the test process, message pumping with a bound,
// and plain blocking sockets on 127.0.0.1.
#pragma once

#include <winsock2.h>
#include <windows.h>

#include <functional>
#include <string>

namespace nettest {

// Starts Winsock and opens the plug-in's log (its folder is made first), once
// per process.
void InitProcess();

// Runs the calling thread's messages until done() holds or timeoutMs passes;
// returns done(). With no predicate it pumps for the whole time.
bool PumpUntil(const std::function<bool()>& done, DWORD timeoutMs);
void PumpFor(DWORD ms);

// A blocking TCP socket bound to ip:port (port 0: any), listening when asked.
SOCKET MakeSocket(const char* ip, u_short port, bool listening);
u_short LocalPort(SOCKET s);
sockaddr_in Loopback(u_short port, const char* ip = "127.0.0.1");
// True when the peer closed or reset the connection within timeoutMs.
bool PeerClosed(SOCKET s, DWORD timeoutMs);

// Size of the log now, and whether a line of this process written after that
// offset contains text.
long LogSize();
bool LogHas(long fromOffset, const std::string& text);

}  // namespace nettest
