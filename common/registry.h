// CRegistry: the programs' accessor of the registry. An object is fixed to a
// root key and a base path; every operation names a subkey below the base,
// opens that key for the one operation and closes it again. Reads fall back
// to the caller's default or to an empty result; writes create missing keys.
//
// Text reads always leave terminated text within the caller's buffer: a
// string value that fills the buffer exactly without a terminator does not
// fit and reads as missing (values are often stored without their
// terminator).
#pragma once

#include <string>

#include "platform/win32/registry.h"
#include "platform/winbase/windows_types.h"

class CRegistry {
  public:
    // Longest key path (base, "\", subkey) with its terminator.
    static constexpr DWORD kMaxKeyPath = 256;
    // Scratch area that EnumValue reads a value's data into.
    static constexpr DWORD kEnumDataSize = 256;

    CRegistry() = default;
    CRegistry(HKEY root, LPCSTR basePath);
    virtual ~CRegistry();
    CRegistry(const CRegistry&) = delete;
    CRegistry& operator=(const CRegistry&) = delete;

    void SetRoot(HKEY root) { m_hRoot = root; }
    HKEY GetRoot() const { return m_hRoot; }
    // Replaces the base path with a copy (nullptr: none); FALSE when memory
    // runs out.
    BOOL SetBasePath(LPCSTR path);
    // Copies the base path ("" when none); FALSE when it does not fit with
    // its terminator.
    BOOL GetBasePath(LPSTR buffer, DWORD size) const;

    // As ReadDwordDefault with default 0.
    virtual DWORD ReadDword(LPCSTR valueName, LPCSTR subKey = nullptr);
    // The value's 4 bytes (a shorter value is zero-extended), or the default
    // when the key cannot be opened or the value does not fit 4 bytes. The
    // type is not checked; a value stored as text is said
    // (RegistrySayProblemsAs).
    virtual DWORD ReadDwordDefault(LPCSTR valueName, DWORD defaultValue, LPCSTR subKey = nullptr);
    // The buffer is zeroed first; returns the bytes read as the registry
    // reports them (the terminator counted when it was stored), 0 on failure
    // with the buffer zeroed.
    virtual DWORD ReadString(LPCSTR valueName, LPSTR buffer, DWORD size, LPCSTR subKey = nullptr);
    // As ReadString, for data of any kind (floats, SoftPhoneType); a value of
    // exactly the buffer's size fits.
    virtual DWORD ReadBinary(LPCSTR valueName, LPBYTE buffer, DWORD size, LPCSTR subKey = nullptr);
    // TRUE when a value exists at index; its name is copied. A value with
    // more than kEnumDataSize bytes of data makes the call fail.
    virtual BOOL EnumValue(LPSTR name, DWORD nameSize, DWORD index, LPCSTR subKey = nullptr);
    // TRUE when a subkey exists at index; its name is copied.
    virtual BOOL EnumSubKey(LPSTR name, DWORD nameSize, DWORD index, LPCSTR subKey = nullptr);
    virtual BOOL WriteDword(LPCSTR valueName, DWORD value, LPCSTR subKey = nullptr);
    // REG_SZ of exactly the byte count given (the settings accessor passes
    // the length without the terminator).
    virtual BOOL WriteString(LPCSTR valueName, LPCSTR data, DWORD bytes, LPCSTR subKey = nullptr);
    virtual BOOL WriteBinary(LPCSTR valueName, const BYTE* data, DWORD bytes,
                             LPCSTR subKey = nullptr);
    virtual BOOL WriteMultiString(LPCSTR valueName, LPCSTR data, DWORD bytes,
                                  LPCSTR subKey = nullptr);
    // TRUE when the key keyName under base + parentSubKey was deleted.
    virtual BOOL DeleteKey(LPCSTR keyName, LPCSTR parentSubKey = nullptr);
    virtual BOOL DeleteValue(LPCSTR valueName, LPCSTR subKey = nullptr);
    // Creates the key; always 0.
    virtual DWORD CreateKey(LPCSTR subKey);
    // Type and size of a value, no data read.
    virtual BOOL QueryValueInfo(LPCSTR valueName, LPDWORD type, LPDWORD size,
                                LPCSTR subKey = nullptr);

  protected:
    // Base path, "\" when both parts are there, subkey; FALSE when it does
    // not fit kMaxKeyPath bytes with its terminator.
    BOOL BuildKeyPath(LPCSTR subKey, char (&path)[kMaxKeyPath]) const;

  private:
    BOOL OpenKey(LPCSTR subKey, REGSAM access, HKEY* key) const;
    BOOL CreateWriteKey(LPCSTR subKey, HKEY* key) const;
    BOOL WriteValue(LPCSTR valueName, DWORD type, const BYTE* data, DWORD bytes, LPCSTR subKey);
    DWORD ReadData(LPCSTR valueName, LPBYTE buffer, DWORD size, LPCSTR subKey);
    // Says that a number was read from a value of a text type.
    void SayTextNumber(LPCSTR valueName, DWORD type, LPCSTR subKey) const;

    char* m_pBasePath = nullptr;
    HKEY m_hRoot = nullptr;
};

// The words a person reads for a value's type: "text (REG_SZ)", "a number
// (REG_DWORD)", "bytes (REG_BINARY)", ...
std::string RegistryTypeWords(DWORD type);

// A program that says on its standard error what is wrong with its settings
// names itself here ("MirelMonitor"); libraries never do. From then on a
// number read (ReadDword, ReadDwordDefault) from a value stored as text says
// so: "MirelMonitor: the registry's DebugType (HKEY_LOCAL_MACHINE\...) is
// text (REG_SZ), not a number (REG_DWORD): ...".
void RegistrySayProblemsAs(const char* program);
// Says "<program>: line" on standard error, once per line and process, when
// a program named itself above; else nothing.
void RegistrySayProblem(const std::string& line);

// The same for callers without classes: one call per operation above.
using HREGISTRY = CRegistry*;
HREGISTRY RegistryCreate();
HREGISTRY RegistryCreateEx(HKEY root, LPCSTR basePath);
void RegistryFree(HREGISTRY registry);
void RegistrySetRoot(HREGISTRY registry, HKEY root);
HKEY RegistryGetRoot(HREGISTRY registry);
BOOL RegistrySetBasePath(HREGISTRY registry, LPCSTR path);
BOOL RegistryGetBasePath(HREGISTRY registry, LPSTR buffer, DWORD size);
DWORD RegistryReadDword(HREGISTRY registry, LPCSTR valueName, LPCSTR subKey);
DWORD RegistryReadDwordDefault(HREGISTRY registry, LPCSTR valueName, DWORD defaultValue,
                               LPCSTR subKey);
DWORD RegistryReadString(HREGISTRY registry, LPCSTR valueName, LPSTR buffer, DWORD size,
                         LPCSTR subKey);
DWORD RegistryReadBinary(HREGISTRY registry, LPCSTR valueName, LPBYTE buffer, DWORD size,
                         LPCSTR subKey);
BOOL RegistryEnumValue(HREGISTRY registry, LPSTR name, DWORD nameSize, DWORD index, LPCSTR subKey);
BOOL RegistryEnumSubKey(HREGISTRY registry, LPSTR name, DWORD nameSize, DWORD index, LPCSTR subKey);
BOOL RegistryWriteDword(HREGISTRY registry, LPCSTR valueName, DWORD value, LPCSTR subKey);
BOOL RegistryWriteString(HREGISTRY registry, LPCSTR valueName, LPCSTR data, DWORD bytes,
                         LPCSTR subKey);
BOOL RegistryWriteBinary(HREGISTRY registry, LPCSTR valueName, const BYTE* data, DWORD bytes,
                         LPCSTR subKey);
BOOL RegistryWriteMultiString(HREGISTRY registry, LPCSTR valueName, LPCSTR data, DWORD bytes,
                              LPCSTR subKey);
BOOL RegistryDeleteKey(HREGISTRY registry, LPCSTR keyName, LPCSTR parentSubKey);
BOOL RegistryDeleteValue(HREGISTRY registry, LPCSTR valueName, LPCSTR subKey);
DWORD RegistryCreateKey(HREGISTRY registry, LPCSTR subKey);
BOOL RegistryQueryValueInfo(HREGISTRY registry, LPCSTR valueName, LPDWORD type, LPDWORD size,
                            LPCSTR subKey);
