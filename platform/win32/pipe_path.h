// Where named pipes live on this system: one Unix-domain stream socket per
// pipe name in a private directory of the user.
//
// The directory is $MIREL_PIPE_DIR when set (tests), else
// $XDG_RUNTIME_DIR/mirel, else /tmp/mirel-<uid>. It is created with mode 0700,
// must belong to the user and is put back to 0700 when it is wider.
// \\.\pipe\VADOV\IOMAN becomes the socket VADOV.IOMAN there; beside it the
// server holds a write lock on the lock file .VADOV.IOMAN.lock while it
// serves the name (an open-file-description record lock: it goes with the
// server's descriptor, and a client tests it without taking anything, so
// clients looking at once never make a name look served, nor keep a
// starting server from it).
#pragma once

#include <cstddef>
#include <string>

#include "platform/winbase/windows_types.h"

constexpr DWORD ERROR_INVALID_NAME = 123;

namespace mirel::win32 {

// True when name has the form of a pipe name: \\<server>\pipe\<rest> (the
// word "pipe" in any case).
bool IsPipeName(const char* name);

struct PipePaths {
    std::string socket;
    std::string lock;
};

// The socket and lock paths of a pipe name; makes sure the directory exists
// and is private. False with the error to report: ERROR_BAD_PATHNAME for a
// remote server, ERROR_INVALID_NAME for a name part that is empty, too long,
// starts with '.', holds '/', control characters or an empty component,
// ERROR_ACCESS_DENIED or ERROR_PATH_NOT_FOUND for an unusable directory.
bool MapPipeName(const char* name, PipePaths* paths, DWORD* error);

// The most characters a Unix-domain socket's path may have (the kernel's
// sun_path less its terminating NUL).
constexpr size_t kMaxSocketPath = 107;

// The most characters of the name of a socket in the pipe folder: a pipe's
// (with the '~' of one being set up) and the desktop's "desktop/s<slot>". A
// folder whose path leaves this much room takes every socket of the system.
constexpr size_t kMaxSocketName = 20;

// Why the socket name (any socket's, up to kMaxSocketName characters, when
// name is empty) cannot be made in folder dir, for a person, to follow the
// folder's name: "has 119 characters, too long for a socket: with a
// socket's name, a path in it takes up to 140, and a socket's path may take
// 107 at most (a folder of at most 86 characters will do)"; "" when it can.
std::string SocketPathProblem(const std::string& dir, const std::string& name = "");

// The directory in use (created if needed); false with error when unusable.
bool PipeDirectory(std::string* dir, DWORD* error);

// Why the pipe directory in use cannot be used, for a person: "the pipe
// folder DIR is not a folder" ("is a symbolic link (to T), not a folder",
// "belongs to another user", "cannot be made (no folder PARENT)", "has N
// characters, too long for a socket: ...", ...); "" when it can. dir gets
// the directory.
std::string PipeDirectoryProblem(std::string* dir);
// The same for the pipe directory and then the desktop directory in it.
std::string DesktopDirectoryProblem();

// The desktop directory inside it ("desktop", also private): the sockets of
// the processes with windows, the registered message names and the lock
// files of named mutexes (see platform/desktop/README.md).
bool DesktopDirectory(std::string* dir, DWORD* error);

// Takes the serving lock on an open lock file for as long as fd stays open
// (fd open for writing); false when another server holds it.
bool HoldPipeLock(int fd);

// Whether a server holds the serving lock of the open lock file fd; takes
// nothing.
bool PipeLockHeld(int fd);

}  // namespace mirel::win32
