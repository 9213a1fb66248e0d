#pragma once

#include <string>
#include <vector>

#include "mime/MimeBody.h"

// A path under the fixtures folder, in the form the running platform opens
// (Z:\... under Wine).
std::string FixturePath(const std::string& strRelative);
bool ReadFile(const std::string& strPath, std::string& strData);
std::vector<std::string> ListCorpus();
// LF -> CR LF for a file that holds no CR; anything else is returned as it is.
std::string ToCrLf(const std::string& s);
// Parse, then write back into a buffer of exactly SerializedLength bytes.
std::string SerializeTree(const CMimeBody& body);
// A textual form of a parsed tree: fields, charsets, decoded contents, parts.
std::string DescribeTree(const CMimeBody& body);
