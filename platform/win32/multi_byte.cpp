/*
 * Converts text between UTF-16 and either code page 1252 or UTF-8. Both calls resolve the code
 * page, check their arguments and build the whole result in a string; Deliver then copies it or
 * reports its size, so the output buffer stays untouched when the result does not fit.
 */
#include "platform/win32/multi_byte.h"

#include <cstring>
#include <string>

#include "platform/win32/locale_info.h"
#include "platform/winbase/code_page.h"

namespace {

// 1252 or CP_UTF8; 0 for a code page this layer does not know.
UINT Resolve(UINT code_page) {
    // GetACP can name a page such as 936, so CP_ACP too can resolve to 0 and make the call fail.
    if (code_page == CP_ACP) code_page = GetACP();
    return code_page == 1252 || code_page == CP_UTF8 ? code_page : 0;
}

// Copies the result, or reports the size needed, as both calls do.
template <typename Out, typename Str>
int Deliver(const Str& result, Out* out, int out_size) {
    // The count is returned as an int, so a larger result cannot be reported.
    if (result.size() > 0x7FFFFFFF) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    const int needed = static_cast<int>(result.size());
    // Comes before the size comparison, which would otherwise turn every size query into an error.
    if (out_size == 0) return needed;
    if (needed > out_size) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    std::memcpy(out, result.data(), result.size() * sizeof(Out));
    return needed;
}

}  // namespace

int MultiByteToWideChar(UINT code_page, DWORD, LPCSTR text, int length, WCHAR* wide,
                        int wide_size) {
    const UINT page = Resolve(code_page);
    if (page == 0 || text == nullptr || length == 0 || length < -1 || wide_size < 0 ||
        (wide_size > 0 && wide == nullptr)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // The + 1 takes in the NUL: "abcd" with length -1 converts 5 characters, with length 4 only 4.
    const size_t n = length == -1 ? std::strlen(text) + 1 : static_cast<size_t>(length);
    std::u16string result;
    if (page == 1252) {
        result = mirel::win32::Cp1252ToUtf16(std::string_view(text, n));
    } else {
        mirel::win32::Utf8ToUtf16(std::string_view(text, n), &result, nullptr);
    }
    return Deliver(result, wide, wide_size);
}

int WideCharToMultiByte(UINT code_page, DWORD, const WCHAR* wide, int length, LPSTR out,
                        int out_size, LPCSTR default_char, BOOL* used_default) {
    const UINT page = Resolve(code_page);
    if (page == 0 || wide == nullptr || length == 0 || length < -1 || out_size < 0 ||
        (out_size > 0 && out == nullptr) ||
        (page == CP_UTF8 && (default_char != nullptr || used_default != nullptr))) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    size_t n = 0;
    if (length == -1) {
        while (wide[n] != 0) ++n;
        ++n;
    } else {
        n = static_cast<size_t>(length);
    }
    std::string result;
    if (page == CP_UTF8) {
        mirel::win32::Utf16ToUtf8(std::u16string_view(wide, n), &result, false);
    } else {
        const char fallback = default_char != nullptr ? default_char[0] : '?';
        BOOL defaulted = FALSE;
        for (size_t i = 0; i < n; ++i) {
            const uint8_t b = mirel::win32::UnicodeToCp1252(wide[i]);
            // A '?' result stands for both a real question mark and a character without a 1252
            // code; comparing with the input separates them. U+6F22 becomes the fallback and sets
            // defaulted, while u'?' passes through unchanged.
            if (b == '?' && wide[i] != u'?') {
                result.push_back(fallback);
                defaulted = TRUE;
            } else {
                result.push_back(static_cast<char>(b));
            }
        }
        // Set before Deliver runs, so the caller gets the flag even from a size query or when the
        // buffer is too small.
        if (used_default != nullptr) *used_default = defaulted;
    }
    return Deliver(result, out, out_size);
}
