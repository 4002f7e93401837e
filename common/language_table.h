// The programs' user-interface texts by number, in the machine's language.
//
// Each program compiles its own table of English texts (language_tables.h)
// and names it with CLanguageTable::UseBuiltInTable before the first
// GetInstance. The translations come from one language file, jxvoip.lng
// (plain text in the machine's code page): lines "English text=translation"
// separated by CR and LF, the first one "English1252=<section>", where the
// section is the system language's English name and the ANSI code page
// ("German1252", "Chinese936"; platform/win32/locale_info.h says where they
// are set). A translation starting with ";" keeps the English text.
// PrepareLngFile (lng_file.h) unpacks the file from the installed cabinet.
// Any failure leaves the texts in English.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <string>

#include "common/str_list.h"
#include "platform/winbase/windows_types.h"

struct LanguageTableRow {
    uint32_t id;
    const char* text;  // the English default
};

// GetIdByText's answer for a text that is not in the table.
constexpr uint32_t kLngTextNotFound = 156;

class CLanguageTable {
  public:
    // A table of rows (for a repeated id or text the first row counts); the
    // language file is not loaded until LoadLngFile.
    explicit CLanguageTable(std::span<const LanguageTableRow> rows);
    virtual ~CLanguageTable();
    CLanguageTable(const CLanguageTable&) = delete;
    CLanguageTable& operator=(const CLanguageTable&) = delete;

    // The rows GetInstance builds its table from (none until named).
    static void UseBuiltInTable(std::span<const LanguageTableRow> rows);
    // The program's table, made at the first call, which loads the language
    // file. Used on the user-interface thread only.
    static CLanguageTable* GetInstance();
    // Deletes the program's table (a later GetInstance makes a new one).
    static void DeleteInstance();

    // Finds, prepares and reads jxvoip.lng (in the current folder when it
    // opens there, else in the Windows folder); English on any failure and
    // on an English system with code page 1252.
    void LoadLngFile();
    // Reads the language file at path as it is (no cabinet, no language
    // check); false when it cannot be read or is empty.
    bool ReadLngFile(const char* path);

    // 0 for a null buffer or an id not in the table (buffer untouched).
    // Else the English text, or its translation unless translation is
    // disabled, copied when shorter than size; 1 when the text used is a
    // translation different from the English one.
    BOOL GetString(uint32_t id, char* buffer, size_t size) const;
    // The id of an English text (exact); kLngTextNotFound when absent.
    uint32_t GetIdByText(const char* text) const;
    // With a key: reads DisableTranslation (DWORD) under
    // HKLM\<key>\HostBasedModemData\AdditionalService\General into the
    // disabled flag (a missing value changes nothing). TRUE when enabled.
    BOOL IsTranslationEnabled(const char* software_key);
    // 100 times the number between the file's first and second "=".
    DWORD GetVersion() const { return m_dwVersion; }
    // The adapter software key, asked of every adapter of the hardware
    // enumerator in turn (the last answer kept, each logged); "" without.
    static std::string GetAdapterSwKey();

  private:
    std::map<uint32_t, std::string> m_byId;
    std::map<std::string, uint32_t> m_byText;
    CStrList m_keys;
    CStrList m_values;
    DWORD m_dwVersion = 0;
    bool m_bTranslationDisabled = false;
};

// The flat form. LngGetString: destination (512 bytes) becomes "" and then
// the text when GetString gives a non-empty one (at most 511 characters);
// 1 then, else 0.
BOOL LngGetString(uint32_t id, char* destination);
uint32_t LngGetIdByText(const char* text);
BOOL LngIsTranslationEnabled(const char* software_key);
DWORD LngGetVersion();
