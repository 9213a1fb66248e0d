// Attachment digests and the archive copy of a blocked mail.
#pragma once

#include <cstdint>
#include <string>

// MD5 of the decoded bytes as 32 lower-case hex digits; size <= 0 digests
// the empty input.
std::wstring DigestName(const void* data, int32_t size);
// Copies the mail file to "<path>.smtp" (type 0) or "<path>.pop3" (type 1)
// when the machine's SaveMailFile value asks for it.
void SaveMailCopy(uint32_t mailType, const wchar_t* path);
