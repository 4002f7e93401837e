// CreateProcessA: starts a program as a process of its own.
//
// The program is the application name when one is given (a Windows path,
// mapped as file_system.h says), else the first word of the command line.
// The command line is split into the program's arguments as the target's
// C run-time splits it: words at blanks and tabs, "..." keeps blanks inside
// a word, \" is a quote; the first word is the program's own name. The
// child inherits the environment; handles are never inherited. A started
// child is not waited for: it is reaped when it ends, and from then on its
// number may be given to any other process.
#pragma once

#include <string>
#include <vector>

#include "platform/win32/handle_table.h"
#include "platform/winbase/windows_types.h"

struct STARTUPINFOA {
    DWORD cb;
};

struct PROCESS_INFORMATION {
    HANDLE hProcess;
    HANDLE hThread;
    DWORD dwProcessId;
    DWORD dwThreadId;
};

// FALSE with the last error ERROR_FILE_NOT_FOUND (no such program),
// ERROR_ACCESS_DENIED (not executable) or ERROR_INVALID_PARAMETER (neither
// application nor command line). information gets the process id; its
// handles are null (nothing to close).
BOOL CreateProcessA(LPCSTR application, LPSTR command_line, void* process_attributes,
                    void* thread_attributes, BOOL inherit_handles, DWORD creation_flags,
                    void* environment, LPCSTR current_directory, STARTUPINFOA* startup,
                    PROCESS_INFORMATION* information);

namespace mirel::win32 {

// The words of a command line, split as above.
std::vector<std::string> SplitCommandLine(const std::string& command_line);

// Whether a process CreateProcessA started in this process has not ended
// yet. Exact: a look by its number alone (kill(pid, 0), /proc) may find
// another process that was given the number since.
bool ChildProcessRuns(DWORD pid);

// Sends the signal to a process CreateProcessA started in this process if
// it has not ended; false once it has (nothing is sent, to no other process
// either).
bool SignalChildProcess(DWORD pid, int signal_number);

}  // namespace mirel::win32
