// File, folder and path helpers of the shared library. Paths are Windows
// paths (platform/win32/file_system.h), at most MAX_PATH characters.
#pragma once

#include "platform/desktop/window_types.h"
#include "platform/winbase/windows_types.h"

BOOL PathExists(const char* name);
// A search of folder\*.* finds an entry ("." counts for an existing folder).
BOOL DirectoryHasEntries(const char* folder);
// Creates every folder along the path; an existing folder counts as made.
BOOL CreateDirectoryPath(const char* path);
// Calls fn(user, prefix) for each prefix of the absolute path that ends
// before a separator after its first component, then for the whole path,
// stopping at a 0; the last result, 1 when nothing follows the first
// separator, 0 when the path cannot be made absolute or is 2 characters or
// shorter.
using PathPrefixFunction = BOOL (*)(void* user, const char* prefix);
BOOL ForEachPathPrefix(const char* path, PathPrefixFunction fn, void* user);
BOOL IsDirectoryEmpty(const char* folder, BOOL recurse, BOOL remove_empty, BOOL* removed);
BOOL DeleteFilesInDirectory(const char* folder);
BOOL RemoveDirectoryEx(const char* folder, BOOL delete_files_first);
BOOL RecursiveDelete(const char* folder, BOOL keep_root);
// Drive and folder of path, without its final separator unless asked; the
// length, or 0 when it does not fit size with its terminator.
DWORD GetDriveAndDir(const char* path, char* buffer, DWORD size, BOOL keep_trailing_slash);
// folder_out gets drive and folder (with the final separator), name_out the
// name and extension; each at least MAX_PATH bytes, either may be null.
void SplitPathParts(const char* path, char* folder_out, char* name_out);
BOOL IsValidFileName(const char* name);
BOOL MakeTempFileName(const char* prefix, char* buffer, UINT unique);

constexpr UINT BIF_RETURNONLYFSDIRS = 0x0001;
constexpr UINT BIF_STATUSTEXT = 0x0004;
constexpr UINT BIF_EDITBOX = 0x0010;
constexpr UINT BIF_NEWDIALOGSTYLE = 0x0040;
constexpr UINT BIF_USENEWUI = BIF_NEWDIALOGSTYLE | BIF_EDITBOX;

// The folder picker, answered by the dialog layer's responder (scripted in
// tests, mirel-desktop answer in a running program). 1 with the chosen
// path, 0 when cancelled.
BOOL BrowseForFolder(char* path_out, const char* initial_folder, const char* title, BOOL new_style,
                     const char* status_text, HWND owner);
