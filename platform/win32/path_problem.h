// Why a file or a folder cannot be made at a path, in the words a program
// gives a person: the folder it would go into is missing or is no folder,
// lies in the kernel's proc or sys file system (which takes nothing new), or
// is not the user's to write in.
#pragma once

#include <string>

namespace mirel::win32 {

// The folder a path names its last part in: "/" for a part in the root,
// "." for a bare name; slashes at the end are not a part.
std::string FolderOf(const std::string& path);

// Why nothing of the kind (a folder when folder is true, else a file) can be
// made at path: "no folder PARENT", "PARENT is not a folder", "/proc is in
// the kernel's proc file system, which takes no files", "no permission in
// PARENT"; "" when none of these holds. The path itself is not looked at.
std::string MakePathProblem(const std::string& path, bool folder);

// The same for an attempt that failed with the errno error: "" unless the
// error is one of those these words explain (ENOENT, ENOTDIR, EACCES, EPERM,
// EROFS); for any other the system's own reason says more.
std::string MakePathProblem(const std::string& path, bool folder, int error);

}  // namespace mirel::win32
