// MIME entities: a header, the transfer-decoded content and, for a multipart
// entity, its child parts; for a message/rfc822 entity, the mail it carries
// as its one part. CMimeMessage is the root of a parsed mail.
//
// Parsing reads only [pData, pData + nSize). Nesting is bounded: an entity
// MIME_MAX_NESTING levels below the root (multipart parts and carried mails
// alike) is not split; its whole body stays its content, and the root says
// it was not fully read. The parse, the write-back and the destruction of
// the tree walk it with stacks on the heap, never the thread's own stack per
// level, so that no mail can exhaust the stack of the thread reading it.
#pragma once

#include <cstdint>
#include <list>
#include <string>
#include <vector>

#include "mime/MimeHeader.h"

const int MIME_MAX_NESTING = 256;
// Entities of one mail that are read a second time under their other
// Content-Type field, reading at most as many bytes again as the mail has;
// past that the mail is not fully read.
const int MIME_MAX_OTHER_READINGS = 16;

class CMimeBody : public CMimeHeader {
public:
    CMimeBody() = default;
    ~CMimeBody() override;

    void Reset() override;
    // The header bound plus the content codec's bound, plus for each part its
    // delimiter line and bound, plus the closing delimiter and the epilogue.
    int32_t SerializedLength() const override;
    // Bytes written; 0 when the header's first field does not fit, -1 for an
    // entity with parts but no boundary parameter. Never writes past nCap.
    int32_t Serialize(char* pOut, int32_t nCap) const override;
    // Bytes consumed; 0 when the header could not be read (the fields read so
    // far are kept, the content is not read), -1 when a content buffer could
    // not be allocated. In a part, the bytes after a header that never ends
    // are its content as they are.
    int32_t Parse(const char* pData, int32_t nSize) override;

    // Replaces the content with a copy of the text; its length, or -1 when
    // memory runs out.
    int32_t SetContentText(const char* pszText);
    int32_t GetContentText(std::string& strText) const;
    // The entity has no parts afterwards: no carried mail, no closing
    // delimiter or epilogue, no second reading.
    void RemoveAllParts();
    void RewindParts();
    CMimeBody* NextPart();
    // The transfer encoding's token, as the content codec is chosen by it.
    std::string GetTransferEncoding() const;
    // Whether the parse read this multipart's closing delimiter. Without it
    // the last part's content runs to the end of the parsed bytes.
    bool HasClosingDelimiter() const { return !m_strClosingLine.empty(); }
    // A message/rfc822 entity whose one part is the mail it carries.
    bool IsCarriedMail() const { return m_bCarriedMail && !m_listParts.empty(); }
    // The same bytes read under the last of several differing Content-Type
    // fields (and every entity inside under its last one); for a forwarded mail in base64 or quoted-printable, the mail
    // its decoded content holds; else null. Owned by this entity and never
    // written back.
    CMimeBody* GetOtherReading() const { return m_pOtherReading; }
    // False when the parse stopped short of some of the mail: nesting past
    // MIME_MAX_NESTING, or more second readings than MIME_MAX_OTHER_READINGS.
    bool IsFullyRead() const { return m_bFullyRead; }
    // The file name of the begin line of uuencoded content, or empty.
    std::string GetUuFileName() const;

    // Decoded content followed by a NUL byte that m_nContentSize does not count.
    uint8_t* m_pContent = nullptr;
    int32_t m_nContentSize = 0;
    std::list<CMimeBody*> m_listParts;  // owned

private:
    struct CParseState;
    struct CParseFrame;
    struct CParseChild;
    // The steps of one entity's parse, run by Parse over a stack of frames.
    // Each returns the entity's result, or asks for a part's parse (with the
    // part in child) and goes on when it is done, in the step that follows.
    int32_t ParseStep(std::vector<CParseFrame>& stack, CParseState& state, int32_t nChild, CParseChild& child);
    // pstrParentBoundary: the boundary of the multipart this entity is a
    // part of, whose delimiter lines it may read as its own when it reuses
    // that boundary (up to the frame's nAvail bytes).
    int32_t BodyStart(CParseFrame& f, const std::string* pstrParentBoundary, CParseState& state, CParseChild& child);
    int32_t BodyAfterCarried(CParseFrame& f, const std::string* pstrParentBoundary, int32_t r, CParseChild& child);
    int32_t BodyContent(CParseFrame& f, const std::string* pstrParentBoundary, CParseChild& child);
    int32_t BodyAfterEncodedMail(CParseFrame& f, int32_t r, CParseChild& child);
    int32_t BodyParts(CParseFrame& f, CParseChild& child);
    int32_t BodyNextPart(CParseFrame& f, CParseChild& child);
    int32_t BodyAfterPart(CParseFrame& f, int32_t r, CParseChild& child);
    void FreeContent();
    void FreeOtherReading();
    // Deletes p (when given), the entities in pending and every entity
    // inside them, in a loop: no destructor deletes another entity.
    static void DeleteAll(std::list<CMimeBody*>& pending, CMimeBody* p);
    // The delimiter line in front of this part, and the closing one of this
    // multipart, as read when they fit the boundary, else in CR LF form.
    std::string DelimiterLine(const std::string& strBoundary) const;
    // The bytes of the content to encode: without the line end in front of
    // the first delimiter line of a multipart (*pbCutLead then set).
    int32_t ContentToWrite(const std::string& strBoundary, bool* pbCutLead) const;
    std::string ClosingLine(const std::string& strBoundary) const;
    // The entity's bytes in SerializedLength without those of its parts.
    int64_t OwnSerializedLength() const;
    struct CWriteFrame;
    // The steps of one entity's write, run by Serialize over a stack of
    // frames: each returns the bytes written, or names the part to write
    // next in *ppPart and goes on in WriteAfterPart with its result.
    int32_t WriteStart(CWriteFrame& f, const CMimeBody** ppPart) const;
    int32_t WriteAfterPart(CWriteFrame& f, int32_t r, const CMimeBody** ppPart) const;
    int32_t WriteNextPart(CWriteFrame& f, const CMimeBody** ppPart) const;
    void PutEpilogue(CWriteFrame& f) const;
    bool PutLine(CWriteFrame& f, const std::string& strLine) const;

    // As read, line ends and trailing text included, so that an unchanged
    // mail keeps its bytes. The closing line ends before its line end; the
    // epilogue holds the rest up to the parent's next delimiter.
    std::string m_strDelimiterLine;
    std::string m_strClosingLine;
    std::string m_strEpilogue;
    // What the content codec kept around the data (see CMimeCodeBase).
    std::string m_strCodecLead;
    std::string m_strCodecTrail;
    bool m_bCarriedMail = false;
    bool m_bRawRest = false;        // a part whose header never ended: content as read
    bool m_bReadUnclosed = false;   // split by the parse, which read no closing line
    bool m_bOwnDelimiters = false;  // read its parent's boundary as its own
    bool m_bFullyRead = true;
    CMimeBody* m_pOtherReading = nullptr;

    std::list<CMimeBody*>::iterator m_itPart = m_listParts.end();
};

class CMimeMessage : public CMimeBody {
public:
    ~CMimeMessage() override;
};
