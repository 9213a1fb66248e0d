#include "mime/MimeRegistry.h"

#include <cstring>
#include <initializer_list>
#include <vector>

#include "mime/FieldCode.h"
#include "mime/MimeChar.h"
#include "mime/MimeCode.h"

namespace {

template <typename PFN>
struct CEntry {
    const char* pszName;
    PFN pfnCreate;
};

template <typename PFN>
void Register(std::vector<CEntry<PFN>>& table, const char* pszName, PFN pfnCreate)
{
    const size_t nName = std::strlen(pszName);
    for (auto it = table.begin(); it != table.end();) {
        if (MimeEqualNoCase(it->pszName, std::strlen(it->pszName), pszName, nName))
            it = table.erase(it);
        else
            ++it;
    }
    if (pfnCreate)
        table.push_back({pszName, pfnCreate});
}

template <typename PFN>
PFN Find(const std::vector<CEntry<PFN>>& table, const char* pName, size_t nName)
{
    for (const auto& e : table) {
        if (MimeEqualNoCase(e.pszName, std::strlen(e.pszName), pName, nName))
            return e.pfnCreate;
    }
    return nullptr;
}

CMimeCodeBase* NewQP() { return new CMimeCodeQP; }
CMimeCodeBase* NewBase64() { return new CMimeCodeBase64(true); }
CMimeCodeBase* NewUu() { return new CMimeCodeUu; }
CFieldCodeBase* NewText() { return new CFieldCodeText; }
CFieldCodeBase* NewAddress() { return new CFieldCodeAddress; }
CFieldCodeBase* NewParameter() { return new CFieldCodeParameter; }

// Function-local tables, so that registrations from other translation units'
// static initialisers never find them unconstructed.
std::vector<CEntry<PFN_CREATE_ENCODING_CODEC>>& EncodingTable()
{
    static std::vector<CEntry<PFN_CREATE_ENCODING_CODEC>> s_table;
    return s_table;
}

std::vector<CEntry<PFN_CREATE_FIELD_CODEC>>& FieldTable()
{
    static std::vector<CEntry<PFN_CREATE_FIELD_CODEC>> s_table;
    return s_table;
}

bool g_bLineFolding = false;

struct CRegisterDefaults {
    CRegisterDefaults()
    {
        EncodingTable();
        FieldTable();
        RegisterEncodingCodec("quoted-printable", NewQP);
        RegisterEncodingCodec("base64", NewBase64);
        for (const char* p : {"x-uuencode", "x-uue", "uuencode"})
            RegisterEncodingCodec(p, NewUu);
        static const char* const s_text[] = {"Subject", "Comments", "Content-Description"};
        static const char* const s_address[] = {"From", "To", "Resent-To", "Cc", "Resent-Cc", "Bcc",
                                                "Resent-Bcc", "Reply-To", "Resent-Reply-To"};
        static const char* const s_parameter[] = {"Content-Type", "Content-Disposition"};
        for (const char* p : s_text)
            RegisterFieldCodec(p, NewText);
        for (const char* p : s_address)
            RegisterFieldCodec(p, NewAddress);
        for (const char* p : s_parameter)
            RegisterFieldCodec(p, NewParameter);
    }
};

// Lives in this file so that linking any lookup also links the registrations.
const CRegisterDefaults g_registerDefaults;

}  // namespace

void RegisterEncodingCodec(const char* pszName, PFN_CREATE_ENCODING_CODEC pfnCreate)
{
    Register(EncodingTable(), pszName, pfnCreate);
}

void RegisterFieldCodec(const char* pszName, PFN_CREATE_FIELD_CODEC pfnCreate)
{
    Register(FieldTable(), pszName, pfnCreate);
}

std::unique_ptr<CMimeCodeBase> CreateEncodingCodec(const std::string& strName)
{
    const char* pName = strName.empty() ? "7bit" : strName.data();
    const size_t nName = strName.empty() ? 4 : strName.size();
    if (PFN_CREATE_ENCODING_CODEC pfn = Find(EncodingTable(), pName, nName))
        return std::unique_ptr<CMimeCodeBase>(pfn());
    return std::unique_ptr<CMimeCodeBase>(new CMimeCodeBase);
}

std::unique_ptr<CFieldCodeBase> CreateFieldCodec(const std::string& strName)
{
    if (PFN_CREATE_FIELD_CODEC pfn = Find(FieldTable(), strName.data(), strName.size()))
        return std::unique_ptr<CFieldCodeBase>(pfn());
    return std::unique_ptr<CFieldCodeBase>(new CFieldCodeBase);
}

void EnableLineFolding() { g_bLineFolding = true; }

bool IsLineFoldingEnabled() { return g_bLineFolding; }

CLineFoldingScope::CLineFoldingScope() : m_bWasOn(g_bLineFolding) { g_bLineFolding = true; }

CLineFoldingScope::~CLineFoldingScope() { g_bLineFolding = m_bWasOn; }
