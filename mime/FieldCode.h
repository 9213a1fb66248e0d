// Header field codecs: a field's raw text (encoded words, folds) to its
// decoded value and back. The variants differ only in where they fold and how
// the word scanner starts.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "mime/MimeCode.h"
#include "mime/MimeTextSegment.h"

// The word scanner of the field encoder. Scans from pText (nLen bytes) with
// the awaited closer *pnCloser (0 = none; 255 = the whole value is one word)
// and returns the word's length; the byte after the word, when there is one,
// is its delimiter. *pnHigh receives the number of bytes of 0x80 or above.
int32_t MimeScanWord(const uint8_t* pText, int32_t nLen, int32_t* pnCloser, int32_t* pnHigh);

// The encoded-word form for a word of nLen bytes of which nHigh are 0x80 or
// above: 'B' when more than a fifth are non-ASCII and Q would be longer.
int MimeChooseWordForm(int32_t nLen, int32_t nHigh);

// Encoding gives a text that decodes to the value: words with bytes that
// need it become encoded words in m_strCharset (adjacent ones one word with
// the white space between them); with a charset, a value holding "=?" or a
// leading space is one encoded word; a line break that is no fold always
// makes one (labelled unknown-8bit without a charset). Folds go only in
// front of a single space outside quoted strings, so that unfolding, RFC
// 5322's or this library's, gives the value back. Without a charset and
// with folding off the value is copied: callers may hand in encoded words.
class CFieldCodeBase : public CMimeCodeBase {
public:
    int32_t MaxEncodedSize() const override;
    int32_t EncodeInto(uint8_t* pOut, int32_t nCap) override;
    int32_t DecodeInto(uint8_t* pOut, int32_t nCap) override;

    // True when the encoder starts a new line after this delimiter.
    virtual bool IsFoldPoint(uint8_t c) const;
    // The word scanner's initial awaited closer.
    virtual int32_t InitialScanState() const;

    // Encoding: the charset of non-ASCII words. After decoding: the charset
    // of the value's first encoded word, empty when it has none.
    std::string m_strCharset;
    // After decoding: the decoded value in runs of one charset each (the
    // text between encoded words has none); their texts joined are the
    // output as far as it fitted.
    std::vector<MimeTextSegment> m_listSegments;
};

// Unstructured text (Subject, Comments): the whole value is one word.
class CFieldCodeText : public CFieldCodeBase {
public:
    bool IsFoldPoint(uint8_t c) const override;
    int32_t InitialScanState() const override;
};

// Address lists: one address per line.
class CFieldCodeAddress : public CFieldCodeBase {
public:
    bool IsFoldPoint(uint8_t c) const override;
    int32_t InitialScanState() const override;
};

// Fields with parameters: one parameter per line.
class CFieldCodeParameter : public CFieldCodeBase {
public:
    bool IsFoldPoint(uint8_t c) const override;
    int32_t InitialScanState() const override;
};
