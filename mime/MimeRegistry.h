// The process-wide codec registry and the line-folding switch.
//
// Two ordered tables, filled while the library loads: transfer-encoding name
// -> content codec, header field name -> field codec. Names compare without
// regard to ASCII case and must match whole. Every lookup creates a new codec
// that the caller owns. The tables and the switch are not locked: all MIME
// work runs on one thread at a time (the worker thread in the plug-in).
//
// Line folding concerns header values only: a body is never folded, so
// "7bit" and "8bit" always resolve to the pass-through codec.
#pragma once

#include <memory>
#include <string>

class CMimeCodeBase;
class CFieldCodeBase;

typedef CMimeCodeBase* (*PFN_CREATE_ENCODING_CODEC)();
typedef CFieldCodeBase* (*PFN_CREATE_FIELD_CODEC)();

// Removes every entry of that name, then appends the new one unless the
// factory is null. pszName must be a static string.
void RegisterEncodingCodec(const char* pszName, PFN_CREATE_ENCODING_CODEC pfnCreate);
void RegisterFieldCodec(const char* pszName, PFN_CREATE_FIELD_CODEC pfnCreate);

// An empty name means "7bit"; an unregistered one gives the pass-through codec.
std::unique_ptr<CMimeCodeBase> CreateEncodingCodec(const std::string& strName);
// An unregistered field name gives a plain CFieldCodeBase.
std::unique_ptr<CFieldCodeBase> CreateFieldCodec(const std::string& strName);

// Turns line folding on for the rest of the process: header values are
// unfolded when parsed and folded when written. For tools that read every
// mail that way; a write that needs folding asks for it with
// CLineFoldingScope.
void EnableLineFolding();
bool IsLineFoldingEnabled();

// Line folding for one write: on while the object lives, then as it was.
class CLineFoldingScope {
public:
    CLineFoldingScope();
    ~CLineFoldingScope();
    CLineFoldingScope(const CLineFoldingScope&) = delete;
    CLineFoldingScope& operator=(const CLineFoldingScope&) = delete;

private:
    bool m_bWasOn;
};
