// Paths of the build machine as a test program under Wine opens them.
#pragma once

#include <string>

namespace fakehost {

// "/a/b" -> "Z:\a\b"; a path that already has a drive letter is kept.
std::wstring HostPath(const char* path);
// A fresh empty folder under the system temporary folder.
std::wstring MakeScratchFolder(const wchar_t* name);
// Reads a whole file; empty when it does not exist.
std::string ReadFileBytes(const std::wstring& path);
bool WriteFileBytes(const std::wstring& path, const std::string& bytes);
bool FileExists(const std::wstring& path);

}  // namespace fakehost
