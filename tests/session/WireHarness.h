// Drives one real session over loopback: the session lives on a thread of
// its own with a message loop (as on the socket thread), the test plays the
// mail client and the mail server with blocking sockets, and a stand-in for
// the worker answers each hand-over with a chosen verdict.
//
// A fixture is a script of steps in the order they happen on the wire.
#pragma once

#include <winsock2.h>
#include <windows.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "scan/MailStatus.h"
#include "session/MailConnect.h"

namespace wire {

enum class Proto { POP3, SMTP };

// A fixture's autoVerdict that leaves every hand-over to Answer steps.
constexpr int kAnswerInSteps = -1;

enum class Op {
    ClientSend,     // the client writes data (one send call)
    ServerSend,     // the server writes data
    ClientExpect,   // the client reads exactly data
    ServerExpect,   // the server reads exactly data
    ClientSilent,   // nothing reaches the client for a moment
    ServerSilent,   // nothing reaches the server for a moment
    ClientClose,
    ServerClose,
    ServerReset,    // the server drops its connection with a reset
    ClientEof,      // the proxy closed the client's connection
    ServerEof,      // the proxy closed the server's connection
    ServerTail,     // the server reads up to the proxy's close: what it got
                    // ends with data and holds no end of mail (CR LF . CR LF)
    Ticks,          // n timer ticks on the session thread
    Captured,       // n mails have been handed to the worker
    Answer,         // the oldest unanswered hand-over gets verdict n; its file
                    // must still be as the worker was given it
    Sessions,       // n sessions are alive
    Pause,          // lets the session take what was sent in a receive of its own
    MailGone,       // no mail's bytes are left on disk: the session's file
                    // is absent or empty
    Refuse,         // from now on the session is refused the resources of
                    // mask n (SessionResource bits; 0 gives it all again)
};

struct Step {
    Op op;
    std::string data;
    int n = 0;
};

inline Step ClientSend(std::string d) { return {Op::ClientSend, std::move(d)}; }
inline Step ServerSend(std::string d) { return {Op::ServerSend, std::move(d)}; }
inline Step ClientExpect(std::string d) { return {Op::ClientExpect, std::move(d)}; }
inline Step ServerExpect(std::string d) { return {Op::ServerExpect, std::move(d)}; }
inline Step ClientSilent() { return {Op::ClientSilent, {}}; }
inline Step ServerSilent() { return {Op::ServerSilent, {}}; }
inline Step ClientClose() { return {Op::ClientClose, {}}; }
inline Step ServerClose() { return {Op::ServerClose, {}}; }
inline Step ServerReset() { return {Op::ServerReset, {}}; }
inline Step ServerTail(std::string d) { return {Op::ServerTail, std::move(d)}; }
inline Step ClientEof() { return {Op::ClientEof, {}}; }
inline Step ServerEof() { return {Op::ServerEof, {}}; }
inline Step Ticks(int n) { return {Op::Ticks, {}, n}; }
inline Step Captured(int n) { return {Op::Captured, {}, n}; }
inline Step Answer(int verdict) { return {Op::Answer, {}, verdict}; }
inline Step MailGone() { return {Op::MailGone}; }
inline Step Sessions(int n) { return {Op::Sessions, {}, n}; }
inline Step Pause() { return {Op::Pause, {}}; }
inline Step Refuse(unsigned mask) { return {Op::Refuse, {}, static_cast<int>(mask)}; }

struct Fixture {
    const char* name;
    Proto proto;
    // Verdict given at once to every hand-over (MAIL_VERDICT_*), or
    // kAnswerInSteps.
    int autoVerdict;
    std::vector<Step> steps;
    // Each captured file as the worker found it.
    std::vector<std::string> captured;
    // If set, the worker rewrites each file to this before its verdict.
    std::string rewrite = {};
    // The worker thread is gone: every hand-over fails.
    bool noWorker = false;
    // The temporary mail folder cannot take files while the fixture runs.
    bool unwritableFolder = false;
    // If set, the client's socket and the proxy's side of it buffer this
    // little, so that the proxy's sends to a client that does not read are cut.
    int clientBuffer = 0;
    // TLS is on in the plug-in (a CA of the test's own): STARTTLS and STLS
    // are taken over.
    bool tlsOn = false;
    // Resources (SessionResource bits) the session is refused from its start,
    // as in a process out of handles. Without its server socket the session
    // never starts: no server connection is made, and the steps are the
    // client's alone.
    unsigned refuse = 0;
};

inline void PrintTo(const Fixture& f, std::ostream* os) { *os << f.name; }

// Runs the fixture; failures are reported with gtest assertions. At the end
// no session and no temporary file of the fixture may remain.
void Run(const Fixture& f);

std::string Repeat(const std::string& s, int n);

}  // namespace wire
