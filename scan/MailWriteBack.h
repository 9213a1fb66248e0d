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

// Reads the mail file at path and parses its text (MailTextOfFile) into
// message; false when the file cannot be read or the parse fails. Throws
// std::bad_alloc when the text cannot be held.
bool ParseMailFile(const wchar_t* path, CMimeMessage& message);
