/*
 * Path and folder helpers over the Win32 file calls. The folder functions share one shape: search
 * Join(folder, "*.*"), pass over the dot entries, act on the rest and close the search handle
 * before touching the folder itself. Making a path goes through ForEachPathPrefix, which hands
 * each parent before its child to a callback. Splitting and checking names is pure string work and
 * never touches the disk.
 */
#include "common/file_utils.h"

#include <cstring>
#include <string>

#include "platform/desktop/common_dialogs.h"
#include "platform/win32/file_system.h"

namespace {

bool IsSep(char c) {
    return c == '\\' || c == '/';
}

bool IsDots(const char* name) {
    return std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0;
}

// "C:\a" and "b" give "C:\a\b", while "C:\" gets no second separator. A null or empty folder
// leaves the name relative.
std::string Join(const char* folder, const char* name) {
    std::string s = folder != nullptr ? folder : "";
    if (!s.empty() && !IsSep(s.back())) s += '\\';
    return s + name;
}

// Without the second test CreateDirectoryPath would stop at the first parent that is already
// there.
BOOL MakeOne(void*, const char* prefix) {
    return CreateDirectoryA(prefix, nullptr) || GetLastError() == ERROR_ALREADY_EXISTS ? TRUE
                                                                                       : FALSE;
}

}  // namespace

BOOL PathExists(const char* name) {
    // The name may hold wildcards; DirectoryHasEntries relies on that.
    WIN32_FIND_DATAA data;
    HANDLE h = FindFirstFileA(name, &data);
    if (h == INVALID_HANDLE_VALUE) return FALSE;
    FindClose(h);
    return TRUE;
}

BOOL DirectoryHasEntries(const char* folder) {
    return PathExists(Join(folder, "*.*").c_str());
}

BOOL CreateDirectoryPath(const char* path) {
    return ForEachPathPrefix(path, MakeOne, nullptr);
}

BOOL ForEachPathPrefix(const char* path, PathPrefixFunction fn, void* user) {
    char full[MAX_PATH];
    DWORD n = GetFullPathNameA(path, sizeof(full), full, nullptr);
    // On success n is the length without terminator; when the buffer is too small it is the size
    // needed, so n >= sizeof(full) means that full was not filled.
    if (n == 0 || n >= sizeof(full) || n <= 2) return FALSE;
    const char* p = full;
    if (IsSep(p[0]) && IsSep(p[1])) p += 2;  // UNC
    // Skip the first component ("C:" or the first folder of a Linux path).
    const char* sep = p;
    if (IsSep(*sep)) ++sep;
    while (*sep != '\0' && !IsSep(*sep)) ++sep;
    // A bare root such as "C:\" has nothing to visit, which counts as success without a call of
    // fn.
    if (*sep == '\0' || sep[1] == '\0') return TRUE;
    BOOL result = TRUE;
    for (const char* q = sep + 1; *q != '\0'; ++q) {
        if (!IsSep(*q)) continue;
        // For "C:\a\b" the separator at index 4 gives the prefix "C:\a"; the whole path follows
        // after the loop.
        std::string prefix(full, static_cast<size_t>(q - full));
        result = fn(user, prefix.c_str());
        if (!result) return result;
    }
    // A path with a final separator had its last folder visited in the loop, so calling again
    // would repeat it.
    if (!IsSep(full[n - 1])) result = fn(user, full);
    return result;
}

BOOL IsDirectoryEmpty(const char* folder, BOOL recurse, BOOL remove_empty, BOOL* removed) {
    if (removed != nullptr) *removed = FALSE;
    WIN32_FIND_DATAA data;
    HANDLE h = FindFirstFileA(Join(folder, "*.*").c_str(), &data);
    if (h == INVALID_HANDLE_VALUE) return FALSE;  // cannot be searched
    bool empty = true;
    do {
        if (IsDots(data.cFileName)) continue;
        if (recurse && (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
            BOOL sub_removed = FALSE;
            // An empty subfolder does not count as content, even when it stays because
            // remove_empty is off.
            if (IsDirectoryEmpty(Join(folder, data.cFileName).c_str(), TRUE, remove_empty,
                                 &sub_removed)) {
                continue;
            }
        }
        // The first real entry ends the search. With remove_empty, empty subfolders met before it
        // are already gone although this folder stays.
        empty = false;
    } while (empty && FindNextFileA(h, &data));
    // An open search can keep the folder from being removed, so the handle is closed first.
    FindClose(h);
    if (empty && remove_empty) {
        BOOL ok = RemoveDirectoryA(folder);
        if (removed != nullptr) *removed = ok;
    }
    return empty ? TRUE : FALSE;
}

BOOL DeleteFilesInDirectory(const char* folder) {
    WIN32_FIND_DATAA data;
    HANDLE h = FindFirstFileA(Join(folder, "*.*").c_str(), &data);
    if (h == INVALID_HANDLE_VALUE) return TRUE;
    BOOL ok = TRUE;
    do {
        // Passes over every name with a leading dot, so such a file stays and is not counted as a
        // failure.
        if (data.cFileName[0] == '.') continue;
        if (!DeleteFileA(Join(folder, data.cFileName).c_str())) ok = FALSE;
    } while (FindNextFileA(h, &data));
    FindClose(h);
    return ok;
}

BOOL RemoveDirectoryEx(const char* folder, BOOL delete_files_first) {
    // The result is not needed: RemoveDirectoryA fails by itself on a folder that still holds
    // something.
    if (delete_files_first) DeleteFilesInDirectory(folder);
    return RemoveDirectoryA(folder);
}

BOOL RecursiveDelete(const char* folder, BOOL keep_root) {
    WIN32_FIND_DATAA data;
    HANDLE h = FindFirstFileA(Join(folder, "*.*").c_str(), &data);
    // A failure below does not end the work: the rest is still deleted and only the result turns
    // FALSE. A folder that cannot be searched gives TRUE with keep_root, otherwise the result of
    // removing it.
    BOOL ok = TRUE;
    if (h != INVALID_HANDLE_VALUE) {
        do {
            if (IsDots(data.cFileName)) continue;
            std::string path = Join(folder, data.cFileName);
            if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
                if (data.cFileName[0] != '.' && !RecursiveDelete(path.c_str(), FALSE)) ok = FALSE;
            } else if (!DeleteFileA(path.c_str())) {
                ok = FALSE;
            }
        } while (FindNextFileA(h, &data));
        FindClose(h);
    }
    if (!keep_root && !RemoveDirectoryA(folder)) ok = FALSE;
    return ok;
}

DWORD GetDriveAndDir(const char* path, char* buffer, DWORD size, BOOL keep_trailing_slash) {
    if (path == nullptr || buffer == nullptr) return 0;
    std::string s = path;
    size_t last = s.find_last_of("\\/");
    std::string dir;
    if (last != std::string::npos) {
        // In "C:\a\b.txt" the last separator is at index 4, giving "C:\a", or "C:\a\" when it is
        // kept.
        dir = s.substr(0, keep_trailing_slash ? last + 1 : last);
    } else if (s.size() >= 2 && s[1] == ':') {
        // Drive-relative paths have no separator: "C:b.txt" gives "C:".
        dir = s.substr(0, 2);
    }
    // Too small a buffer is left untouched, while a path with no folder, such as "b.txt", also
    // returns 0 but writes an empty string.
    if (dir.size() + 1 > size) return 0;
    std::memcpy(buffer, dir.c_str(), dir.size() + 1);
    return static_cast<DWORD>(dir.size());
}

void SplitPathParts(const char* path, char* folder_out, char* name_out) {
    std::string s = path != nullptr ? path : "";
    // Cutting to MAX_PATH - 1 characters is what keeps both copies below within the callers'
    // buffers.
    if (s.size() >= MAX_PATH) s.resize(MAX_PATH - 1);
    size_t last = s.find_last_of("\\/");
    size_t cut = last != std::string::npos ? last + 1 : (s.size() >= 2 && s[1] == ':') ? 2 : 0;
    if (folder_out != nullptr) std::strcpy(folder_out, s.substr(0, cut).c_str());
    if (name_out != nullptr) std::strcpy(name_out, s.substr(cut).c_str());
}

BOOL IsValidFileName(const char* name) {
    char file[MAX_PATH];
    // Only the last component is examined; characters in the folder part are not checked.
    SplitPathParts(name, nullptr, file);
    return std::strpbrk(file, "/:*?\"<>|") == nullptr ? TRUE : FALSE;
}

BOOL MakeTempFileName(const char* prefix, char* buffer, UINT unique) {
    char temp[MAX_PATH];
    GetTempPathA(sizeof(temp), temp);
    // GetTempFileNameA needs an existing folder, so the temp folder is made when absent.
    CreateDirectoryPath(temp);
    if (GetTempFileNameA(temp, prefix, unique, buffer) == 0) return FALSE;
    // With unique 0 the call above has created the file; deleting it leaves the caller a name with
    // no file behind it.
    DeleteFileA(buffer);
    return TRUE;
}

BOOL BrowseForFolder(char* path_out, const char* initial_folder, const char* title, BOOL new_style,
                     const char* status_text, HWND owner) {
    mirel::desktop::FolderRequest request;
    request.owner = owner;
    request.title = title != nullptr ? title : "";
    request.initial_folder = initial_folder != nullptr ? initial_folder : "";
    request.status_text = status_text != nullptr ? status_text : "";
    request.flags = BIF_RETURNONLYFSDIRS | (new_style ? BIF_USENEWUI : 0) |
                    (status_text != nullptr ? BIF_STATUSTEXT : 0);
    std::string chosen;
    // The picker is shown even when path_out is null; the choice is then dropped and the answer is
    // FALSE.
    if (!mirel::desktop::BrowseFolder(request, &chosen) || path_out == nullptr) return FALSE;
    std::strncpy(path_out, chosen.c_str(), MAX_PATH - 1);
    // strncpy adds no terminator when the text fills its count.
    path_out[MAX_PATH - 1] = '\0';
    return TRUE;
}
