#include "tools/qlhost/Clamd.h"

#include <ws2tcpip.h>

#include "tools/qlhost/HostConfig.h"

namespace qlhost {

namespace {

const size_t kChunk = 1 << 20;  // clamd's INSTREAM chunks, each with its length in front

struct Socket {
    SOCKET s = INVALID_SOCKET;
    ~Socket() {
        if (s != INVALID_SOCKET) closesocket(s);
    }
};

bool SendAll(SOCKET s, const char* data, size_t size) {
    while (size > 0) {
        int n = send(s, data, static_cast<int>(size > kChunk ? kChunk : size), 0);
        if (n <= 0) return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

std::string WsaText(int error) { return "Winsock error " + std::to_string(error); }

}  // namespace

CClamd::CClamd(const std::wstring& host, uint16_t port, uint32_t timeoutMs, uint32_t retrySeconds,
               std::function<void(const std::string&)> log)
    : m_host(ToUtf8(host)), m_port(port), m_timeoutMs(timeoutMs), m_retrySeconds(retrySeconds), m_log(std::move(log)) {}

std::string CClamd::Address() const { return m_host + ":" + std::to_string(m_port); }

bool CClamd::Available() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return !m_bDown || GetTickCount() - m_dwDownSince >= m_retrySeconds * 1000;
}

void CClamd::MarkDown(const std::string& why) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_bDown)
        m_log("clamd at " + Address() + " does not answer (" + why +
              "): mail is delivered unscanned until it does");
    m_bDown = true;
    m_dwDownSince = GetTickCount();
}

void CClamd::MarkUp() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_bDown) m_log("clamd at " + Address() + " answers again: mail is scanned");
    m_bDown = false;
}

CClamd::Result CClamd::Scan(const char* data, size_t size, std::string& detail) {
    Result r = Exchange(data, size, detail);
    if (r == UNREACHABLE) MarkDown(detail);
    else MarkUp();
    return r;
}

CClamd::Result CClamd::Exchange(const char* data, size_t size, std::string& detail) {
    addrinfo hints = {}, *found = nullptr;
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    if (getaddrinfo(m_host.c_str(), std::to_string(m_port).c_str(), &hints, &found) != 0 || !found) {
        detail = "cannot resolve " + m_host;
        return UNREACHABLE;
    }
    sockaddr_in addr = *reinterpret_cast<sockaddr_in*>(found->ai_addr);
    freeaddrinfo(found);

    Socket sock;
    sock.s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (sock.s == INVALID_SOCKET) {
        detail = WsaText(WSAGetLastError());
        return UNREACHABLE;
    }
    // Connect within the time-out: a clamd host that is down must not hold
    // the plug-in's worker for the system's long connect time-out.
    u_long nonBlocking = 1;
    ioctlsocket(sock.s, FIONBIO, &nonBlocking);
    if (connect(sock.s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        if (WSAGetLastError() != WSAEWOULDBLOCK) {
            detail = WsaText(WSAGetLastError());
            return UNREACHABLE;
        }
        fd_set writable, failed;
        FD_ZERO(&writable);
        FD_ZERO(&failed);
        FD_SET(sock.s, &writable);
        FD_SET(sock.s, &failed);
        timeval tv = {static_cast<long>(m_timeoutMs / 1000), static_cast<long>(m_timeoutMs % 1000) * 1000};
        int ready = select(0, nullptr, &writable, &failed, &tv);
        if (ready <= 0 || FD_ISSET(sock.s, &failed)) {
            int err = 0;
            int len = sizeof(err);
            getsockopt(sock.s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len);
            detail = ready == 0 ? "no connection within " + std::to_string(m_timeoutMs) + " ms" : WsaText(err);
            return UNREACHABLE;
        }
    }
    nonBlocking = 0;
    ioctlsocket(sock.s, FIONBIO, &nonBlocking);
    DWORD timeout = m_timeoutMs;
    setsockopt(sock.s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout), sizeof(timeout));
    setsockopt(sock.s, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&timeout), sizeof(timeout));

    // clamd may stop reading early (a stream over its StreamMaxLength): the
    // reply still says why, so a failed send is judged by the reply.
    bool sent = SendAll(sock.s, "zINSTREAM", 10);
    for (size_t off = 0; sent && off < size; off += kChunk) {
        size_t n = size - off < kChunk ? size - off : kChunk;
        uint32_t be = htonl(static_cast<u_long>(n));
        sent = SendAll(sock.s, reinterpret_cast<const char*>(&be), 4) && SendAll(sock.s, data + off, n);
    }
    uint32_t end = 0;
    if (sent) sent = SendAll(sock.s, reinterpret_cast<const char*>(&end), 4);

    std::string reply;
    char buf[512];
    for (;;) {
        int n = recv(sock.s, buf, sizeof(buf), 0);
        if (n <= 0) break;
        reply.append(buf, static_cast<size_t>(n));
        if (reply.find('\0') != std::string::npos) break;
    }
    size_t nul = reply.find('\0');
    if (nul != std::string::npos) reply.resize(nul);
    while (!reply.empty() && (reply.back() == '\n' || reply.back() == '\r')) reply.pop_back();
    if (reply.empty()) {
        detail = sent ? "no reply within " + std::to_string(m_timeoutMs) + " ms" : WsaText(WSAGetLastError());
        return UNREACHABLE;
    }
    // "stream: OK", "stream: <name> FOUND", "<text> ERROR"
    std::string body = reply.compare(0, 8, "stream: ") == 0 ? reply.substr(8) : reply;
    if (body == "OK") return CLEAN;
    if (body.size() > 6 && body.compare(body.size() - 6, 6, " FOUND") == 0) {
        detail = body.substr(0, body.size() - 6);
        return FOUND;
    }
    detail = body;
    return FAILED;
}

}  // namespace qlhost
