// Header fields and the header of a MIME entity.
//
// Parsing reads only the bytes [pData, pData + nSize); the end of the data
// counts as a NUL byte. Values are stored decoded, with the charset of their
// first encoded word (and in runs, each with its own charset). A field is
// written back as it was read while its name, value and charset are
// unchanged; otherwise its value is encoded again by the field's codec.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "mime/MimeTextSegment.h"

enum MIME_TYPE_INDEX {
    MIME_TYPE_TEXT = 0,
    MIME_TYPE_IMAGE = 1,
    MIME_TYPE_AUDIO = 2,
    MIME_TYPE_VIDEO = 3,
    MIME_TYPE_APPLICATION = 4,
    MIME_TYPE_MULTIPART = 5,
    MIME_TYPE_MESSAGE = 6,
    MIME_TYPE_OTHER = 7,
};


class CMimeHeaderField {
public:
    // Bytes consumed up to and including the field's line end (CR LF or LF
    // alone; a line end before a space or tab is a fold), or 0 when no
    // complete field is there (no line end within the data, or only
    // whitespace-led lines before the blank line).
    int32_t Parse(const char* pData, int32_t nSize) { return Parse(pData, nSize, false); }
    // With bEndEndsLine, the end of the data ends the field's last line (a
    // part's data ends where the line end before its parent's delimiter
    // starts).
    int32_t Parse(const char* pData, int32_t nSize, bool bEndEndsLine);
    // Bytes written; 0 when the name and its frame (": ", CR LF) do not fit.
    int32_t Serialize(char* pOut, int32_t nCap) const;
    int32_t SerializedLength() const;

    // Looks up a parameter (after the first ';'), as mail programs read
    // them: white space around "=", a quoted value (its quotes and backslash
    // escapes removed; one whose quote never closes runs to the end of the
    // field, as mail programs read it), comments skipped, an
    // unquoted value up to the next ';' or white space, encoded words in the
    // value decoded, and the RFC 2231 forms (name*=charset'lang'%XX, the
    // continuations name*0, name*1*, ...), which win over a plain name=.
    // The first of several equal parameters counts.
    bool FindParameter(const char* pszName, std::string& strValue) const;
    // The same, and the charset of the value: the RFC 2231 charset, else the
    // charset of an encoded word in it, else empty.
    bool FindParameter(const char* pszName, std::string& strValue, std::string* pstrCharset) const;
    // The value before its first ';', leading and trailing white space
    // (folds included) removed.
    void GetBareValue(std::string& strValue) const;
    // The name without white space before its colon ("Content-Type :"):
    // lookups compare with it.
    std::string GetTrimmedName() const;

    std::string m_strName;     // as written before the colon; empty for a line without one
    std::string m_strValue;    // decoded
    std::string m_strCharset;  // of the first encoded word; the output charset when set by a caller
    // The decoded value in its runs, in order: their texts joined give
    // m_strValue. Filled by Parse; empty for a field a caller built (its
    // value is then one run in m_strCharset). A changed value that still
    // holds the runs whole (text put before or after them) is written with
    // each run in its own charset.
    std::vector<MimeTextSegment> m_listSegments;

private:
    bool IsAsRead() const;
    // A changed value whose runs are in several charsets: each run encoded
    // in its own charset, the text around them in m_strCharset. False when
    // the value has one charset, or its runs are no longer in it whole.
    bool EncodeByRuns(std::string& strOut) const;
    // The value for parameter lookups: as read, unfolded as RFC 5322 does
    // (CR LF before white space removed), while the field is as read;
    // otherwise the decoded value.
    std::string ParameterText(bool* pbRaw) const;

public:
    // The bytes Parse consumed (line end included) and what they gave:
    // while name, value and charset are unchanged, Serialize writes these
    // bytes again, so an unchanged field is delivered as it was read.
    // Public only so that the field stays an aggregate; set by Parse alone.
    std::string m_strSource;
    std::string m_strSourceName;
    std::string m_strSourceValue;
    std::string m_strSourceCharset;
    int32_t m_nSourceValue = 0;     // offset of the raw value in m_strSource
    int32_t m_nSourceValueLen = 0;  // its length, line end excluded
};

class CMimeHeader {
public:
    CMimeHeader() = default;
    CMimeHeader(const CMimeHeader&) = delete;
    CMimeHeader& operator=(const CMimeHeader&) = delete;

    virtual ~CMimeHeader() = default;
    virtual void Reset();
    virtual int32_t SerializedLength() const;
    virtual int32_t Serialize(char* pOut, int32_t nCap) const;
    // Bytes consumed including the blank line that ends the header (CR LF,
    // LF, or a lone CR); 0 or negative on failure. Fields read before a
    // failure are kept. A header that ends with the data reports a CR LF
    // blank line it does not hold: up to two bytes more than nSize. A NUL
    // byte where a field would start ends the header with no blank line:
    // the count stops before it, so the body starts with it.
    virtual int32_t Parse(const char* pData, int32_t nSize) { return ParseFields(pData, nSize, false); }

    // The first field of that name (ASCII case ignored, white space before
    // the colon ignored), or null. The pointer is valid until the field list
    // changes. With several Content-Type fields the first one counts (RFC
    // 2045 allows one; some mail programs take the first), or the last one
    // when m_bLastContentType is set (others take the last).
    CMimeHeaderField* LookupField(const char* pszName);
    const CMimeHeaderField* LookupField(const char* pszName) const;
    // Replaces the first field of that name, or appends the field.
    void PutField(const CMimeHeaderField& field);
    void PutFieldValue(const char* pszName, const std::string& strValue, const char* pszCharset = nullptr);
    std::string GetFieldParameter(const char* pszField, const char* pszParameter) const;
    // The same, with the parameter's charset (see FindParameter).
    std::string GetFieldParameter(const char* pszField, const char* pszParameter, std::string* pstrCharset) const;

    std::string GetContentCharset() const;
    std::string GetContentName() const;
    std::string GetContentName(std::string* pstrCharset) const;
    std::string GetDispositionFilename() const;
    std::string GetDispositionFilename(std::string* pstrCharset) const;
    std::string GetBoundaryParameter() const;
    int GetMediaTypeIndex() const;
    std::string GetMediaTypeName() const;
    std::string GetMediaSubtype() const;

    // Several Content-Type fields that differ: the value of the first and
    // of the last one (false when there are not two such fields).
    bool HasOtherContentType() const;

    // Parse; with bEndEndsLine, a last field that runs to the end of the
    // data ends there (see CMimeHeaderField::Parse).
    int32_t ParseFields(const char* pData, int32_t nSize, bool bEndEndsLine);

    std::vector<CMimeHeaderField> m_listFields;
    // The header is read under its last Content-Type field.
    bool m_bLastContentType = false;
    // A part of a multipart/digest: without Content-Type it is
    // message/rfc822 (RFC 2046 5.1.5).
    bool m_bDigestPart = false;
    // The blank line that ended the header as read: CR LF, LF, or a lone CR;
    // written back as it was.
    std::string m_strBlankLine = "\r\n";
};
