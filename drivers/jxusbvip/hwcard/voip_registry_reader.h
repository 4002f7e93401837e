// Reading the adapter's settings from the registry (PASSIVE_LEVEL): one key
// opened read-only, and the three kinds of read that the settings loaders
// use.
//
//   D    ReadDword: a value of at most 4 bytes is copied into the 32-bit
//        field; the read succeeds only when its type is REG_DWORD. A missing
//        or longer value leaves the field alone.
//   R4   Read4: a value of at most 4 bytes is copied whatever its type and
//        succeeds (the 32-bit floats are stored as 4-byte binary values).
//   S n  ReadString: a REG_SZ value of at most n bytes (UTF-16) succeeds; its
//        text runs up to the first NUL or the end of the data and is narrowed
//        by keeping the low byte of each character; the narrow text is always
//        terminated. A value that does not fit is told apart from a missing
//        one, so that the caller can keep what it had.
#pragma once

#include "platform/kernel/kit_registry_key.h"
#include "platform/kernel/ntdef.h"

// Room of the work buffer for one value's data.
constexpr ULONG kVoipRegMaxData = 512;
// Registry paths below the adapter's key: root, "\", key name, at most this
// many characters.
constexpr USHORT kVoipPathChars = 256;

// Builds root, a backslash and sub (no backslash when sub is empty) into
// buffer (chars wide characters) by bounded concatenation; path describes it.
// STATUS_BUFFER_TOO_SMALL when it does not fit.
NTSTATUS VoipBuildKeyPath(PCUNICODE_STRING root, const char* sub, WCHAR* buffer, USHORT chars,
                          UNICODE_STRING* path);

enum class VoipRegResult {
    kOk,
    kMissing,    // no such value (or the key is not open)
    kTooLong,    // more data than the read takes
    kWrongType,  // copied (D) or not (S), but of another type
};

class VoipRegKey {
  public:
    VoipRegKey() = default;
    VoipRegKey(const VoipRegKey&) = delete;
    VoipRegKey& operator=(const VoipRegKey&) = delete;

    // Opens path read-only (names compare without regard to case).
    NTSTATUS Open(PCUNICODE_STRING path) { return m_Key.Initialize(path, KEY_READ); }
    bool IsOpen() const { return m_Key.IsValid(); }
    // Opens root\sub read-only, its path built in buffer (VoipBuildKeyPath)
    // and traced on the card channel ("RegPath: ..."); false, traced, when
    // the path does not fit or the key cannot be opened.
    bool OpenBelow(PCUNICODE_STRING root, const char* sub, WCHAR* buffer, USHORT chars);

    // D: *status receives the query's status for the trace line.
    VoipRegResult ReadDword(const char* name, ULONG* field, NTSTATUS* status);
    // R4.
    VoipRegResult Read4(const char* name, ULONG* field, NTSTATUS* status);
    // S maxBytes into out (outSize bytes, at least maxBytes / 2 + 1). out
    // holds the text on kOk and the empty text otherwise.
    VoipRegResult ReadString(const char* name, ULONG maxBytes, char* out, size_t outSize,
                             NTSTATUS* status);

  private:
    // Queries name with room for maxData bytes: its type, and its data with
    // their length. STATUS_BUFFER_OVERFLOW when the value holds more.
    NTSTATUS Query(const char* name, ULONG maxData, ULONG* type, ULONG* length);
    // The 4-byte reads: the data copied into *field when it fits.
    VoipRegResult ReadUpTo4(const char* name, ULONG* field, NTSTATUS* status, ULONG* type);

    KRegistryKey m_Key;
    UCHAR m_Data[kVoipRegMaxData] = {};
};
