// A client of ClamAV's daemon over TCP: one INSTREAM exchange per buffer.
// clamd down or slow is not an error of the mail: the client says so once
// when it stops answering and once when it answers again, and between tries
// waits `retry` seconds, so a dead clamd costs no time per mail.
#pragma once

#include <winsock2.h>
#include <windows.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

namespace qlhost {

class CClamd {
public:
    enum Result { CLEAN, FOUND, FAILED, UNREACHABLE };

    CClamd(const std::wstring& host, uint16_t port, uint32_t timeoutMs, uint32_t retrySeconds,
           std::function<void(const std::string&)> log);

    // False while clamd is known to be down and the retry time has not come.
    bool Available();
    // Scans one buffer. FOUND gives the detection name, FAILED clamd's error
    // for this buffer (too large, ...), UNREACHABLE a connection that failed.
    Result Scan(const char* data, size_t size, std::string& detail);
    std::string Address() const;

private:
    Result Exchange(const char* data, size_t size, std::string& detail);
    void MarkDown(const std::string& why);
    void MarkUp();

    std::string m_host;
    uint16_t m_port;
    uint32_t m_timeoutMs, m_retrySeconds;
    std::function<void(const std::string&)> m_log;
    std::mutex m_mutex;
    bool m_bDown = false;
    DWORD m_dwDownSince = 0;
};

}  // namespace qlhost
