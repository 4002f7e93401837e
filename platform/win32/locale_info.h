// The machine's language and ANSI code page, as the programs ask for them.
//
// They come from the registry, where Windows keeps them:
// HKEY_LOCAL_MACHINE\SYSTEM\CurrentControlSet\Control\Nls\Language, REG_SZ
// "Default" (the system locale id in hex, "0407" for German), and
// ...\Control\Nls\CodePage, REG_SZ "ACP" (decimal, "936"). Without them the
// machine is English (0409) with code page 1252. Only the primary language
// counts for the names (German of Austria is "German").
#pragma once

#include "platform/winbase/windows_types.h"

using LCID = DWORD;
using LCTYPE = DWORD;

constexpr LCID LOCALE_USER_DEFAULT = 0x0400;
constexpr LCID LOCALE_SYSTEM_DEFAULT = 0x0800;
constexpr LCTYPE LOCALE_SENGLANGUAGE = 0x1001;

// The ANSI code page.
UINT GetACP();
LCID GetSystemDefaultLCID();
// LOCALE_SENGLANGUAGE of the system or user default locale (the same here)
// or of a given locale id: its English name ("German", "Chinese"), copied
// with its terminator when it fits; the characters copied with the
// terminator, or the size needed when size is 0; 0 for other requests.
int GetLocaleInfoA(LCID locale, LCTYPE type, LPSTR buffer, int size);
