// mimedump: prints the parsed tree of a mail as JSON, as the plug-in sees it.
//
//   mimedump [--crlf] [--unfold] <file>
//
// --crlf    turn LF line ends into CR LF first (only for a file with no CR),
//           as a mail looks on the wire;
// --unfold  turn line folding on before parsing, as the rewrite path does.
//
// Strings are bytes: each byte is printed as the code point of the same
// value (U+0000-U+00FF), so a reader gets the bytes back by encoding the
// string as Latin-1 and then decodes them with the field's charset.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "mime/Md5.h"
#include "mime/MimeBody.h"
#include "mime/MimeRegistry.h"

namespace {

void PutString(std::string& out, const std::string& s)
{
    static const char hex[] = "0123456789abcdef";
    out += '"';
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += char(c);
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c >= 0x7F) {
            out += "\\u00";
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += char(c);
        }
    }
    out += '"';
}

void PutEntity(std::string& out, const CMimeBody& body, int nIndent)
{
    const std::string pad(size_t(nIndent), ' ');
    out += "{\n" + pad + "  \"fields\": [";
    bool bFirst = true;
    for (const CMimeHeaderField& f : body.m_listFields) {
        out += bFirst ? "\n" : ",\n";
        bFirst = false;
        out += pad + "    {\"name\": ";
        PutString(out, f.m_strName);
        out += ", \"value\": ";
        PutString(out, f.m_strValue);
        out += ", \"charset\": ";
        PutString(out, f.m_strCharset);
        out += "}";
    }
    out += bFirst ? "],\n" : "\n" + pad + "  ],\n";
    out += pad + "  \"media_type\": {\"index\": " + std::to_string(body.GetMediaTypeIndex()) + ", \"name\": ";
    PutString(out, body.GetMediaTypeName());
    out += ", \"subtype\": ";
    PutString(out, body.GetMediaSubtype());
    out += "},\n" + pad + "  \"charset\": ";
    PutString(out, body.GetContentCharset());
    out += ",\n" + pad + "  \"content_size\": " + std::to_string(body.m_nContentSize) + ",\n";
    out += pad + "  \"content_md5\": \"" +
           Md5Hex(body.m_pContent, body.m_pContent ? size_t(body.m_nContentSize) : 0) + "\",\n";
    out += pad + "  \"parts\": [";
    bFirst = true;
    for (const CMimeBody* p : body.m_listParts) {
        out += bFirst ? "\n" : ",\n";
        bFirst = false;
        out += pad + "    ";
        PutEntity(out, *p, nIndent + 4);
    }
    out += bFirst ? "]\n" : "\n" + pad + "  ]\n";
    out += pad + "}";
}

}  // namespace

int main(int argc, char** argv)
{
    bool bCrLf = false, bUnfold = false;
    const char* pszFile = nullptr;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--crlf") == 0)
            bCrLf = true;
        else if (std::strcmp(argv[i], "--unfold") == 0)
            bUnfold = true;
        else
            pszFile = argv[i];
    }
    if (!pszFile) {
        std::fprintf(stderr, "usage: mimedump [--crlf] [--unfold] <file>\n");
        return 2;
    }
    std::ifstream in(pszFile, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "mimedump: cannot open %s\n", pszFile);
        return 1;
    }
    std::ostringstream ss;
    ss << in.rdbuf();
    std::string data = ss.str();
    if (bCrLf && data.find('\r') == std::string::npos) {
        std::string wire;
        wire.reserve(data.size() + data.size() / 16);
        for (char c : data) {
            if (c == '\n')
                wire += '\r';
            wire += c;
        }
        data.swap(wire);
    }
    if (data.size() > size_t(INT32_MAX) - 1) {
        std::fprintf(stderr, "mimedump: %s is too large\n", pszFile);
        return 1;
    }
    if (bUnfold)
        EnableLineFolding();

    CMimeMessage message;
    const int32_t r = message.Parse(data.data(), int32_t(data.size()));
    std::string out = "{\n  \"parse_result\": " + std::to_string(r) + ",\n  \"size\": " + std::to_string(data.size()) +
                      ",\n  \"message\": ";
    PutEntity(out, message, 2);
    out += "\n}\n";
    std::fwrite(out.data(), 1, out.size(), stdout);
    return r < 0 ? 1 : 0;
}
