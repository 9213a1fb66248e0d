// The pieces of the per-mail load that the filtering pass shares: the markup
// test and the reading of a header field as UTF-16 text.
#pragma once

#include <cstdint>
#include <list>
#include <string>

#include "scan/MailDocument.h"
#include "scan/TextConv.h"

// 1 when the part's Content-Type names text/html or text/enriched.
uint32_t IsMarkupText(const CMimeBody* part);

// True for bytes that form well-formed UTF-8 (ASCII included).
bool IsValidUtf8(const char* data, size_t size);

// A header field's decoded value as UTF-16, each run in its own charset: an
// encoded word in the charset it names, the text between encoded words (and
// a field without any) as UTF-8 when its bytes are valid UTF-8, otherwise in
// the field's charset (the system ANSI code page when it has none). Folding
// line breaks are removed. Null when a run cannot be converted.
const wchar_t* FieldToWide(CConvBufferList& list, const CMimeHeaderField& field);
