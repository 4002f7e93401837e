/*
 * Cuts a text into trimmed pieces for a string list and turns digits into numbers. SplitString
 * gathers characters up to a separator, then passes the piece through TrimString, which asks
 * IsWhitespace what to drop at both ends.
 */
#include "common/text_utils.h"

#include <cstdlib>
#include <cstring>
#include <string>

BOOL IsWhitespace(int c) {
    return (c >= 9 && c <= 13) || c == ' ' ? TRUE : FALSE;
}

void TrimString(char* out, const char* in, BOOL strip_quotes) {
    if (out == nullptr) return;
    if (in == nullptr) {
        out[0] = '\0';
        return;
    }
    const char* start = in;
    while (*start != '\0' && IsWhitespace(static_cast<unsigned char>(*start))) ++start;
    size_t n = std::strlen(start);
    while (n > 0 && IsWhitespace(static_cast<unsigned char>(start[n - 1]))) --n;
    // The length check keeps a lone quote from counting as both the opening and the closing one.
    if (strip_quotes && n >= 2 && start[0] == '"' && start[n - 1] == '"') {
        ++start;
        n -= 2;
    }
    // memmove allows out and in to be the same buffer.
    std::memmove(out, start, n);
    out[n] = '\0';
}

void SplitString(const char* text, CStrList* list, const char* separators, BOOL clear_first) {
    if (list == nullptr) return;
    if (clear_first) list->RemoveAll();
    if (text == nullptr) return;
    const char* seps = separators != nullptr ? separators : "";
    std::string piece;
    bool quoted = false;
    auto flush = [&] {
        // Cutting to 511 characters before the trim makes the piece and its terminator fit the 512
        // bytes of trimmed.
        if (piece.size() > kMaxTextPiece) piece.resize(kMaxTextPiece);
        char trimmed[kMaxTextPiece + 1];
        TrimString(trimmed, piece.c_str(), TRUE);
        list->Add(trimmed);
        piece.clear();
    };
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p == '"') quoted = !quoted;
        // The loop ends at the terminator, so strchr is not asked for '\0', which it would find at
        // the end of any separator string.
        if (!quoted && std::strchr(seps, *p) != nullptr) {
            flush();
            continue;
        }
        piece += *p;
    }
    // The text after the last separator has no separator to flush it; an empty text thus still
    // adds one empty piece.
    flush();
}

DWORD StrToUlong(const char* text, int base) {
    return text != nullptr ? static_cast<DWORD>(std::strtoul(text, nullptr, base)) : 0;
}
