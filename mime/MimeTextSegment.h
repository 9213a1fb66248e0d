// A run of a decoded header value in one charset.
#pragma once

#include <string>

// An encoded word's text (adjacent words of the same charset joined, so that
// a character split across two words is whole), or the bytes between encoded
// words (empty charset).
struct MimeTextSegment {
    std::string strCharset;
    std::string strText;
};
