// Splitting and trimming texts (the language file's lines and version).
#pragma once

#include "common/str_list.h"
#include "platform/winbase/windows_types.h"

// Longest piece SplitString keeps, and longest text TrimString handles.
constexpr DWORD kMaxTextPiece = 511;

// Cuts text at every separator character outside double quotes (the
// quotes stay in the piece); each piece, the last included, is trimmed with
// quote stripping and appended to list. clear_first empties the list first.
// Pieces longer than kMaxTextPiece are cut.
void SplitString(const char* text, CStrList* list, const char* separators, BOOL clear_first);
// Removes characters 9 to 13 and blanks at both ends; with strip_quotes, a
// result of two or more characters that starts and ends with '"' loses both.
// out holds at least as many bytes as in, with its terminator.
void TrimString(char* out, const char* in, BOOL strip_quotes);
BOOL IsWhitespace(int c);
DWORD StrToUlong(const char* text, int base);
