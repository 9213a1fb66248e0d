// mimedump: prints the parsed tree of a mail as JSON, as the plug-in sees it.
//
//   mimedump [--crlf] [--unfold] <file>
//
// --crlf    turn LF line ends into CR LF first (only for a file with no CR),
//           as a mail looks on the wire;
// --unfold  turn line folding on before parsing, as the rewrite path does.
//
// A forwarded mail (message/rfc822) has "carried_mail": true and the mail as
// its one part; an entity with several differing Content-Type fields has
// "other_reading": the same bytes read under the last of them. The top level
// says whether the whole mail was read ("fully_read").
//
// Strings are bytes: each byte is printed as the code point of the same
// value (U+0000-U+00FF), so a reader gets the bytes back by encoding the
// string as Latin-1 and then decodes them with the field's charset. The one
// exception is a field's "text": its decoded value as UTF-8, each run of it
// converted from its own charset (iconv natively, the code-page functions on
// Windows); a run whose charset is unknown, or bytes outside encoded words
// that are not UTF-8, are read as Latin-1.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <list>
#include <sstream>
#include <cctype>
#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <iconv.h>
#endif

#include "mime/Md5.h"
#include "mime/MimeBody.h"
#include "mime/MimeRegistry.h"

namespace {

// A JSON string. Bytes of 0x80 and above are escaped one by one (raw bytes
// shown as Latin-1) unless bUtf8, when they are passed on as UTF-8 text.
void PutJson(std::string& out, const std::string& s, bool bUtf8)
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
        } else if (c < 0x20 || c == 0x7F || (c > 0x7F && !bUtf8)) {
            out += "\\u00";
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += char(c);
        }
    }
    out += '"';
}

void PutString(std::string& out, const std::string& s) { PutJson(out, s, false); }
void PutUtf8(std::string& out, const std::string& s) { PutJson(out, s, true); }

bool IsUtf8(const std::string& s)
{
    for (size_t i = 0; i < s.size();) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        const size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        if (n == 0 || i + n > s.size())
            return false;
        for (size_t k = 1; k < n; ++k) {
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80)
                return false;
        }
        i += n;
    }
    return true;
}

std::string Latin1ToUtf8(const std::string& s)
{
    std::string out;
    for (unsigned char c : s) {
        if (c < 0x80) {
            out += char(c);
        } else {
            out += char(0xC0 | (c >> 6));
            out += char(0x80 | (c & 0x3F));
        }
    }
    return out;
}

#ifdef _WIN32
// The code pages of the charsets mail uses; others are read as Latin-1.
UINT CodePageOf(std::string strName)
{
    for (char& c : strName)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    static const struct {
        const char* pszName;
        UINT nCodePage;
    } s_table[] = {
        {"utf-8", 65001}, {"us-ascii", 20127}, {"iso-8859-1", 28591}, {"iso-8859-2", 28592},
        {"iso-8859-5", 28595}, {"iso-8859-7", 28597}, {"iso-8859-15", 28605}, {"windows-1250", 1250},
        {"windows-1251", 1251}, {"windows-1252", 1252}, {"koi8-r", 20866}, {"koi8-u", 21866},
        {"gb2312", 936}, {"gbk", 936}, {"gb18030", 54936}, {"big5", 950}, {"shift_jis", 932},
        {"euc-jp", 20932}, {"iso-2022-jp", 50220}, {"euc-kr", 949}, {"ks_c_5601-1987", 949},
    };
    for (const auto& e : s_table) {
        if (strName == e.pszName)
            return e.nCodePage;
    }
    return 0;
}

bool ToUtf8(const std::string& strCharset, const std::string& s, std::string& out)
{
    const UINT nCodePage = CodePageOf(strCharset);
    if (nCodePage == 0 || s.empty())
        return s.empty();
    const int nWide = MultiByteToWideChar(nCodePage, 0, s.data(), int(s.size()), nullptr, 0);
    if (nWide <= 0)
        return false;
    std::wstring wide(size_t(nWide), L'\0');
    MultiByteToWideChar(nCodePage, 0, s.data(), int(s.size()), &wide[0], nWide);
    const int nUtf8 = WideCharToMultiByte(CP_UTF8, 0, wide.data(), nWide, nullptr, 0, nullptr, nullptr);
    out.assign(size_t(nUtf8 > 0 ? nUtf8 : 0), '\0');
    if (nUtf8 > 0)
        WideCharToMultiByte(CP_UTF8, 0, wide.data(), nWide, &out[0], nUtf8, nullptr, nullptr);
    return nUtf8 > 0;
}
#else
bool ToUtf8(const std::string& strCharset, const std::string& s, std::string& out)
{
    iconv_t cd = iconv_open("UTF-8", strCharset.c_str());
    if (cd == iconv_t(-1))
        return false;
    std::string in = s;
    out.assign(s.size() * 4 + 16, '\0');
    char* pIn = &in[0];
    size_t nIn = in.size();
    char* pOut = &out[0];
    size_t nOut = out.size();
    const size_t r = iconv(cd, &pIn, &nIn, &pOut, &nOut);
    const size_t r2 = iconv(cd, nullptr, nullptr, &pOut, &nOut);  // back to the initial shift state
    iconv_close(cd);
    if (r == size_t(-1) || r2 == size_t(-1))
        return false;
    out.resize(out.size() - nOut);
    return true;
}
#endif

// The field's decoded value as UTF-8, each run in its own charset.
std::string FieldText(const CMimeHeaderField& f)
{
    std::vector<MimeTextSegment> runs = f.m_listSegments;
    if (runs.empty() && !f.m_strValue.empty())
        runs.push_back({f.m_strCharset, f.m_strValue});
    std::string text;
    for (const MimeTextSegment& run : runs) {
        std::string s;
        if (run.strCharset.empty())
            s = IsUtf8(run.strText) ? run.strText : Latin1ToUtf8(run.strText);
        else if (!ToUtf8(run.strCharset, run.strText, s))
            s = Latin1ToUtf8(run.strText);
        text += s;
    }
    return text;
}


// The entity's members before its second reading and its parts.
void PutEntityHead(std::string& out, const CMimeBody& body, int nIndent)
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
        out += ", \"text\": ";
        PutUtf8(out, FieldText(f));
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
    const std::string strUu = body.GetUuFileName();
    if (!strUu.empty()) {
        out += pad + "  \"uu_name\": ";
        PutString(out, strUu);
        out += ",\n";
    }
    if (body.IsCarriedMail())
        out += pad + "  \"carried_mail\": true,\n";
}

// The entity, its second reading and its parts, nested as deep as the tree:
// a stack on the heap takes the place of a recursion.
void PutEntity(std::string& out, const CMimeBody& root, int nIndent)
{
    struct Frame {
        const CMimeBody* pBody;
        int nIndent;
        int nStage;  // 0: head, 1: after the second reading, 2: parts
        std::list<CMimeBody*>::const_iterator itPart;
        bool bFirst;
    };
    std::vector<Frame> stack{{&root, nIndent, 0, {}, true}};
    while (!stack.empty()) {
        Frame& f = stack.back();
        const CMimeBody& body = *f.pBody;
        const std::string pad(size_t(f.nIndent), ' ');
        if (f.nStage == 0) {
            PutEntityHead(out, body, f.nIndent);
            f.nStage = 1;
            if (const CMimeBody* pOther = body.GetOtherReading()) {
                out += pad + "  \"other_reading\": ";
                const int nOtherIndent = f.nIndent + 2;
                stack.push_back({pOther, nOtherIndent, 0, {}, true});
                continue;
            }
        }
        if (f.nStage == 1) {
            if (body.GetOtherReading())
                out += ",\n";
            out += pad + "  \"parts\": [";
            f.nStage = 2;
            f.itPart = body.m_listParts.begin();
        }
        if (f.itPart != body.m_listParts.end()) {
            out += f.bFirst ? "\n" : ",\n";
            f.bFirst = false;
            out += pad + "    ";
            const CMimeBody* pPart = *f.itPart++;
            const int nPartIndent = f.nIndent + 4;
            stack.push_back({pPart, nPartIndent, 0, {}, true});
            continue;
        }
        out += f.bFirst ? "]\n" : "\n" + pad + "  ]\n";
        out += pad + "}";
        stack.pop_back();
    }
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
                      ",\n  \"fully_read\": " + std::string(message.IsFullyRead() ? "true" : "false") +
                      ",\n  \"message\": ";
    PutEntity(out, message, 2);
    out += "\n}\n";
    std::fwrite(out.data(), 1, out.size(), stdout);
    return r < 0 ? 1 : 0;
}
