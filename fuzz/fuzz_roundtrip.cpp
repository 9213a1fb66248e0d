// Write-back keeps what was checked: parse, write back into a buffer of
// exactly SerializedLength bytes, parse again, and the second tree has the
// same parts, the same decoded contents and the same fields (names, decoded
// values, charsets, runs). Then every field is set again from its decoded
// value and charset (so the field codecs encode it, as for a field the
// checks changed), written, parsed: the same values come back. Built twice:
// as read from the wire, and with line folding on as on the rewrite path.
#include <string>

#include "FuzzUtil.h"
#include "mime/MimeChar.h"
#include "mime/MimeCode.h"
#include "mime/MimeCodec.h"
#include "mime/MimeRegistry.h"

#ifdef QL_FUZZ_FOLDING
extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    EnableLineFolding();
    return 0;
}
#endif

namespace {

// Folding or not, a body comes back as it was: folding is for header values.
std::string Content(const CMimeBody& body)
{
    std::string s;
    if (body.m_pContent)
        s.assign(reinterpret_cast<const char*>(body.m_pContent), size_t(body.m_nContentSize));
    return s;
}

std::string Escaped(const std::string& s)
{
    std::string t;
    char buf[8];
    for (unsigned char c : s) {
        if (c < 0x20 || c >= 0x7F) {
            std::snprintf(buf, sizeof buf, "\\x%02X", c);
            t += buf;
        } else {
            t += char(c);
        }
    }
    return t;
}

// A value as RFC 5322 unfolds it: a line end before a space or tab goes.
// With folding off, a value the field codec folded keeps its folds when read.
std::string Unfolded(const std::string& s)
{
    std::string t;
    for (size_t i = 0; i < s.size(); ++i) {
        const size_t n = s[i] == '\n' ? 1 : (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n' ? 2 : 0);
        if (n && i + n < s.size() && (s[i + n] == ' ' || s[i + n] == '\t'))
            i += n - 1;
        else
            t += s[i];
    }
    return t;
}

void CheckSameTree(const CMimeBody& a, const CMimeBody& b, bool bSegments, int nDepth)
{
    FUZZ_CHECK(a.m_listFields.size() == b.m_listFields.size());
    for (size_t i = 0; i < a.m_listFields.size(); ++i) {
        const CMimeHeaderField& fa = a.m_listFields[i];
        const CMimeHeaderField& fb = b.m_listFields[i];
        FUZZ_CHECK(fa.m_strName == fb.m_strName);
        const bool bSame = bSegments ? fa.m_strValue == fb.m_strValue
                                     : Unfolded(fa.m_strValue) == Unfolded(fb.m_strValue);
        if (!bSame)
            std::fprintf(stderr, "field %s: [%s] became [%s]\n", Escaped(fa.m_strName).c_str(),
                         Escaped(fa.m_strValue).c_str(), Escaped(fb.m_strValue).c_str());
        FUZZ_CHECK(bSame);
        if (bSegments) {
            FUZZ_CHECK(fa.m_strCharset == fb.m_strCharset);
            FUZZ_CHECK(fa.m_listSegments.size() == fb.m_listSegments.size());
            for (size_t k = 0; k < fa.m_listSegments.size(); ++k) {
                FUZZ_CHECK(fa.m_listSegments[k].strCharset == fb.m_listSegments[k].strCharset);
                FUZZ_CHECK(fa.m_listSegments[k].strText == fb.m_listSegments[k].strText);
            }
        }
    }
    FUZZ_CHECK(Content(a) == Content(b));
    FUZZ_CHECK(a.m_listParts.size() == b.m_listParts.size());
    auto ia = a.m_listParts.begin();
    auto ib = b.m_listParts.begin();
    for (; ia != a.m_listParts.end(); ++ia, ++ib)
        CheckSameTree(**ia, **ib, bSegments, nDepth + 1);
}

// Every field becomes one a caller built: the codecs encode it on writing.
// Not the two that give the structure: their parameters are read from the
// field as written (a decoded value may have lost them to a broken encoded
// word), and the checks never set them from a decoded value.
void SetEveryFieldAgain(CMimeBody& body)
{
    for (CMimeHeaderField& f : body.m_listFields) {
        const std::string strName = f.GetTrimmedName();
        if (MimeEqualNoCase(strName.data(), strName.size(), "Content-Type", 12) ||
            MimeEqualNoCase(strName.data(), strName.size(), "Content-Transfer-Encoding", 25))
            continue;
        // Without a charset an encoded word can carry, a value is written
        // as the caller gave it (callers put encoded words of their own in):
        // one that holds "=?" or begins with white space reads otherwise.
        const std::string& v = f.m_strValue;
        if (!MimeEncodedWordCharsetUsable(int32_t(f.m_strCharset.size())) &&
            (v.find("=?") != std::string::npos || (!v.empty() && (v[0] == ' ' || v[0] == '\t'))))
            continue;
        CMimeHeaderField again{f.m_strName, f.m_strValue, f.m_strCharset};
        again.m_listSegments = f.m_listSegments;  // each run in its own charset
        f = std::move(again);
    }
    for (CMimeBody* p : body.m_listParts)
        SetEveryFieldAgain(*p);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize)
{
    CFuzzInput in(pData, nSize);
    CMimeMessage first;
    if (first.Parse(in.Data(), in.Size()) <= 0)
        return 0;

    std::unique_ptr<char[]> out;
    const int32_t w = FuzzSerializeExact(first, out);
    FUZZ_CHECK(w > 0);
    CMimeMessage second;
    FUZZ_CHECK(second.Parse(out.get(), w) > 0);
    CheckSameTree(first, second, true, 0);

    SetEveryFieldAgain(second);
    const int32_t w2 = FuzzSerializeExact(second, out);
    FUZZ_CHECK(w2 > 0);
    CMimeMessage third;
    FUZZ_CHECK(third.Parse(out.get(), w2) > 0);
    CheckSameTree(first, third, false, 0);
    return 0;
}
