// Why a file or a folder cannot be opened or made at a path, in the words a
// program gives a person: the folder it would go into is missing or is no
// folder, lies in the kernel's proc or sys file system (which takes nothing
// new) or on a file system mounted read-only, is not the user's to write in,
// or the path is a symbolic link whose target is not there.
#pragma once

#include <string>

namespace mirel::win32 {

// The folder a path names its last part in: "/" for a part in the root,
// "." for a bare name; slashes at the end are not a part.
std::string FolderOf(const std::string& path);

// Whether the file system holding path (or, when path is not there, the
// nearest folder on its way that is) is mounted read-only.
bool OnReadOnlyFileSystem(const std::string& path);

// Where a symbolic link at path points (from its own folder when the link is
// relative; through a link to a link, the path missing at the end), when
// path is such a link and what it points to is not there; "" for anything
// else.
std::string DanglingLinkTarget(const std::string& path);

// Why nothing of the kind (a folder when folder is true, else a file) can be
// made at path: "no folder PARENT", "PARENT is not a folder", "/proc is in
// the kernel's proc file system, which takes no files", "PARENT is on a
// read-only file system", "no permission in PARENT", "PATH is a symbolic
// link to TARGET, which is not there[: why TARGET cannot be made]"; "" when
// none of these holds. Of the path itself only a dangling link is looked at
// (a folder is never made through one, a file is made at its target).
std::string MakePathProblem(const std::string& path, bool folder);

// The same for an attempt that failed with the errno error: "" unless the
// error is one of those these words explain (ENOENT, ENOTDIR, EACCES, EPERM,
// EROFS, EEXIST); for any other the system's own reason says more.
std::string MakePathProblem(const std::string& path, bool folder, int error);

// Why opening or making path failed with the errno error, never "": the
// words of MakePathProblem where they explain it, else the system's own
// reason ("No space left on device").
std::string OpenFailure(const std::string& path, bool folder, int error);

}  // namespace mirel::win32
