// The bytes of a mail file that a check writes back: the serialised message
// and, once, the end-of-data line that the sessions send with the file.
#pragma once

#include <cstdint>
#include <string>

#include "mime/MimeBody.h"

// Whether the bytes end with the end-of-data line CR LF "." CR LF.
bool EndsWithEndLine(const char* bytes, int32_t size);

// Serialises the message into out, followed by the end line where it lacks
// one. capturedEnd: the message was parsed from bytes that ended with the end
// line, which then stays in the content that ran to the end of them.
// Returns what Serialize returned; out holds the file's bytes only when that
// is not negative.
int32_t SerializeMailFile(CMimeMessage& message, bool capturedEnd, std::string& out);
