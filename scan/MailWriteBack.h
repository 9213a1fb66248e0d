// The bytes of a mail file that a check writes back. The file holds the mail
// as it travels in an SMTP or POP3 dialogue: every line that begins with "."
// carries one more, and the end-of-data line CR LF "." CR LF ends it. A
// rewrite works on the text the recipient reads (MailTextOfFile), and
// SerializeMailFile turns a tree back into dialogue form: no text of any part,
// however it was decoded or masked, can end the data early.
#pragma once

#include <cstdint>
#include <string>

#include "mime/MimeBody.h"
#include "scan/MailFileView.h"

// Whether the bytes end with the end-of-data line CR LF "." CR LF.
bool EndsWithEndLine(const char* bytes, int32_t size);

// The text of a mail file's bytes: without the end line, and with the first
// "." of every line that begins with one removed, as a server or a mail
// program reads the data.
std::string MailTextOfFile(const char* bytes, size_t size);

// Serialises the message into out in the file's form: every line that begins
// with "." gets a second one, and the end line follows once. Returns what
// Serialize returned; out holds the file's bytes only when that is not
// negative.
int32_t SerializeMailFile(const CMimeMessage& message, std::string& out);

// Parses the text (MailTextOfFile) of the file open in view into message,
// then closes the view; false when the parse fails. ParseMailFile opens the
// file at path first (false when it cannot). The view is the caller's, so
// that a check abandoned by a fault can still let the file go. Throw
// std::bad_alloc when the text cannot be held.
bool ParseMailView(CMailFileView& view, CMimeMessage& message);
bool ParseMailFile(CMailFileView& view, const wchar_t* path, CMimeMessage& message);
