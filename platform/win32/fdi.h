// The cabinet decompression interface (FDI): reads a cabinet file through
// the caller's memory and file callbacks and hands its entries to a
// notification callback, which decides per entry where the bytes go.
//
// The cabinet format read here: a header ("MSCF", version 1.x, optional
// reserved areas, optional names of the previous and next cabinet of a set),
// folder records, file records, then per folder its data blocks, each at
// most 32768 bytes once unpacked. Compression per folder: none (stored) or
// MSZIP (a "CK" signature, then a deflate stream per block whose history
// carries over from the block before; unpacked with zlib). Quantum and LZX
// folders fail with FDIERROR_BAD_COMPR_TYPE when an entry of theirs is
// extracted. A block's checksum is verified when it is not 0.
//
// Cabinet sets are not followed: an entry that continues from or into
// another cabinet is announced as fdintPARTIAL_FILE and not extracted.
//
// Every count, offset and length read from the file is checked before use;
// a cabinet whose records do not fit together fails with
// FDIERROR_CORRUPT_CABINET, a block that does not unpack to its stated size
// with FDIERROR_MDI_FAIL. Entry names are handed over as they are in the
// cabinet (at most 255 bytes): where an entry may be written is the
// notification callback's decision.
#pragma once

#include <cstdint>

#include "platform/winbase/windows_types.h"

using INT_PTR = intptr_t;
using USHORT = uint16_t;
using ULONG = uint32_t;
using HFDI = void*;

// Error codes of the interface, in ERF::erfOper.
enum FDIERROR : int {
    FDIERROR_NONE = 0,
    FDIERROR_CABINET_NOT_FOUND = 1,
    FDIERROR_NOT_A_CABINET = 2,
    FDIERROR_UNKNOWN_CABINET_VERSION = 3,
    FDIERROR_CORRUPT_CABINET = 4,
    FDIERROR_ALLOC_FAIL = 5,
    FDIERROR_BAD_COMPR_TYPE = 6,
    FDIERROR_MDI_FAIL = 7,
    FDIERROR_TARGET_FILE = 8,
    FDIERROR_RESERVE_MISMATCH = 9,
    FDIERROR_WRONG_CABINET = 10,
    FDIERROR_USER_ABORT = 11,
};

// Error record filled by FDICreate and by every later failing call.
struct ERF {
    int erfOper;  // an FDIERROR
    int erfType;  // a further code (the C runtime's errno where one applies)
    BOOL fError;
};

constexpr int cpuUNKNOWN = -1;
constexpr int cpu80286 = 0;
constexpr int cpu80386 = 1;

// Flags of the low-level file calls (as the C runtime numbers them).
constexpr int _O_RDONLY = 0x0000;
constexpr int _O_WRONLY = 0x0001;
constexpr int _O_RDWR = 0x0002;
constexpr int _O_APPEND = 0x0008;
constexpr int _O_CREAT = 0x0100;
constexpr int _O_TRUNC = 0x0200;
constexpr int _O_EXCL = 0x0400;
constexpr int _O_BINARY = 0x8000;
constexpr int _O_SEQUENTIAL = 0x0020;
constexpr int _S_IREAD = 0x0100;
constexpr int _S_IWRITE = 0x0080;

// Entry attributes in a cabinet.
constexpr USHORT _A_RDONLY = 0x01;
constexpr USHORT _A_HIDDEN = 0x02;
constexpr USHORT _A_SYSTEM = 0x04;
constexpr USHORT _A_ARCH = 0x20;
constexpr USHORT _A_EXEC = 0x40;
constexpr USHORT _A_NAME_IS_UTF = 0x80;

using PFNALLOC = void* (*)(ULONG cb);
using PFNFREE = void (*)(void* pv);
// Returns a file handle, or -1.
using PFNOPEN = INT_PTR (*)(char* file, int oflag, int pmode);
// Return the bytes moved, or (UINT)-1.
using PFNREAD = UINT (*)(INT_PTR hf, void* pv, UINT cb);
using PFNWRITE = UINT (*)(INT_PTR hf, void* pv, UINT cb);
using PFNCLOSE = int (*)(INT_PTR hf);
// seektype: SEEK_SET, SEEK_CUR, SEEK_END; returns the new position or -1.
using PFNSEEK = long (*)(INT_PTR hf, long dist, int seektype);

struct FDICABINETINFO {
    long cbCabinet;
    USHORT cFolders;
    USHORT cFiles;
    USHORT setID;
    USHORT iCabinet;
    BOOL fReserve;
    BOOL hasprev;
    BOOL hasnext;
};

enum FDINOTIFICATIONTYPE : int {
    fdintCABINET_INFO = 0,     // psz1 next cabinet, psz2 next disk, psz3 cabinet path
    fdintPARTIAL_FILE = 1,     // psz1 entry name; not extracted
    fdintCOPY_FILE = 2,        // psz1 entry name, cb size, date, time, attribs:
                               // return a handle to write to, 0 to skip, -1 to abort
    fdintCLOSE_FILE_INFO = 3,  // hf, psz1 name, date, time, attribs: close hf,
                               // return TRUE (FALSE aborts)
    fdintNEXT_CABINET = 4,     // never sent: sets are not followed
    fdintENUMERATE = 5,
};

struct FDINOTIFICATION {
    long cb;
    char* psz1;
    char* psz2;
    char* psz3;
    void* pv;  // the caller's user value
    INT_PTR hf;
    USHORT date;
    USHORT time;
    USHORT attribs;
    USHORT setID;
    USHORT iCabinet;
    USHORT iFolder;
    FDIERROR fdie;
};

// A return of -1 from any notification aborts the copy (FDIERROR_USER_ABORT).
using PFNFDINOTIFY = INT_PTR (*)(FDINOTIFICATIONTYPE type, FDINOTIFICATION* pfdin);

// A context holding the callbacks; null with perf filled when memory fails.
HFDI FDICreate(PFNALLOC pfnalloc, PFNFREE pfnfree, PFNOPEN pfnopen, PFNREAD pfnread,
               PFNWRITE pfnwrite, PFNCLOSE pfnclose, PFNSEEK pfnseek, int cpu_type, ERF* perf);
// TRUE with info filled when the open file hf starts with a cabinet header
// this interface reads; FALSE otherwise (perf tells why when it was not
// simply another kind of file).
BOOL FDIIsCabinet(HFDI hfdi, INT_PTR hf, FDICABINETINFO* info);
// Opens cabinet_path + cabinet_name read-only through pfnopen and goes
// through its entries in order (see FDINOTIFICATIONTYPE). TRUE when it ran
// through; FALSE with the context's ERF filled otherwise.
BOOL FDICopy(HFDI hfdi, char* cabinet_name, char* cabinet_path, int flags, PFNFDINOTIFY notify,
             void* decrypt, void* user);
BOOL FDIDestroy(HFDI hfdi);
