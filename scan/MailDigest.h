// Attachment digests and the archive copy of a blocked mail.
#pragma once

#include <cstdint>
#include <string>

// MD5 of the decoded bytes as 32 lower-case hex digits; size <= 0 digests
// the empty input.
std::wstring DigestName(const void* data, int32_t size);
// Copies the mail file to "<path>.smtp" (MAIL_TYPE_SMTP) or "<path>.pop3"
// (MAIL_TYPE_POP3) when the machine's SaveMailFile value asks for it.
void SaveMailCopy(uint32_t mailType, const wchar_t* path);
