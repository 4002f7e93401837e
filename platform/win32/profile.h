// Profile (INI) files read as the private-profile functions read them:
//
// - "[name]" opens a section; section and key names compare in any case;
//   the first section of a name, and its first key of a name, count;
// - lines are trimmed of blanks and tabs; a CR before the LF is dropped;
//   lines starting with ';' are comments; empty lines are skipped;
// - "key = value": key and value trimmed, one pair of matching quotes
//   around the value dropped;
// - integers are the value's leading decimal digits (none: 0).
//
// The text is read from the file on every call (the files are small); a
// file that cannot be read is an empty profile.
#pragma once

#include <string>
#include <vector>

#include "platform/winbase/windows_types.h"

namespace mirel::win32 {

struct ProfileSection {
    std::string name;
    std::vector<std::string> lines;  // trimmed, comments and empty lines left out
};

std::vector<ProfileSection> ParseProfile(const char* text, size_t size);
// The value of key in lines, or false when no line names key.
bool ProfileValue(const ProfileSection& section, const char* key, std::string* value);

}  // namespace mirel::win32

// The value of key in section app, or def (trailing blanks removed) when
// there is none; copied into out (size bytes with the NUL). Returns the
// characters copied; a text cut to fit returns size - 1. Null app or key
// (the lists of names) are not offered: 0.
DWORD GetPrivateProfileStringA(LPCSTR app, LPCSTR key, LPCSTR def, LPSTR out, DWORD size,
                               LPCSTR file);
// The value's leading digits as a number, or def when the key is missing.
UINT GetPrivateProfileIntA(LPCSTR app, LPCSTR key, int def, LPCSTR file);
// Every line of section app as "line\0line\0\0"; returns the characters
// copied without the last NUL; when they do not fit, size - 2.
DWORD GetPrivateProfileSectionA(LPCSTR app, LPSTR out, DWORD size, LPCSTR file);
