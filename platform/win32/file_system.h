// Files and folders as the programs name them: Windows paths on a Linux file
// system.
//
// Mapping (MapPath):
// - "\" and "/" both separate; "C:\..." (either case of the letter) is the
//   folder of drive C: $MIREL_DRIVE_C when set (tests; a relative folder is
//   taken from the current folder), else $XDG_DATA_HOME/mirel/C, else
//   ~/.local/share/mirel/C, created on first use. Other drive letters, UNC
//   and device paths do not exist.
// - a path starting with "\" is on drive C, as it is on the target when the
//   current drive is C:; one starting with "/" is a Linux path, taken as it
//   is (so a setting may name /tmp/agent.log); other paths are relative to
//   the process's current folder.
// - the Windows folder is C:\WINDOWS, the system folder C:\WINDOWS\system32,
//   the temporary folder C:\WINDOWS\Temp.
// - names are case-sensitive (the Linux file system's rule): "JXVOIP.LNG"
//   and "jxvoip.lng" are two files. The programs always spell a name the
//   same way.
// - attributes: read-only is the owner's write permission; hidden, system
//   and archive are not kept (GetFileAttributes reports none of them).
#pragma once

#include <cstdint>
#include <string>

#include "platform/win32/handle_table.h"

constexpr DWORD MAX_PATH = 260;

constexpr DWORD FILE_SHARE_READ = 0x1;
constexpr DWORD FILE_SHARE_WRITE = 0x2;
constexpr DWORD CREATE_NEW = 1;
constexpr DWORD CREATE_ALWAYS = 2;
constexpr DWORD OPEN_ALWAYS = 4;
constexpr DWORD TRUNCATE_EXISTING = 5;

constexpr DWORD FILE_ATTRIBUTE_READONLY = 0x01;
constexpr DWORD FILE_ATTRIBUTE_HIDDEN = 0x02;
constexpr DWORD FILE_ATTRIBUTE_SYSTEM = 0x04;
constexpr DWORD FILE_ATTRIBUTE_DIRECTORY = 0x10;
constexpr DWORD FILE_ATTRIBUTE_ARCHIVE = 0x20;
constexpr DWORD INVALID_FILE_ATTRIBUTES = 0xFFFFFFFF;
constexpr DWORD INVALID_FILE_SIZE = 0xFFFFFFFF;
constexpr DWORD INVALID_SET_FILE_POINTER = 0xFFFFFFFF;
constexpr DWORD FILE_BEGIN = 0;
constexpr DWORD FILE_CURRENT = 1;
constexpr DWORD FILE_END = 2;

constexpr DWORD ERROR_NO_MORE_FILES = 18;
constexpr DWORD ERROR_FILE_EXISTS = 80;
constexpr DWORD ERROR_DIR_NOT_EMPTY = 145;

struct FILETIME {
    DWORD dwLowDateTime;
    DWORD dwHighDateTime;
};

struct WIN32_FIND_DATAA {
    DWORD dwFileAttributes;
    FILETIME ftCreationTime;
    FILETIME ftLastAccessTime;
    FILETIME ftLastWriteTime;
    DWORD nFileSizeHigh;
    DWORD nFileSizeLow;
    DWORD dwReserved0;
    DWORD dwReserved1;
    char cFileName[MAX_PATH];
    char cAlternateFileName[14];
};

namespace mirel::win32 {

// The Linux path of a Windows path; false for a path that cannot exist here
// (another drive, UNC, empty).
bool MapPath(const char* windows_path, std::string* linux_path);

// Drive C's folder root as a message names it: "drive C's folder ROOT", with
// "(MIREL_DRIVE_C relC, taken from the current folder)" after it when
// MIREL_DRIVE_C names a relative folder.
std::string DriveCFolderWords(const std::string& root);

// Makes every folder of path (a Linux path) that is missing, for this user
// alone (mode 0700); false when one cannot be made.
bool MakeFolders(const std::string& path);

// Opens or creates a disk file (CreateFileA hands plain paths here).
HANDLE OpenDiskFile(const char* name, DWORD access, DWORD creation, DWORD attributes);

}  // namespace mirel::win32

BOOL FlushFileBuffers(HANDLE file);
DWORD GetFileSize(HANDLE file, LPDWORD high);
DWORD SetFilePointer(HANDLE file, LONG_W distance, LONG_W* high, DWORD method);
// Creation time is not kept; the last-write time is set.
BOOL SetFileTime(HANDLE file, const FILETIME* creation, const FILETIME* access,
                 const FILETIME* write);
BOOL DosDateTimeToFileTime(WORD date, WORD time, FILETIME* out);
BOOL LocalFileTimeToFileTime(const FILETIME* local, FILETIME* out);

DWORD GetFileAttributesA(LPCSTR name);
BOOL SetFileAttributesA(LPCSTR name, DWORD attributes);
BOOL DeleteFileA(LPCSTR name);
BOOL CopyFileA(LPCSTR from, LPCSTR to, BOOL fail_if_exists);
BOOL MoveFileA(LPCSTR from, LPCSTR to);
BOOL CreateDirectoryA(LPCSTR name, void* security);
BOOL RemoveDirectoryA(LPCSTR name);

// Patterns: "*", "*.*" (every entry, "." and ".." included) or a name
// without wildcards; other wildcards match with '*' and '?'.
HANDLE FindFirstFileA(LPCSTR pattern, WIN32_FIND_DATAA* data);
BOOL FindNextFileA(HANDLE find, WIN32_FIND_DATAA* data);
BOOL FindClose(HANDLE find);

// The absolute path: "C:\..." stays so; a relative path is put after the
// current folder (a Linux path, "/..."). "." and ".." components are
// resolved; separators are kept as written.
DWORD GetFullPathNameA(LPCSTR name, DWORD size, LPSTR buffer, LPSTR* file_part);
UINT GetWindowsDirectoryA(LPSTR buffer, UINT size);
UINT GetSystemDirectoryA(LPSTR buffer, UINT size);
DWORD GetTempPathA(DWORD size, LPSTR buffer);
// Creates "<path>\<prefix up to 3>XXXX.tmp" (XXXX the unique value in hex,
// or the first free one for 0).
UINT GetTempFileNameA(LPCSTR path, LPCSTR prefix, UINT unique, LPSTR buffer);
// The running program's file (module null) or a library's that LoadLibraryA
// loaded, as a Linux path; cut to size - 1 characters (library.cpp).
DWORD GetModuleFileNameA(void* module, LPSTR buffer, DWORD size);
