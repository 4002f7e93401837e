// The open-file limit as the process's sockets meet it.
//
// With no descriptor left (EMFILE, ENFILE) or no memory for one more socket
// (ENOBUFS, ENOMEM), a listener cannot take a connection (accept_gate.h) and
// a client cannot make one. Each says so with one line on standard error for
// each time the process reaches its limit, not for each try, naming what
// cannot be done, why and the limit:
//
//   desktop: cannot take a new connection (Too many open files, open-file
//   limit 32): new connections wait until one ends
//   pipe VADOV.IOMAN: cannot connect (Too many open files, open-file limit
//   32): new connections fail until a file is closed
#pragma once

#include <string>

namespace mirel::win32 {

// Whether errno error is one of the limit's.
bool AtFileLimit(int error);

// The process's open-file limit now (RLIMIT_NOFILE's soft limit).
unsigned long long OpenFileLimit();

// "WHAT: cannot DOING (REASON, open-file limit N): THEN" on standard error,
// REASON being error's text and N the process's limit now.
void SayFileLimit(const std::string& what, const char* doing, int error, const char* then);

// A client's try to connect to what (the pipe's socket, "pipe VADOV.IOMAN")
// got as far as a call that makes a descriptor: error is that call's errno,
// 0 when it made one. The first try to what that fails at the limit says
// so; the next one only after a try of the process has made its descriptor
// again (the limit was left, and is reached anew).
void NoteConnectTry(const std::string& what, int error);

}  // namespace mirel::win32
