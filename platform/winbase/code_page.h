// Text conversions of the registry: the Western code page 1252 of the narrow
// ('A') calls, and UTF-16LE, the form in which strings are stored.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace mirel::win32 {

// One code-page-1252 byte as a UTF-16 code unit. The five bytes that the code
// page leaves undefined (0x81, 0x8D, 0x8F, 0x90, 0x9D) map to the control
// characters of the same number, as Windows maps them.
char16_t Cp1252ToUnicode(uint8_t byte);

// One UTF-16 code unit as a code-page-1252 byte; '?' when the code page has
// no such character.
uint8_t UnicodeToCp1252(char16_t unit);

std::u16string Cp1252ToUtf16(std::string_view text);
std::string Utf16ToCp1252(std::u16string_view text);

// UTF-16 code units as little-endian bytes, and back. An odd trailing byte
// is not a code unit and is dropped.
std::vector<uint8_t> Utf16ToLeBytes(std::u16string_view text);
std::u16string LeBytesToUtf16(const uint8_t* bytes, size_t count);

// Code-page-1252 bytes straight to UTF-16LE bytes (two per byte) and back
// (one per code unit, an odd trailing byte dropped).
std::vector<uint8_t> Cp1252BytesToUtf16Le(const uint8_t* bytes, size_t count);
std::vector<uint8_t> Utf16LeBytesToCp1252(const uint8_t* bytes, size_t count);

// Appends one code point (at most 0x10FFFF) to out as UTF-8, in one to four
// bytes.
void AppendUtf8(uint32_t cp, std::string* out);

// UTF-8 to UTF-16 (out is replaced). With bad_offset: false at the first
// sequence that is not well formed (cut, overlong, a surrogate, above
// 0x10FFFF), its offset there. Without: each such byte becomes U+FFFD and the
// result is true.
bool Utf8ToUtf16(std::string_view in, std::u16string* out, size_t* bad_offset);
// UTF-16 to UTF-8 (appended to out). strict: false at a lone surrogate;
// else it becomes U+FFFD.
bool Utf16ToUtf8(std::u16string_view in, std::string* out, bool strict);

}  // namespace mirel::win32
