// Win32 named pipes on Unix-domain stream sockets (see pipe_path.h for where
// they live).
//
// The instances of one pipe name in a server process share one listening
// socket; ConnectNamedPipe on an instance takes the next client from it. A
// client of another user is refused: the server reads its peer's credentials
// and closes such a connection unseen, so only the user's own programs reach
// a pipe. Byte mode only. Writing never raises SIGPIPE: when the peer has
// gone, reads and peeks fail with ERROR_BROKEN_PIPE and writes with
// ERROR_NO_DATA.
#pragma once

#include "platform/win32/overlapped.h"

// No descriptor left in the process (or the system) for a client's socket.
constexpr DWORD ERROR_TOO_MANY_OPEN_FILES = 4;

constexpr DWORD PIPE_ACCESS_INBOUND = 0x1;
constexpr DWORD PIPE_ACCESS_OUTBOUND = 0x2;
constexpr DWORD PIPE_ACCESS_DUPLEX = 0x3;
constexpr DWORD FILE_FLAG_FIRST_PIPE_INSTANCE = 0x00080000;
constexpr DWORD FILE_FLAG_OVERLAPPED = 0x40000000;
constexpr DWORD PIPE_TYPE_BYTE = 0x0;
constexpr DWORD PIPE_TYPE_MESSAGE = 0x4;
constexpr DWORD PIPE_READMODE_BYTE = 0x0;
constexpr DWORD PIPE_READMODE_MESSAGE = 0x2;
constexpr DWORD PIPE_WAIT = 0x0;
constexpr DWORD PIPE_NOWAIT = 0x1;
constexpr DWORD PIPE_UNLIMITED_INSTANCES = 255;
constexpr DWORD NMPWAIT_USE_DEFAULT_WAIT = 0;
constexpr DWORD NMPWAIT_WAIT_FOREVER = 0xFFFFFFFF;
constexpr DWORD GENERIC_READ = 0x80000000;
constexpr DWORD GENERIC_WRITE = 0x40000000;
constexpr DWORD OPEN_EXISTING = 3;
constexpr DWORD FILE_ATTRIBUTE_NORMAL = 0x80;

// A server instance of name. Fails (INVALID_HANDLE_VALUE) with
// ERROR_INVALID_NAME / ERROR_BAD_PATHNAME for a bad name, ERROR_NOT_SUPPORTED
// for message mode, ERROR_INVALID_PARAMETER for an instance count outside
// 1..255, ERROR_PIPE_BUSY when the name's instances are all made,
// ERROR_ACCESS_DENIED when another process serves the name (or this one does
// and FILE_FLAG_FIRST_PIPE_INSTANCE is given). Buffer sizes, the default
// time-out and the security attributes are accepted and not used: the
// socket's own buffers apply and the directory and peer check give the
// access rule.
HANDLE CreateNamedPipeA(LPCSTR name, DWORD open_mode, DWORD pipe_mode, DWORD max_instances,
                        DWORD out_buffer_size, DWORD in_buffer_size, DWORD default_timeout,
                        void* security);

// Waits for a client on a server instance. TRUE when one connected during a
// blocking call. FALSE with ERROR_PIPE_CONNECTED when a client is already
// there (connected before the call, or still connected), ERROR_NO_DATA when
// the instance's client has gone and DisconnectNamedPipe was not called yet,
// ERROR_PIPE_LISTENING for a PIPE_NOWAIT instance with no client waiting,
// ERROR_IO_PENDING for an overlapped handle (ov's event is set once a client
// connects).
BOOL ConnectNamedPipe(HANDLE pipe, LPOVERLAPPED ov);
// Ends the instance's connection (the client sees a broken pipe); the
// instance can then connect again. Pending operations end with
// ERROR_PIPE_NOT_CONNECTED.
BOOL DisconnectNamedPipe(HANDLE pipe);
// TRUE when a server serves name (a live process holds it), at once; FALSE
// with ERROR_FILE_NOT_FOUND when none does, ERROR_TOO_MANY_OPEN_FILES when
// the process has no descriptor left to look (said once on standard error,
// file_limit.h). The socket backlog takes every client, so there is never a
// time-out to wait for.
BOOL WaitNamedPipeA(LPCSTR name, DWORD timeout);
// Bytes waiting to be read, without consuming them: up to size of them into
// buffer (may be null). FALSE with ERROR_BROKEN_PIPE once the peer has gone
// and nothing is left to read.
BOOL PeekNamedPipe(HANDLE pipe, LPVOID buffer, DWORD size, LPDWORD read, LPDWORD total_available,
                   LPDWORD left_this_message);
// Not a Win32 call: waits like WaitForMultipleObjects (any of count
// handles, at most MAXIMUM_WAIT_OBJECTS - 1) and also ends, with
// WAIT_OBJECT_0 + count, as soon as pipe has bytes to read or its
// connection has ended or is missing: what an overlapped zero-byte read
// would signal. On the real clock the calling thread watches the socket
// itself; on the virtual clock the zero-byte read goes through the I/O
// thread. WAIT_FAILED with ERROR_INVALID_HANDLE for a pipe handle that is not
// one, else as WaitForMultipleObjects.
DWORD WaitForPipeDataOrObjects(HANDLE pipe, DWORD count, const HANDLE* handles, DWORD milliseconds);
// The process id of the client of a connected server instance.
BOOL GetNamedPipeClientProcessId(HANDLE pipe, DWORD* process_id);

// Opens the client end of a pipe (CreateFileA calls this for pipe names).
// FALSE-like INVALID_HANDLE_VALUE with ERROR_FILE_NOT_FOUND when nobody
// serves the name, ERROR_TOO_MANY_OPEN_FILES at the open-file limit (said
// once on standard error, file_limit.h), ERROR_INVALID_NAME for a name
// whose socket path is too long.
HANDLE OpenPipeClient(LPCSTR name, DWORD access, DWORD flags);
