// The displayed view of a text: what a mail program shows of it, unit by
// unit, with the place in the text each unit comes from. Keyword rules search
// the view, so a sender cannot split a word with markup, character references
// or invisible characters that the reader never sees; masks found in the
// view are written back onto the characters that display them.
#pragma once

#include <cstdint>
#include <vector>

#include "filter/FilterText.h"

namespace qlfilter {

// The text units [begin, end) that display one unit of the view. The units
// of one character reference share its range; a line or block break stands
// for its whole tag.
struct ViewSource {
    uint32_t begin, end;
};

struct DisplayedView {
    QlWString text;                  // the units shown, never a NUL
    std::vector<ViewSource> source;  // one per unit of `text`, in order
    // A tag's quoted attribute value ran to the end of the text, so that tag
    // was ended at its first ">" and the tags after it at theirs: the text
    // shown after it is more than a strict reader shows.
    bool lenient = false;
};

// The unit a tag that breaks a line or a block (br, p, div, td, li, ...)
// becomes, so the words on either side stay apart.
const QlWChar kViewBreak = QLW('\n');

// Whether the unit displays nothing anywhere: zero-width space, non-joiner
// and joiner, word joiner, byte order mark / zero-width no-break space and
// soft hyphen.
inline bool IsInvisibleUnit(uint32_t c) {
    return c == 0xAD || (c >= 0x200B && c <= 0x200D) || c == 0x2060 || c == 0xFEFF;
}

// Builds the view of text[begin, end) into `view` (its memory is reused).
// html: tags and comments vanish (a tag that breaks a line or a block
// becomes one kViewBreak), script and style contents are left out, and
// character references are decoded (decimal, hex, and the named ones of
// HTML; an unknown or malformed one stays as text). For every text the
// invisible units are dropped. A construct that never ends (a "<" without a
// ">", a script without its end tag) is shown as text; a comment without its
// end runs to the next ">", as a bogus comment does, or is text without one.
// Returns false when the view is text[begin, end) unit for unit; then, for a
// text that is not html, `view` is left empty.
bool BuildDisplayedView(const QlWChar* text, size_t begin, size_t end, bool html, DisplayedView* view);

// Writes into `out` the text of length n with the units of the view that
// `masked` changed (a copy of view.text with some units replaced, possibly
// cut short) written onto the source: a text unit takes the masked unit, a
// character reference becomes one mask unit per unit it displays, a break's
// tag and every unit that displays nothing stay as they are. When `masked` is
// shorter than the view, `out` ends where the last unit kept ends in the
// text; otherwise it runs to the end of the text.
void MaskThroughView(const QlWChar* text, size_t n, const DisplayedView& view, const QlWString& masked,
                     QlWString* out);

}  // namespace qlfilter
