// The parsed mail that one check keeps from the load to the filtering pass:
// the MIME tree and its text sections. Owned by the mail's record and
// destroyed with it; read on the worker thread only.
#pragma once

#include <cstdint>
#include <list>
#include <string>

#include "mime/MimeBody.h"

// One text group of the mail: the leaves of one multipart/alternative, or a
// single leaf. Only the first part is loaded and filtered.
struct MailTextSection {
    std::list<CMimeBody*> m_listGroupParts;  // not owned: they live in the tree
    std::wstring m_strText;                  // the first part's content in UTF-16
    std::wstring m_strMasked;                // filled by the filtering pass
    uint32_t m_bMarkup = 0;                  // 1 for text/html or text/enriched
};

struct MailDocument {
    CMimeMessage m_Message;
    std::list<MailTextSection> m_listSections;  // one per text group, in message order
    bool m_bCapturedEndLine = false;            // the parsed bytes ended with the end-of-data line
};
