// Object manager: counted kernel objects and handles.
//
// Objects (devices, files, drivers, threads, events made through handles)
// carry a header in front of their body with the pointer count and the type.
// ObReferenceObject and ObDereferenceObject work on the body address; the
// last dereference deletes the object (deferred to the worker thread when
// its type needs PASSIVE_LEVEL and the caller is above it).
#pragma once

#include "platform/kernel/ntdef.h"

struct OBJECT_TYPE {
    const char* Name;
    // Called once the last reference is gone, before the memory is freed.
    void (*Delete)(PVOID body);
    // Delete must run at PASSIVE_LEVEL.
    BOOLEAN DeleteAtPassive;
};
using POBJECT_TYPE = OBJECT_TYPE*;

LONG_PTR ObReferenceObject(PVOID object);
LONG_PTR ObDereferenceObject(PVOID object);
// Takes a reference when object is of type (any type when type is nullptr).
NTSTATUS ObReferenceObjectByPointer(PVOID object, ACCESS_MASK access, POBJECT_TYPE type,
                                    KPROCESSOR_MODE mode);
// Takes a reference on the object behind handle. STATUS_INVALID_HANDLE for an
// unknown handle, STATUS_OBJECT_TYPE_MISMATCH for another type.
NTSTATUS ObReferenceObjectByHandle(HANDLE handle, ACCESS_MASK access, POBJECT_TYPE type,
                                   KPROCESSOR_MODE mode, PVOID* object, PVOID handle_information);
// Closes a handle (and drops the reference it held).
NTSTATUS ZwClose(HANDLE handle);

namespace mirel::kernel {

// A new object of type with a zeroed body of body_size bytes and one
// reference; nullptr when the pool refuses.
PVOID ObCreateObject(POBJECT_TYPE type, SIZE_T body_size);
// A handle for object; the handle holds a reference of its own.
NTSTATUS ObInsertHandle(PVOID object, PHANDLE handle);
POBJECT_TYPE ObGetObjectType(PVOID object);
LONG_PTR ObGetPointerCount(PVOID object);
// Handles still open (for leak checks in tests).
ULONG ObHandlesOpen();

}  // namespace mirel::kernel
