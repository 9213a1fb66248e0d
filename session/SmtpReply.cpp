#include "session/SmtpReply.h"

BOOL IsSmtpContinuation(const char* line, int len) {
    if (len < 4) return FALSE;
    for (int i = 0; i < 3; ++i)
        if (line[i] < '0' || line[i] > '9') return FALSE;
    return line[3] == '-';
}

int SmtpFinalCode(const char* line, int len) {
    if (len < 3) return 0;
    for (int i = 0; i < 3; ++i)
        if (line[i] < '0' || line[i] > '9') return 0;
    if (len > 3 && line[3] != ' ' && line[3] != '\r') return 0;
    return (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
}

int SmtpReplyLength(const char* data, int n, int* finalAt) {
    for (int at = 0; at < n;) {
        const char* cr = nullptr;
        for (int i = at; i + 1 < n; ++i)
            if (data[i] == '\r' && data[i + 1] == '\n') {
                cr = data + i;
                break;
            }
        if (!cr) return 0;
        const int end = static_cast<int>(cr - data) + 2;
        if (!IsSmtpContinuation(data + at, end - at)) {
            *finalAt = at;
            return end;
        }
        at = end;
    }
    return 0;
}
