// SMTP replies (RFC 5321, 4.2.1): a reply is its continuation lines
// ("250-SIZE") and the line that ends it, which alone is judged.
#pragma once

#include <windows.h>

BOOL IsSmtpContinuation(const char* line, int len);
// The code of a reply's final line: three digits followed by a space or the
// line end; 0 for a line of any other shape.
int SmtpFinalCode(const char* line, int len);
// The bytes of the first complete reply in data (through its final line's
// CR LF), with the offset of that final line; 0 while it is incomplete.
int SmtpReplyLength(const char* data, int n, int* finalAt);
