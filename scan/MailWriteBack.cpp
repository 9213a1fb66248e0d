#include "scan/MailWriteBack.h"

#include <cstring>
#include <memory>

#include "mime/MimeCode.h"
#include "mime/MimeRegistry.h"

namespace {

const char kEndLine[] = "\r\n.\r\n";

bool EndsWith(const std::string& s, const char* tail) {
    const size_t n = strlen(tail);
    return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

// The entity whose content ran to the end of the parsed bytes: the message
// itself, or the last part of each multipart whose closing delimiter was not
// read. Null when a closing delimiter was read: the end line then lay in the
// epilogue, which the tree does not keep.
CMimeBody* LastContent(CMimeBody& message) {
    CMimeBody* body = &message;
    while (!body->m_listParts.empty()) {
        if (body->HasClosingDelimiter()) return nullptr;
        body = body->m_listParts.back();
    }
    return body;
}

// How many bytes the captured end line left at the end of the body's
// content: what its codec decodes "." CR LF to ("." CR LF as 7bit, 8bit or
// quoted-printable; nothing as base64, whose decoder skips the dot), where
// the content ends with them; else 0.
int32_t EndLineInContent(const CMimeBody& body) {
    static const uint8_t kLine[] = {'.', '\r', '\n'};
    std::unique_ptr<CMimeCodeBase> codec = CreateEncodingCodec(body.GetTransferEncoding());
    codec->SetSource(kLine, 3, false);
    uint8_t tail[16];
    if (codec->MaxOutputSize() > int32_t(sizeof(tail))) return 0;
    const int32_t n = codec->ConvertInto(tail, int32_t(sizeof(tail)));
    if (n <= 0 || !body.m_pContent || n > body.m_nContentSize) return 0;
    return memcmp(body.m_pContent + body.m_nContentSize - n, tail, size_t(n)) == 0 ? n : 0;
}

// Leaves the last bytes out of a body's content until destroyed.
class CContentCut {
public:
    CContentCut(CMimeBody* body, int32_t bytes) : m_pBody(bytes > 0 ? body : nullptr), m_nBytes(bytes) {
        if (!m_pBody) return;
        m_pBody->m_nContentSize -= m_nBytes;
        m_chFirst = m_pBody->m_pContent[m_pBody->m_nContentSize];
        m_pBody->m_pContent[m_pBody->m_nContentSize] = 0;
    }
    ~CContentCut() {
        if (!m_pBody) return;
        m_pBody->m_pContent[m_pBody->m_nContentSize] = m_chFirst;
        m_pBody->m_nContentSize += m_nBytes;
    }
    CContentCut(const CContentCut&) = delete;
    CContentCut& operator=(const CContentCut&) = delete;

private:
    CMimeBody* m_pBody;
    int32_t m_nBytes;
    uint8_t m_chFirst = 0;
};

}  // namespace

bool EndsWithEndLine(const char* bytes, int32_t size) {
    return bytes && size >= 5 && memcmp(bytes + size - 5, kEndLine, 5) == 0;
}

int32_t SerializeMailFile(CMimeMessage& message, bool capturedEnd, std::string& out) {
    out.clear();
    // The captured end line is no text of the sender's: written through the
    // content's codec it could come out as text (quoted-printable writes a
    // lone "." line as "=2E"), and the end line added after it would leave
    // the recipient a stray "." line. So the content is written without it,
    // and the line goes back as the end line.
    CMimeBody* carrier = capturedEnd ? LastContent(message) : nullptr;
    const int32_t carried = carrier ? EndLineInContent(*carrier) : 0;
    CContentCut cut(carrier, carried);
    const int32_t length = message.SerializedLength();
    if (length < 0 || length >= INT32_MAX - 1) return -1;
    out.assign(size_t(length) + 1, '\0');
    const int32_t written = message.Serialize(&out[0], length + 1);
    if (written < 0) {
        out.clear();
        return written;
    }
    out.resize(size_t(written));
    if (EndsWith(out, kEndLine)) return written;
    // The line end in front of the carried line ended the content's last
    // line; without one the end line brings its own.
    out += carried && EndsWith(out, "\r\n") ? kEndLine + 2 : kEndLine;
    return written;
}
