/*
 * Picks the file of translated texts for the system's language and code page, parses it into
 * parallel lists of keys and values, and answers lookups by id or by English text. A lookup by id
 * goes from the id to the English text and from there to a translation, so the English text is the
 * link between the built-in rows and the file. The flat functions share one lazily made table,
 * whose rows must be named before the first call. One flag turns translation off, set by a failed
 * load or by the registry.
 */
#include "common/language_table.h"

#include <strings.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/jxenum.h"
#include "common/lng_file.h"
#include "common/log.h"
#include "common/registry.h"
#include "common/text_utils.h"
#include "platform/win32/create_file.h"
#include "platform/win32/file_system.h"
#include "platform/win32/locale_info.h"
#include "platform/win32/named_pipe.h"
#include "platform/win32/overlapped.h"

namespace {

// A language file larger than this is not read (English stays).
constexpr DWORD kMaxLngFileSize = 4 * 1024 * 1024;
constexpr const char* kLngFileName = "jxvoip.lng";

// A view, not a copy: the rows must stay alive until GetInstance has built the table, which copies
// them into its maps. Naming other rows later has no effect on a table already made.
std::span<const LanguageTableRow> g_rows;
CLanguageTable* g_instance = nullptr;

bool ReadWholeFile(const char* path, std::string* text) {
    HANDLE f = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (f == INVALID_HANDLE_VALUE) return false;
    const DWORD size = GetFileSize(f, nullptr);
    bool ok = size != INVALID_FILE_SIZE && size > 0 && size <= kMaxLngFileSize;
    if (ok) {
        text->assign(size, '\0');
        DWORD got = 0;
        // A short read counts as failure, so a partly filled text is not parsed.
        ok = ReadFile(f, text->data(), size, &got, nullptr) && got == size;
    }
    CloseHandle(f);
    return ok;
}

// The section name of the machine: its language's English name (cut before
// a parenthesis, "Chinese" for every Chinese) and its ANSI code page.
std::string SectionName(std::string* language, UINT* code_page) {
    // Starts empty so that a failed query leaves an empty language and a section of just the code
    // page number.
    char name[64] = "";
    GetLocaleInfoA(LOCALE_SYSTEM_DEFAULT, LOCALE_SENGLANGUAGE, name, sizeof name);
    std::string lang = name;
    const size_t paren = lang.find('(');
    if (paren != std::string::npos) {
        // "German (Austria)" becomes "German " here and "German" after the trim, which with code
        // page 1252 gives the section "German1252".
        lang.erase(paren);
        while (!lang.empty() && lang.back() == ' ') lang.pop_back();
    }
    if (lang.find("Chinese") != std::string::npos) lang = "Chinese";
    *language = lang;
    *code_page = GetACP();
    char section[96];
    std::snprintf(section, sizeof section, "%s%u", lang.c_str(), *code_page);
    return section;
}

}  // namespace

CLanguageTable::CLanguageTable(std::span<const LanguageTableRow> rows) {
    for (const LanguageTableRow& row : rows) {
        // emplace leaves an existing entry alone, which is what makes the first row win for a
        // repeated id or text.
        m_byId.emplace(row.id, row.text);
        m_byText.emplace(row.text, row.id);
    }
}

CLanguageTable::~CLanguageTable() = default;

void CLanguageTable::UseBuiltInTable(std::span<const LanguageTableRow> rows) {
    g_rows = rows;
}

CLanguageTable* CLanguageTable::GetInstance() {
    if (g_instance == nullptr) {
        g_instance = new CLanguageTable(g_rows);
        g_instance->LoadLngFile();
    }
    return g_instance;
}

// Pointers from an earlier GetInstance dangle after this.
void CLanguageTable::DeleteInstance() {
    delete g_instance;
    g_instance = nullptr;
}

void CLanguageTable::LoadLngFile() {
    std::string path = kLngFileName;
    // Opened just to learn whether the file is there; the handle is closed before the file is
    // prepared, which may delete it.
    HANDLE here = CreateFileA(kLngFileName, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              0, nullptr);
    if (here != INVALID_HANDLE_VALUE) {
        CloseHandle(here);
    } else {
        char windows[MAX_PATH];
        GetWindowsDirectoryA(windows, sizeof windows);
        path = std::string(windows) + "\\" + kLngFileName;
    }
    std::string language;
    UINT codePage = 0;
    const std::string section = SectionName(&language, &codePage);
    // Must come before PrepareLngFile, which could replace or delete the file. English with
    // another code page still goes on to look for a file.
    if (language == "English" && codePage == 1252) {
        m_bTranslationDisabled = true;
        return;
    }
    if (!PrepareLngFile(path.c_str(), section.c_str()) || !ReadLngFile(path.c_str()))
        m_bTranslationDisabled = true;
}

bool CLanguageTable::ReadLngFile(const char* path) {
    std::string text;
    if (!ReadWholeFile(path, &text)) return false;

    // The version: the piece between the first and the second "=".
    CStrList pieces;
    SplitString(text.c_str(), &pieces, "=", TRUE);
    m_dwVersion = 0;
    if (pieces.GetCount() > 1) {
        const double v = std::strtod(pieces.GetAt(1), nullptr) * 100.0;
        // Casting a double outside DWORD's range is undefined, hence the clamp; NaN, infinity,
        // zero and negatives give 0. For "Version=1.25" the result is 125, while
        // "English1252=German1252" has no leading number and gives 0.
        m_dwVersion = std::isfinite(v) && v > 0
                          ? (v < 4294967295.0 ? static_cast<DWORD>(v) : 0xFFFFFFFFu)
                          : 0;
    }

    // Tokens between runs of CR, LF and "=": keys and values in turn.
    m_keys.RemoveAll();
    m_values.RemoveAll();
    size_t pos = 0;
    bool isKey = true;
    std::string key;
    // Runs of separators collapse, so an empty value is not seen as one: in "A=", "B=C" the pairs
    // become A with B, and C is the next key. The header line is stored as an ordinary pair. An
    // odd number of tokens leaves the last key without a value.
    for (;;) {
        pos = text.find_first_not_of("\r\n=", pos);
        if (pos == std::string::npos) break;
        size_t end = text.find_first_of("\r\n=", pos);
        if (end == std::string::npos) end = text.size();
        std::string token = text.substr(pos, end - pos);
        pos = end;
        if (isKey) {
            key = token;
            m_keys.Add(key.c_str());
        } else {
            // Storing the key as its own value keeps both lists in step by index.
            m_values.Add(token[0] == ';' ? key.c_str() : token.c_str());
        }
        isKey = !isKey;
    }
    return true;
}

BOOL CLanguageTable::GetString(uint32_t id, char* buffer, size_t size) const {
    if (buffer == nullptr) return FALSE;
    auto it = m_byId.find(id);
    if (it == m_byId.end()) return FALSE;
    const char* text = it->second.c_str();
    if (!m_bTranslationDisabled) {
        // The first matching key wins, even if a later one repeats it.
        for (DWORD i = 0; i < m_keys.GetCount(); ++i) {
            if (strcasecmp(m_keys.GetAt(i), text) == 0) {
                if (const char* value = m_values.GetAt(i)) text = value;
                break;
            }
        }
    }
    const size_t length = std::strlen(text);
    // A text that does not fit is dropped, not cut: "Zu" needs 3 bytes, so a size of 2 leaves the
    // buffer as it was. The result below can still be TRUE then, so it does not prove that
    // anything was copied.
    if (length < size) std::memcpy(buffer, text, length + 1);
    return std::strcmp(text, it->second.c_str()) != 0 ? TRUE : FALSE;
}

uint32_t CLanguageTable::GetIdByText(const char* text) const {
    if (text == nullptr) return kLngTextNotFound;
    // Case matters here, unlike in GetString's search of the file's keys.
    auto it = m_byText.find(text);
    return it != m_byText.end() ? it->second : kLngTextNotFound;
}

BOOL CLanguageTable::IsTranslationEnabled(const char* software_key) {
    if (software_key != nullptr) {
        CRegistry reg(HKEY_LOCAL_MACHINE, software_key);
        // The current flag is the default, so a missing value keeps it. The outcome is stored and
        // affects later GetString calls.
        m_bTranslationDisabled =
            reg.ReadDwordDefault("DisableTranslation", m_bTranslationDisabled ? 1 : 0,
                                 "HostBasedModemData\\AdditionalService\\General") != 0;
    }
    return m_bTranslationDisabled ? FALSE : TRUE;
}

std::string CLanguageTable::GetAdapterSwKey() {
    std::string last;
    JxEnumClient* client = JxEnumOpen();
    if (client == nullptr) return last;
    const uint32_t count = JxEnumGetAdapterCount(client);
    for (uint32_t i = 0; i < count; ++i) {
        char key[MAX_PATH] = "";
        if (JxEnumGetAdapterSwKey(client, i, key, sizeof key)) {
            LogMessage("Adaptor SW registry key: %s", key);
            last = key;
        }
    }
    JxEnumClose(client);
    return last;
}

// GetString's result tells whether a translation was used, not whether a text was found, so
// success is judged by the local buffer being non-empty. A text of 512 or more characters is not
// copied there and gives FALSE with an empty destination.
BOOL LngGetString(uint32_t id, char* destination) {
    if (destination == nullptr) return FALSE;
    destination[0] = '\0';
    char text[512] = "";
    CLanguageTable::GetInstance()->GetString(id, text, sizeof text);
    if (text[0] == '\0') return FALSE;
    std::memcpy(destination, text, std::strlen(text) + 1);
    return TRUE;
}

uint32_t LngGetIdByText(const char* text) {
    return CLanguageTable::GetInstance()->GetIdByText(text);
}

// With a key this also changes the shared table's flag, not just reports it.
BOOL LngIsTranslationEnabled(const char* software_key) {
    return CLanguageTable::GetInstance()->IsTranslationEnabled(software_key);
}

DWORD LngGetVersion() {
    return CLanguageTable::GetInstance()->GetVersion();
}
