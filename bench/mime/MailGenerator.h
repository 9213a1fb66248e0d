// Deterministic generator of realistic mail for the benchmark: plain text,
// multipart/alternative with quoted-printable HTML, multipart/mixed with
// base64 attachments of 10 KB to 2 MB, encoded-word headers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct CGeneratedMail {
    std::string strName;
    std::string strData;
};

// Without attachments only the plain and alternative kinds are made.
std::vector<CGeneratedMail> GenerateMail(int nMessages, uint32_t nSeed, bool bAttachments = true);
