/*
 * Answers questions about the code page and language from two registry strings, read afresh on
 * each call. GetACP and GetSystemDefaultLCID parse the text ReadNls fetches and use a fixed
 * default when it is missing or malformed; GetLocaleInfoA turns a locale id into a name through a
 * table.
 */
#include "platform/win32/locale_info.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/win32/registry.h"

namespace {

constexpr const char* kNlsKey = "SYSTEM\\CurrentControlSet\\Control\\Nls\\";

// A REG_SZ of HKLM\<kNlsKey><sub>, or "" when missing.
void ReadNls(const char* sub, const char* value, char* buffer, DWORD size) {
    buffer[0] = '\0';
    HKEY key = nullptr;
    const std::string path = std::string(kNlsKey) + sub;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return;
    DWORD type = 0;
    // Holds one byte back, so a value stored without its NUL can still be terminated below.
    DWORD length = size - 1;
    if (RegQueryValueExA(key, value, nullptr, &type, reinterpret_cast<LPBYTE>(buffer), &length) !=
            ERROR_SUCCESS ||
        type != REG_SZ) {
        // A failed read or a value of another type ends as "", which callers treat as missing.
        length = 0;
    }
    buffer[length < size ? length : size - 1] = '\0';
    RegCloseKey(key);
}

struct Language {
    DWORD primary;
    const char* name;
};

constexpr Language kLanguages[] = {
    {0x01, "Arabic"},    {0x04, "Chinese"},    {0x05, "Czech"},      {0x06, "Danish"},
    {0x07, "German"},    {0x08, "Greek"},      {0x09, "English"},    {0x0A, "Spanish"},
    {0x0B, "Finnish"},   {0x0C, "French"},     {0x0D, "Hebrew"},     {0x0E, "Hungarian"},
    {0x10, "Italian"},   {0x11, "Japanese"},   {0x12, "Korean"},     {0x13, "Dutch"},
    {0x14, "Norwegian"}, {0x15, "Polish"},     {0x16, "Portuguese"}, {0x19, "Russian"},
    {0x1B, "Slovak"},    {0x1D, "Swedish"},    {0x1E, "Thai"},       {0x1F, "Turkish"},
    {0x22, "Ukrainian"}, {0x2A, "Vietnamese"},
};

}  // namespace

UINT GetACP() {
    char text[16];
    ReadNls("CodePage", "ACP", text, sizeof text);
    char* end = nullptr;
    const unsigned long page = std::strtoul(text, &end, 10);
    // The whole text must be a number from 1 to 65535: "936" gives 936, while "936x", "0" and ""
    // give 1252.
    return text[0] != '\0' && *end == '\0' && page > 0 && page <= 65535 ? page : 1252;
}

LCID GetSystemDefaultLCID() {
    char text[16];
    ReadNls("Language", "Default", text, sizeof text);
    char* end = nullptr;
    const unsigned long lcid = std::strtoul(text, &end, 16);
    return text[0] != '\0' && *end == '\0' && lcid > 0 && lcid <= 0xFFFF ? lcid : 0x0409;
}

int GetLocaleInfoA(LCID locale, LCTYPE type, LPSTR buffer, int size) {
    if (type != LOCALE_SENGLANGUAGE || size < 0) return 0;
    // Both default ids have zero in their low ten bits and would match no table entry, so they are
    // replaced first.
    if (locale == LOCALE_SYSTEM_DEFAULT || locale == LOCALE_USER_DEFAULT)
        locale = GetSystemDefaultLCID();
    const char* name = nullptr;
    for (const Language& l : kLanguages) {
        // The low ten bits hold the primary language: 0x0C07 gives 0x07, German.
        if (l.primary == (locale & 0x3FF)) name = l.name;
    }
    if (name == nullptr) return 0;
    const int needed = static_cast<int>(std::strlen(name)) + 1;
    // Answered before the buffer check, so a size query may pass a null buffer.
    if (size == 0) return needed;
    if (buffer == nullptr || size < needed) return 0;
    std::memcpy(buffer, name, needed);
    return needed;
}
