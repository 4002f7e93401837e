// Counted wide strings (UNICODE_STRING) and the runtime calls on them.
//
// Lengths are in bytes, as on the target. Case-insensitive comparison folds
// ASCII letters only, which is all that device, link and registry names use.
#pragma once

#include <string>

#include "platform/kernel/ntdef.h"

// Points s at the terminated text (or makes it empty for nullptr).
void RtlInitUnicodeString(PUNICODE_STRING s, PCWSTR text);
BOOLEAN RtlEqualUnicodeString(PCUNICODE_STRING a, PCUNICODE_STRING b, BOOLEAN case_insensitive);
// <0, 0, >0 like a string compare.
LONG RtlCompareUnicodeString(PCUNICODE_STRING a, PCUNICODE_STRING b, BOOLEAN case_insensitive);
// Copies as much of source as fits into destination's MaximumLength.
void RtlCopyUnicodeString(PUNICODE_STRING destination, PCUNICODE_STRING source);
// STATUS_BUFFER_TOO_SMALL (and nothing appended) when the result does not fit.
NTSTATUS RtlAppendUnicodeStringToString(PUNICODE_STRING destination, PCUNICODE_STRING source);
NTSTATUS RtlAppendUnicodeToString(PUNICODE_STRING destination, PCWSTR source);
// Writes value in base 2, 8, 10 or 16 (0 means 10) into s.
NTSTATUS RtlIntegerToUnicodeString(ULONG value, ULONG base, PUNICODE_STRING s);

namespace mirel::kernel {

// Characters before the terminating NUL.
size_t WideLength(PCWSTR text);
// The string's characters as UTF-8 (names and traces).
std::string ToUtf8(PCUNICODE_STRING s);
std::u16string ToU16(PCUNICODE_STRING s);
// Case-insensitive (ASCII) equality of two wide texts.
bool EqualNoCase(const std::u16string& a, const std::u16string& b);

}  // namespace mirel::kernel
