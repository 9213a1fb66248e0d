#include "session/MailConnect.h"

#include <cstdlib>
#include <cstring>

CMailStream::CMailStream() {
    m_pBuffer = static_cast<char*>(malloc(MAIL_STREAM_INITIAL));
    m_nCapacity = m_pBuffer ? MAIL_STREAM_INITIAL : 0;
}

CMailStream::~CMailStream() { free(m_pBuffer); }

BOOL CMailStream::GetFreeSpace(char** ptr, int* size) {
    if (m_nLength == m_nCapacity) {
        if (m_nReadPos > 0) {
            memmove(m_pBuffer, m_pBuffer + m_nReadPos, m_nLength - m_nReadPos);
            m_nLength -= m_nReadPos;
            m_nReadPos = 0;
        } else {
            if (m_nCapacity + MAIL_STREAM_STEP > MAIL_STREAM_MAX) return FALSE;
            char* grown = static_cast<char*>(realloc(m_pBuffer, m_nCapacity + MAIL_STREAM_STEP));
            if (!grown) return FALSE;
            m_pBuffer = grown;
            m_nCapacity += MAIL_STREAM_STEP;
        }
    }
    *ptr = m_pBuffer + m_nLength;
    *size = m_nCapacity - m_nLength;
    return TRUE;
}

void CMailStream::Commit(int n) { m_nLength += n; }

BOOL CMailStream::Append(const char* data, int n) {
    if (n <= 0) return TRUE;
    if (m_nCapacity - m_nLength < n && m_nReadPos > 0) {
        memmove(m_pBuffer, m_pBuffer + m_nReadPos, m_nLength - m_nReadPos);
        m_nLength -= m_nReadPos;
        m_nReadPos = 0;
    }
    if (m_nCapacity - m_nLength < n) {
        int capacity = m_nCapacity;
        while (capacity < m_nLength + n) capacity += MAIL_STREAM_STEP;
        char* grown = static_cast<char*>(realloc(m_pBuffer, capacity));
        if (!grown) return FALSE;
        m_pBuffer = grown;
        m_nCapacity = capacity;
    }
    memcpy(m_pBuffer + m_nLength, data, n);
    m_nLength += n;
    return TRUE;
}

void CMailStream::Trim() {
    if (Unread() > 0 || m_nCapacity <= MAIL_STREAM_INITIAL) return;
    char* small = static_cast<char*>(malloc(MAIL_STREAM_INITIAL));
    if (!small) return;
    free(m_pBuffer);
    m_pBuffer = small;
    m_nCapacity = MAIL_STREAM_INITIAL;
    m_nLength = m_nReadPos = 0;
}

int CMailStream::Consume(int n) {
    if (n > Unread()) n = Unread();
    if (n < 0) n = 0;
    m_nReadPos += n;
    if (m_nReadPos == m_nLength) m_nLength = m_nReadPos = 0;
    return n;
}

BOOL CMailStream::Prepend(const char* data, int n) { return Insert(0, data, n); }

BOOL CMailStream::Insert(int at, const char* data, int n) {
    if (n <= 0) return TRUE;
    if (m_nReadPos >= n) {
        // Room in front: the first `at` unread bytes move forward by n.
        memmove(m_pBuffer + m_nReadPos - n, m_pBuffer + m_nReadPos, at);
        m_nReadPos -= n;
        memcpy(m_pBuffer + m_nReadPos + at, data, n);
        return TRUE;
    }
    const int unread = Unread();
    int capacity = m_nCapacity;
    while (capacity < unread + n) capacity += MAIL_STREAM_STEP;
    if (capacity != m_nCapacity) {
        char* grown = static_cast<char*>(malloc(capacity));
        if (!grown) return FALSE;
        memcpy(grown, Data(), at);
        memcpy(grown + at + n, Data() + at, unread - at);
        free(m_pBuffer);
        m_pBuffer = grown;
        m_nCapacity = capacity;
    } else {
        memmove(m_pBuffer, Data(), at);
        memmove(m_pBuffer + at + n, Data() + at, unread - at);
    }
    memcpy(m_pBuffer + at, data, n);
    m_nReadPos = 0;
    m_nLength = unread + n;
    return TRUE;
}

BOOL CMailStream::QueueOwn(const char* text, int n, int tag) {
    const int at = (m_bMidLine ? m_nLineRest : 0) + m_nOwnLen;
    if (!Insert(at, text, n)) return FALSE;
    m_nOwnLen += n;
    m_nOwnTag = tag;
    return TRUE;
}

int CMailStream::FindLineEnd() const {
    const char* p = Data();
    const int unread = Unread();
    for (int i = 0; i + 1 < unread;) {
        const void* cr = memchr(p + i, '\r', unread - 1 - i);
        if (!cr) return 0;
        i = static_cast<int>(static_cast<const char*>(cr) - p);
        if (p[i + 1] == '\n') return i + 2;
        ++i;
    }
    return 0;
}

int FindMailEndIn(char* tail, DWORD* tailSkip, char* data, int n) {
    static const char kEnd[] = "\r\n.\r\n";
    const int kEndLen = sizeof(kEnd) - 1;

    const DWORD skip = *tailSkip > 5 ? 5 : *tailSkip;
    memcpy(data - 5, tail, 5);
    const char* begin = data - 5 + skip;
    const char* end = data + n;

    // The carry always keeps the last valid bytes seen, old ones included,
    // so a marker spread over several short blocks is still found.
    const int valid = 5 - static_cast<int>(skip);
    if (n >= 5) {
        memcpy(tail, end - 5, 5);
        *tailSkip = 0;
    } else {
        char joined[10];
        memcpy(joined, tail + skip, valid);
        memcpy(joined + valid, data, n);
        const int total = valid + n;
        const int keep = total < 5 ? total : 5;
        memcpy(tail + 5 - keep, joined + total - keep, keep);
        *tailSkip = 5 - keep;
    }

    for (const char* p = begin; p + kEndLen <= end; ++p) {
        p = static_cast<const char*>(memchr(p, '\r', end - p));
        if (!p || p + kEndLen > end) break;
        if (memcmp(p, kEnd, kEndLen) == 0) {
            *tailSkip = 5;
            return static_cast<int>(p + kEndLen - data);
        }
    }
    return 0;
}
