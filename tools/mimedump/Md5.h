// MD5 (RFC 1321), for fingerprints of decoded contents in the dump.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

std::string Md5Hex(const uint8_t* pData, size_t nLen);
