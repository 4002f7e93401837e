// Kernel-object handles of the Win32 layer.
//
// A HANDLE names one object in a process-wide table. Handle values are never
// reused, so a handle that was closed stays invalid instead of silently
// naming a newer object. Objects are shared: a call that works on an object
// holds a reference, so CloseHandle from another thread never frees an
// object under a running call.
#pragma once

#include <memory>

#include "platform/winbase/windows_types.h"

using HANDLE = void*;
using LPHANDLE = HANDLE*;

// The value CreateFile and CreateNamedPipe return on failure.
inline HANDLE const INVALID_HANDLE_VALUE = reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1));

namespace mirel::win32 {

// Base of every object a handle can name.
class HandleObject {
  public:
    virtual ~HandleObject() = default;
    // Called once when the last handle to the object is closed, before the
    // table lets go of its reference (pipes close their sockets here).
    virtual void OnClose() {}
};

// Enters obj in the table and returns its new handle.
HANDLE InsertHandle(std::shared_ptr<HandleObject> obj);

// The object named by h, or null for a closed or unknown handle.
std::shared_ptr<HandleObject> LookupHandle(HANDLE h);

// The object named by h when it is a T, else null.
template <typename T>
std::shared_ptr<T> LookupHandleAs(HANDLE h) {
    return std::dynamic_pointer_cast<T>(LookupHandle(h));
}

}  // namespace mirel::win32

// Closes a handle: FALSE with ERROR_INVALID_HANDLE for an unknown one.
BOOL CloseHandle(HANDLE h);
