// MD5 (RFC 1321): fingerprints of decoded contents (attachment digests, the
// dump tool). A null pointer is allowed when the length is 0.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

void Md5Digest(const uint8_t* data, size_t len, uint8_t out[16]);
// The digest in lower-case hex (32 characters).
std::string Md5Hex(const uint8_t* data, size_t len);
