/*
 * Works on counted UTF-16 strings whose Length and MaximumLength are byte counts and whose Buffer
 * need not end in a NUL. Calls that write stay within the MaximumLength the caller set up; copy
 * and append add a NUL only when there is room, while number formatting insists on it. Comparison
 * goes unit by unit, and the helpers at the end turn counted strings into std strings.
 */
#include "platform/kernel/unicode_string.h"

#include <algorithm>
#include <cstring>

#include "platform/winbase/code_page.h"

namespace {

WCHAR Fold(WCHAR c) {
    return (c >= u'a' && c <= u'z') ? static_cast<WCHAR>(c - u'a' + u'A') : c;
}

// The division drops an odd trailing byte, and a null string counts as empty, so the comparisons
// need no null test of their own.
size_t Chars(PCUNICODE_STRING s) {
    return s ? s->Length / sizeof(WCHAR) : 0;
}

}  // namespace

void RtlInitUnicodeString(PUNICODE_STRING s, PCWSTR text) {
    if (text == nullptr) {
        s->Length = s->MaximumLength = 0;
        s->Buffer = nullptr;
        return;
    }
    // The cap keeps the byte counts within 16 bits: 0x7FFE units are 0xFFFC bytes, and the NUL
    // brings MaximumLength to 0xFFFE. Longer text is cut without an error.
    size_t n = std::min<size_t>(mirel::kernel::WideLength(text), 0x7FFE);
    s->Length = static_cast<USHORT>(n * sizeof(WCHAR));
    s->MaximumLength = static_cast<USHORT>(s->Length + sizeof(WCHAR));
    // Nothing is copied, so text must outlive s.
    s->Buffer = const_cast<PWCH>(text);
}

LONG RtlCompareUnicodeString(PCUNICODE_STRING a, PCUNICODE_STRING b, BOOLEAN case_insensitive) {
    size_t na = Chars(a), nb = Chars(b);
    size_t n = std::min(na, nb);
    for (size_t i = 0; i < n; ++i) {
        WCHAR ca = a->Buffer[i], cb = b->Buffer[i];
        if (case_insensitive) {
            ca = Fold(ca);
            cb = Fold(cb);
        }
        if (ca != cb) return static_cast<LONG>(ca) - static_cast<LONG>(cb);
    }
    // When the common part matches, the shorter string sorts first: "ab" against "abc" gives 2 - 3
    // = -1.
    return static_cast<LONG>(na) - static_cast<LONG>(nb);
}

BOOLEAN RtlEqualUnicodeString(PCUNICODE_STRING a, PCUNICODE_STRING b, BOOLEAN case_insensitive) {
    if (Chars(a) != Chars(b)) return FALSE;
    return RtlCompareUnicodeString(a, b, case_insensitive) == 0 ? TRUE : FALSE;
}

void RtlCopyUnicodeString(PUNICODE_STRING destination, PCUNICODE_STRING source) {
    if (source == nullptr || source->Buffer == nullptr) {
        destination->Length = 0;
        return;
    }
    USHORT n = std::min(source->Length, destination->MaximumLength);
    // Avoids copying half a unit: a MaximumLength of 7 allows 6 bytes, three units.
    n &= static_cast<USHORT>(~1u);
    std::memmove(destination->Buffer, source->Buffer, n);
    destination->Length = n;
    if (n + sizeof(WCHAR) <= destination->MaximumLength) destination->Buffer[n / sizeof(WCHAR)] = 0;
}

NTSTATUS RtlAppendUnicodeStringToString(PUNICODE_STRING destination, PCUNICODE_STRING source) {
    if (source == nullptr || source->Length == 0) return STATUS_SUCCESS;
    size_t total = static_cast<size_t>(destination->Length) + source->Length;
    // The NUL is not counted, so an exact fit succeeds and leaves the text unterminated.
    if (total > destination->MaximumLength) return STATUS_BUFFER_TOO_SMALL;
    std::memmove(reinterpret_cast<char*>(destination->Buffer) + destination->Length, source->Buffer,
                 source->Length);
    destination->Length = static_cast<USHORT>(total);
    if (total + sizeof(WCHAR) <= destination->MaximumLength)
        destination->Buffer[total / sizeof(WCHAR)] = 0;
    return STATUS_SUCCESS;
}

NTSTATUS RtlAppendUnicodeToString(PUNICODE_STRING destination, PCWSTR source) {
    UNICODE_STRING s;
    RtlInitUnicodeString(&s, source);
    return RtlAppendUnicodeStringToString(destination, &s);
}

NTSTATUS RtlIntegerToUnicodeString(ULONG value, ULONG base, PUNICODE_STRING s) {
    if (base == 0) base = 10;
    if (base != 2 && base != 8 && base != 10 && base != 16) return STATUS_INVALID_PARAMETER;
    // Base 2 is the longest case, with 32 digits for a 32-bit value.
    WCHAR digits[33];
    size_t n = 0;
    do {
        ULONG d = value % base;
        digits[n++] = static_cast<WCHAR>(d < 10 ? u'0' + d : u'A' + d - 10);
        value /= base;
    } while (value != 0);
    if ((n + 1) * sizeof(WCHAR) > s->MaximumLength) return STATUS_BUFFER_OVERFLOW;
    // Digits were produced lowest first: 0x2A in base 16 gives 'A', then '2', and is turned round
    // here.
    for (size_t i = 0; i < n; ++i) s->Buffer[i] = digits[n - 1 - i];
    s->Buffer[n] = 0;
    s->Length = static_cast<USHORT>(n * sizeof(WCHAR));
    return STATUS_SUCCESS;
}

namespace mirel::kernel {

size_t WideLength(PCWSTR text) {
    if (text == nullptr) return 0;
    size_t n = 0;
    while (text[n] != 0) ++n;
    return n;
}

std::u16string ToU16(PCUNICODE_STRING s) {
    if (s == nullptr || s->Buffer == nullptr) return {};
    return std::u16string(s->Buffer, Chars(s));
}

std::string ToUtf8(PCUNICODE_STRING s) {
    std::string out;
    size_t n = Chars(s);
    for (size_t i = 0; i < n; ++i) {
        uint32_t c = s->Buffer[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < n && s->Buffer[i + 1] >= 0xDC00 &&
            s->Buffer[i + 1] <= 0xDFFF) {
            // Joins a surrogate pair: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600. An
            // unpaired surrogate goes to AppendUtf8 unchanged.
            c = 0x10000 + ((c - 0xD800) << 10) + (s->Buffer[i + 1] - 0xDC00);
            ++i;
        }
        mirel::win32::AppendUtf8(c, &out);
    }
    return out;
}

bool EqualNoCase(const std::u16string& a, const std::u16string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (Fold(a[i]) != Fold(b[i])) return false;
    return true;
}

}  // namespace mirel::kernel
