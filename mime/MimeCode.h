// The content codec family: one small object per conversion over a caller's
// source buffer. Use: SetSource, MaxOutputSize, allocate, ConvertInto, destroy.
#pragma once

#include <cstdint>
#include <string>

// Pass-through codec: copies the source both ways. It serves every
// transfer encoding that has no registered codec.
class CMimeCodeBase {
public:
    CMimeCodeBase() = default;
    CMimeCodeBase(const CMimeCodeBase&) = delete;
    CMimeCodeBase& operator=(const CMimeCodeBase&) = delete;

    void SetSource(const uint8_t* pSource, int32_t nLen, bool bEncode)
    {
        m_pSource = pSource;
        m_nSourceLen = nLen;
        m_bEncode = bEncode;
    }

    virtual int32_t MaxEncodedSize() const;
    virtual int32_t MaxDecodedSize() const;
    virtual int32_t EncodeInto(uint8_t* pOut, int32_t nCap);
    virtual int32_t DecodeInto(uint8_t* pOut, int32_t nCap);
    // Codecs are created by factories and destroyed through this base.
    virtual ~CMimeCodeBase() = default;

    int32_t MaxOutputSize() const { return m_bEncode ? MaxEncodedSize() : MaxDecodedSize(); }
    int32_t ConvertInto(uint8_t* pOut, int32_t nCap) { return m_bEncode ? EncodeInto(pOut, nCap) : DecodeInto(pOut, nCap); }

    const uint8_t* m_pSource = nullptr;  // not owned
    int32_t m_nSourceLen = 0;
    bool m_bEncode = false;
    // Text that a codec keeps around the data, as read (a uuencoded file's
    // begin line, its end lines): decoding sets it, encoding writes it
    // again, so that an unchanged part keeps it.
    std::string m_strLead;
    std::string m_strTrail;

protected:
    int32_t CopySource(uint8_t* pOut, int32_t nCap) const;
};

// 7bit / 8bit: folds lines longer than 76 bytes when encoding, copies when decoding.
class CMimeCode7bit : public CMimeCodeBase {
public:
    int32_t MaxEncodedSize() const override;
    int32_t EncodeInto(uint8_t* pOut, int32_t nCap) override;
};

class CMimeCodeQP : public CMimeCodeBase {
public:
    int32_t MaxEncodedSize() const override;
    int32_t EncodeInto(uint8_t* pOut, int32_t nCap) override;
    int32_t DecodeInto(uint8_t* pOut, int32_t nCap) override;
};

class CMimeCodeBase64 : public CMimeCodeBase {
public:
    explicit CMimeCodeBase64(bool bLineBreaks = true) : m_bLineBreaks(bLineBreaks) {}
    int32_t MaxEncodedSize() const override;
    int32_t MaxDecodedSize() const override;
    int32_t EncodeInto(uint8_t* pOut, int32_t nCap) override;
    int32_t DecodeInto(uint8_t* pOut, int32_t nCap) override;

    bool m_bLineBreaks;
};

// x-uuencode: the file of the first begin line. Without a begin line the
// content is the bytes as they are, and is written back as it is.
class CMimeCodeUu : public CMimeCodeBase {
public:
    int32_t MaxEncodedSize() const override;
    int32_t EncodeInto(uint8_t* pOut, int32_t nCap) override;
    int32_t DecodeInto(uint8_t* pOut, int32_t nCap) override;
};

// RFC 2047 encoded words. Before encoding the caller sets the charset and the
// letter ('B' or 'Q'); after decoding both name the source's first encoded
// word (the letter in lower case), or are empty / 0 when it has none.
class CMimeEncodedWord : public CMimeCodeBase {
public:
    int32_t MaxEncodedSize() const override;
    int32_t EncodeInto(uint8_t* pOut, int32_t nCap) override;
    int32_t DecodeInto(uint8_t* pOut, int32_t nCap) override;

    const std::string& GetCharset() const { return m_strCharset; }
    void SetCharset(const std::string& strCharset) { m_strCharset = strCharset; }
    int32_t GetEncoding() const { return m_nEncoding; }
    void SetEncoding(int32_t nLetter) { m_nEncoding = nLetter; }

    int32_t m_nEncoding = 'Q';
    std::string m_strCharset;
};
