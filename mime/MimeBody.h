// MIME entities: a header, the transfer-decoded content and, for a multipart
// entity, its child parts. CMimeMessage is the root of a parsed mail.
//
// Parsing reads only [pData, pData + nSize). Nesting is bounded: an entity
// MIME_MAX_NESTING multipart levels below the root is not split into parts;
// its whole body stays its content, so a hostile mail cannot exhaust the
// stack of the parse, the write-back or the destruction of the tree.
#pragma once

#include <cstdint>
#include <list>
#include <string>

#include "mime/MimeHeader.h"

const int MIME_MAX_NESTING = 100;

class CMimeBody : public CMimeHeader {
public:
    CMimeBody() = default;
    ~CMimeBody() override;

    void Reset() override;
    // The header bound plus the content codec's bound, plus for each part its
    // delimiter line and bound, plus the closing delimiter.
    int32_t SerializedLength() const override;
    // Bytes written; 0 when the header's first field does not fit, -1 for an
    // entity with parts but no boundary parameter. Never writes past nCap.
    int32_t Serialize(char* pOut, int32_t nCap) const override;
    // Bytes consumed; 0 when the header could not be read (the fields read so
    // far are kept, the content is not read), -1 when a content buffer could
    // not be allocated.
    int32_t Parse(const char* pData, int32_t nSize) override;

    // Replaces the content with a copy of the text; its length, or -1 when
    // memory runs out.
    int32_t SetContentText(const char* pszText);
    int32_t GetContentText(std::string& strText) const;
    void RemoveAllParts();
    void RewindParts();
    CMimeBody* NextPart();
    // The transfer encoding's token, as the content codec is chosen by it.
    std::string GetTransferEncoding() const;
    // Whether the parse read this multipart's closing delimiter. Without it
    // the last part's content runs to the end of the parsed bytes.
    bool HasClosingDelimiter() const { return !m_strClosingLine.empty(); }

    // Decoded content followed by a NUL byte that m_nContentSize does not count.
    uint8_t* m_pContent = nullptr;
    int32_t m_nContentSize = 0;
    std::list<CMimeBody*> m_listParts;  // owned

private:
    int32_t ParseEntity(const char* pData, int32_t nSize, int nDepth);
    void FreeContent();
    // The delimiter line in front of this part, and the closing one of this
    // multipart, as read when they fit the boundary, else in CR LF form.
    std::string DelimiterLine(const std::string& strBoundary) const;
    std::string ClosingLine(const std::string& strBoundary) const;

    // As read, line ends and trailing text included, so that an unchanged
    // mail keeps its bytes.
    std::string m_strDelimiterLine;
    std::string m_strClosingLine;

    std::list<CMimeBody*>::iterator m_itPart = m_listParts.end();
};

class CMimeMessage : public CMimeBody {
public:
    ~CMimeMessage() override;
};
