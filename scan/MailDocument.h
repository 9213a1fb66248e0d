// The parsed mail that one check keeps from the load to the filtering pass:
// the MIME tree and its text sections. Owned by the mail's record and
// destroyed with it; read on the worker thread only.
#pragma once

#include <cstdint>
#include <list>
#include <string>

#include "mime/MimeBody.h"

// One text of the mail that the checks search: a text part a mail program
// may show (each alternative of a multipart/alternative its own), or the
// Subject of a forwarded mail (no part).
struct MailTextSection {
    std::list<CMimeBody*> m_listGroupParts;  // the part, not owned: it lives in the tree
    std::wstring m_strText;                  // the part's content in UTF-16
    std::wstring m_strMasked;                // filled by the filtering pass
    uint32_t m_bMarkup = 0;                  // 1 for text/html or text/enriched
};

struct MailDocument {
    CMimeMessage m_Message;
    std::list<MailTextSection> m_listSections;  // in message order
    bool m_bCapturedEndLine = false;            // the parsed bytes ended with the end-of-data line
    bool m_bFullyRead = true;                   // false: nested too deep, the rest checked as text
};
