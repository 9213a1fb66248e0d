// Header fields and the header of a MIME entity.
//
// Parsing reads only the bytes [pData, pData + nSize); the end of the data
// counts as a NUL byte. Values are stored decoded, with the charset of their
// first encoded word, and encoded again by the field's codec when written.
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
    // Bytes consumed up to and including the field's terminating CR LF, or 0
    // when no complete field is there (no terminating CR LF within the data,
    // or only whitespace-led lines before the blank line).
    int32_t Parse(const char* pData, int32_t nSize);
    // Bytes written; 0 when the name and its frame (": ", CR LF) do not fit.
    int32_t Serialize(char* pOut, int32_t nCap) const;
    int32_t SerializedLength() const;

    // Looks up a parameter (after the first ';'). A quoted value loses its
    // quotes; one whose quote never closes gives "<unknown>".
    bool FindParameter(const char* pszName, std::string& strValue) const;
    // The value before its first ';', trailing whitespace removed.
    void GetBareValue(std::string& strValue) const;

    std::string m_strName;     // as written before the colon; empty for a line without one
    std::string m_strValue;    // decoded
    std::string m_strCharset;  // of the first encoded word; the output charset when set by a caller
    // The decoded value in its runs, in order: their texts joined give
    // m_strValue. Filled by Parse; empty for a field a caller built (its
    // value is then one run in m_strCharset).
    std::vector<MimeTextSegment> m_listSegments;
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
    // Bytes consumed including the blank line that ends the header; 0 or
    // negative on failure. Fields read before a failure are kept. The count
    // assumes a CR LF blank line, so a header that ends with the data may
    // report up to two bytes more than nSize.
    virtual int32_t Parse(const char* pData, int32_t nSize);

    // The first field of that name (ASCII case ignored), or null. The pointer
    // is valid until the field list changes.
    CMimeHeaderField* LookupField(const char* pszName);
    const CMimeHeaderField* LookupField(const char* pszName) const;
    // Replaces the first field of that name, or appends the field.
    void PutField(const CMimeHeaderField& field);
    void PutFieldValue(const char* pszName, const std::string& strValue, const char* pszCharset = nullptr);
    std::string GetFieldParameter(const char* pszField, const char* pszParameter) const;

    std::string GetContentCharset() const;
    std::string GetContentName() const;
    std::string GetDispositionFilename() const;
    std::string GetBoundaryParameter() const;
    int GetMediaTypeIndex() const;
    std::string GetMediaTypeName() const;
    std::string GetMediaSubtype() const;

    std::vector<CMimeHeaderField> m_listFields;
};
