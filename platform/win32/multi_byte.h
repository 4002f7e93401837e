// MultiByteToWideChar and WideCharToMultiByte, as the programs call them to
// move texts between the ANSI code page, UTF-16 and UTF-8.
//
// Code pages known: 1252 (the Western code page, also what CP_ACP means on
// a machine whose ACP is 1252 or unset) and CP_UTF8. Any other code page
// fails with ERROR_INVALID_PARAMETER. A length of -1 takes the text up to
// and including its NUL. With an output size of 0 the call returns the size
// it needs; an output too small fails with ERROR_INSUFFICIENT_BUFFER and
// leaves no count (the bytes written so far are not to be used). UTF-8 input
// that is not well formed becomes U+FFFD per bad sequence; a lone surrogate
// becomes U+FFFD in UTF-8 and '?' in code page 1252.
#pragma once

#include "platform/winbase/windows_types.h"

constexpr UINT CP_ACP = 0;
constexpr UINT CP_UTF8 = 65001;

int MultiByteToWideChar(UINT code_page, DWORD flags, LPCSTR text, int length, WCHAR* wide,
                        int wide_size);
// default_char and used_default apply to code page 1252 only (null for UTF-8,
// as Windows requires).
int WideCharToMultiByte(UINT code_page, DWORD flags, const WCHAR* wide, int length, LPSTR out,
                        int out_size, LPCSTR default_char, BOOL* used_default);
