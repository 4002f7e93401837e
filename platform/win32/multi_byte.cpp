#include "platform/win32/multi_byte.h"

#include <cstring>
#include <string>

#include "platform/win32/code_page.h"
#include "platform/win32/locale_info.h"

namespace {

// 1252 or CP_UTF8; 0 for a code page this layer does not know.
UINT Resolve(UINT code_page) {
    if (code_page == CP_ACP) code_page = GetACP();
    return code_page == 1252 || code_page == CP_UTF8 ? code_page : 0;
}

// Decodes UTF-8 into UTF-16; U+FFFD for each sequence that is not well formed.
void DecodeUtf8(const uint8_t* s, size_t n, std::u16string* out) {
    size_t i = 0;
    while (i < n) {
        const uint8_t b = s[i];
        if (b < 0x80) {
            out->push_back(b);
            ++i;
            continue;
        }
        int extra = 0;
        uint32_t cp = 0;
        uint32_t min = 0;
        if (b >= 0xC2 && b <= 0xDF) {
            extra = 1;
            cp = b & 0x1F;
            min = 0x80;
        } else if (b >= 0xE0 && b <= 0xEF) {
            extra = 2;
            cp = b & 0x0F;
            min = 0x800;
        } else if (b >= 0xF0 && b <= 0xF4) {
            extra = 3;
            cp = b & 0x07;
            min = 0x10000;
        } else {
            out->push_back(0xFFFD);
            ++i;
            continue;
        }
        size_t k = 1;
        for (; k <= static_cast<size_t>(extra) && i + k < n; ++k) {
            if ((s[i + k] & 0xC0) != 0x80) break;
            cp = (cp << 6) | (s[i + k] & 0x3F);
        }
        if (k <= static_cast<size_t>(extra) || cp < min || cp > 0x10FFFF ||
            (cp >= 0xD800 && cp <= 0xDFFF)) {
            out->push_back(0xFFFD);
            i += k;
            continue;
        }
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out->push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out->push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out->push_back(static_cast<char16_t>(cp));
        }
        i += k;
    }
}

void EncodeUtf8(const WCHAR* w, size_t n, std::string* out) {
    for (size_t i = 0; i < n; ++i) {
        uint32_t cp = w[i];
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < n && w[i + 1] >= 0xDC00 && w[i + 1] <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (w[i + 1] - 0xDC00);
            ++i;
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            cp = 0xFFFD;
        }
        mirel::win32::AppendUtf8(cp, out);
    }
}

// Copies the result, or reports the size needed, as both calls do.
template <typename Out, typename Str>
int Deliver(const Str& result, Out* out, int out_size) {
    if (result.size() > 0x7FFFFFFF) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    const int needed = static_cast<int>(result.size());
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
    const size_t n = length == -1 ? std::strlen(text) + 1 : static_cast<size_t>(length);
    std::u16string result;
    if (page == 1252) {
        result = mirel::win32::Cp1252ToUtf16(std::string_view(text, n));
    } else {
        DecodeUtf8(reinterpret_cast<const uint8_t*>(text), n, &result);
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
        EncodeUtf8(wide, n, &result);
    } else {
        const char fallback = default_char != nullptr ? default_char[0] : '?';
        BOOL defaulted = FALSE;
        for (size_t i = 0; i < n; ++i) {
            const uint8_t b = mirel::win32::UnicodeToCp1252(wide[i]);
            if (b == '?' && wide[i] != u'?') {
                result.push_back(fallback);
                defaulted = TRUE;
            } else {
                result.push_back(static_cast<char>(b));
            }
        }
        if (used_default != nullptr) *used_default = defaulted;
    }
    return Deliver(result, out, out_size);
}
