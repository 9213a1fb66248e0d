#include "MimeTestUtil.h"

#include "mime/MimeChar.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>

std::string FixturePath(const std::string& strRelative)
{
    std::string s = std::string(QL_MIME_FIXTURES) + "/" + strRelative;
#ifdef _WIN32
    if (!s.empty() && s[0] == '/')
        s = "Z:" + s;
    std::replace(s.begin(), s.end(), '/', '\\');
#endif
    return s;
}

bool ReadFile(const std::string& strPath, std::string& strData)
{
    std::ifstream in(strPath, std::ios::binary);
    if (!in)
        return false;
    std::ostringstream ss;
    ss << in.rdbuf();
    strData = ss.str();
    return true;
}

std::vector<std::string> ListCorpus()
{
    std::string index;
    std::vector<std::string> names;
    if (!ReadFile(FixturePath("corpus.txt"), index))
        return names;
    std::istringstream in(index);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (!line.empty())
            names.push_back(line);
    }
    return names;
}

std::string ToCrLf(const std::string& s)
{
    if (s.find('\r') != std::string::npos)
        return s;
    std::string out;
    out.reserve(s.size() + s.size() / 16);
    for (char c : s) {
        if (c == '\n')
            out += '\r';
        out += c;
    }
    return out;
}

std::string SerializeTree(const CMimeBody& body)
{
    const int32_t n = body.SerializedLength();
    std::vector<char> buf(size_t(n > 0 ? n : 0));
    const int32_t r = body.Serialize(buf.data(), n);
    if (r <= 0)
        return std::string();
    return std::string(buf.data(), size_t(r));
}

// Writing a value with a charset folds address lists after ',' and ':' and
// parameter lists after ';', and parsing with folding off keeps those folds;
// a charset whose words are all ASCII is not written as encoded words and so
// is not read back. Neither changes what the value says.
static void Describe(const CMimeBody& body, int nDepth, std::ostringstream& out)
{
    const std::string indent(size_t(nDepth) * 2, ' ');
    for (const CMimeHeaderField& f : body.m_listFields) {
        std::string value;
        bool bHigh = false;
        for (char c : f.m_strValue) {
            if (!MimeIsSpace(uint8_t(c)))
                value += c;
            bHigh = bHigh || uint8_t(c) >= 0x80;
        }
        out << indent << "[" << f.m_strName << "] [" << value << "] cs=" << (bHigh ? f.m_strCharset : "") << "\n";
    }
    out << indent << "content " << body.m_nContentSize << ": [";
    if (body.m_pContent)
        out.write(reinterpret_cast<const char*>(body.m_pContent), body.m_nContentSize);
    out << "]\n";
    for (const CMimeBody* p : body.m_listParts) {
        out << indent << "part\n";
        Describe(*p, nDepth + 1, out);
    }
}

std::string DescribeTree(const CMimeBody& body)
{
    std::ostringstream out;
    Describe(body, 0, out);
    return out.str();
}
