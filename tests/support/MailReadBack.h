// A written mail file as its recipient reads it, for the tests of the
// write-backs: the dialogue's end line taken off, dot-stuffing undone, each
// leaf's content decoded by the MIME library.
#pragma once

#include <string>
#include <vector>

namespace fakehost {

// How many lines of the file are "." alone: a mail as the sessions send it
// has one, its last.
int CountEndLines(const std::string& file);
// The decoded content of each leaf, in message order, of the message that the
// file carries up to its final end line (the whole file when it has none).
std::vector<std::string> RecipientLeaves(const std::string& file);

}  // namespace fakehost
