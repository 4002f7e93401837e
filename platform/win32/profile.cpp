/*
 * Answers string, integer and whole-section queries on a profile by loading the file, splitting it
 * into sections of trimmed lines and searching those. The string and integer queries share LookUp,
 * which goes from path to text to sections to one value; the section query takes the same steps
 * but copies the lines as they stand. Keys are split from values only during a search, so a line
 * without '=' is kept and can still be listed. No state outlives a call.
 */
#include "platform/win32/profile.h"

#include <strings.h>

#include <cstdio>
#include <cstring>

#include "platform/win32/bounded_read.h"
#include "platform/win32/file_system.h"

namespace mirel::win32 {

namespace {

// Works on the half-open range [begin, end); a range of blanks alone gives an empty string. A CR
// is removed at the end only.
std::string Trim(const char* begin, const char* end) {
    while (begin < end && (*begin == ' ' || *begin == '\t')) ++begin;
    while (end > begin && (end[-1] == ' ' || end[-1] == '\t' || end[-1] == '\r')) --end;
    return std::string(begin, end);
}

bool SameName(const std::string& a, const char* b) {
    return strcasecmp(a.c_str(), b) == 0;
}

// The most of a profile read: far more than any settings file, so that a
// file without an end (a device, a pipe) reads as no file instead of for
// ever.
constexpr size_t kMaxProfileFile = size_t{1} << 20;

std::string ReadFileText(LPCSTR file) {
    std::string path;
    std::string text;
    if (file == nullptr || !MapPath(file, &path)) return text;
    if (ReadFileAtMost(path, kMaxProfileFile, &text) != BoundedRead::kRead) text.clear();
    return text;
}

// The result points into sections, so it is good only while the caller's vector lives unchanged.
const ProfileSection* FindSection(const std::vector<ProfileSection>& sections, LPCSTR app) {
    for (const ProfileSection& s : sections) {
        if (SameName(s.name, app)) return &s;
    }
    return nullptr;
}

bool LookUp(LPCSTR app, LPCSTR key, LPCSTR file, std::string* value) {
    const std::string text = ReadFileText(file);
    const auto sections = ParseProfile(text.data(), text.size());
    const ProfileSection* s = FindSection(sections, app);
    return s != nullptr && ProfileValue(*s, key, value);
}

}  // namespace

std::vector<ProfileSection> ParseProfile(const char* text, size_t size) {
    std::vector<ProfileSection> sections;
    ProfileSection* current = nullptr;
    const char* end = text + size;
    for (const char* at = text; at < end;) {
        const char* eol = static_cast<const char*>(std::memchr(at, '\n', end - at));
        if (eol == nullptr) eol = end;
        const std::string line = Trim(at, eol);
        at = eol + (eol < end ? 1 : 0);
        // The line is already trimmed, so a ';' behind blanks starts a comment too.
        if (line.empty() || line[0] == ';') continue;
        if (line[0] == '[') {
            // Text after the ']' is ignored; without a ']' the name runs to the end of the line.
            const size_t close = line.find(']');
            const std::string name = Trim(
                line.data() + 1, line.data() + (close == std::string::npos ? line.size() : close));
            sections.push_back(ProfileSection{name, {}});
            // Taken anew after each push_back, which may move the elements and leave an older
            // pointer dangling.
            current = &sections.back();
            continue;
        }
        if (current != nullptr) current->lines.push_back(line);
    }
    return sections;
}

bool ProfileValue(const ProfileSection& section, const char* key, std::string* value) {
    for (const std::string& line : section.lines) {
        // The first '=' splits the line: "a=b=c" has key a and value b=c.
        const size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        if (!SameName(Trim(line.data(), line.data() + eq), key)) continue;
        std::string v = Trim(line.data() + eq + 1, line.data() + line.size());
        // The length test keeps a lone quote from counting as a pair.
        if (v.size() >= 2 && (v[0] == '"' || v[0] == '\'') && v.back() == v[0]) {
            v = v.substr(1, v.size() - 2);
        }
        *value = v;
        return true;
    }
    return false;
}

}  // namespace mirel::win32

DWORD GetPrivateProfileStringA(LPCSTR app, LPCSTR key, LPCSTR def, LPSTR out, DWORD size,
                               LPCSTR file) {
    if (out == nullptr || size == 0) return 0;
    out[0] = '\0';
    if (app == nullptr || key == nullptr) return 0;
    std::string value;
    if (!mirel::win32::LookUp(app, key, file, &value)) {
        value = def != nullptr ? def : "";
        while (!value.empty() && value.back() == ' ') value.pop_back();
    }
    // One byte is kept for the NUL: "DEFAULT" in 4 bytes gives n = 3 and "DEF".
    const size_t n = value.size() < size ? value.size() : size - 1;
    std::memcpy(out, value.data(), n);
    out[n] = '\0';
    return static_cast<DWORD>(n);
}

UINT GetPrivateProfileIntA(LPCSTR app, LPCSTR key, int def, LPCSTR file) {
    std::string value;
    if (app == nullptr || key == nullptr || !mirel::win32::LookUp(app, key, file, &value)) {
        return static_cast<UINT>(def);
    }
    // No sign is read, so "-5" gives 0; numbers beyond 32 bits wrap around.
    UINT n = 0;
    for (char c : value) {
        if (c < '0' || c > '9') break;
        n = n * 10 + static_cast<UINT>(c - '0');
    }
    return n;
}

DWORD GetPrivateProfileSectionA(LPCSTR app, LPSTR out, DWORD size, LPCSTR file) {
    if (out == nullptr || size < 2) return 0;
    out[0] = out[1] = '\0';
    if (app == nullptr) return 0;
    const std::string text = mirel::win32::ReadFileText(file);
    const auto sections = mirel::win32::ParseProfile(text.data(), text.size());
    const mirel::win32::ProfileSection* s = mirel::win32::FindSection(sections, app);
    if (s == nullptr) return 0;
    DWORD at = 0;
    for (const std::string& line : s->lines) {
        // The 2 covers this line's NUL and the one that closes the list.
        if (at + line.size() + 2 > size) {
            out[size - 2] = out[size - 1] = '\0';
            return size - 2;
        }
        std::memcpy(out + at, line.c_str(), line.size() + 1);
        at += static_cast<DWORD>(line.size() + 1);
    }
    out[at] = '\0';
    return at;
}
