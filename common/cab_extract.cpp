/*
 * Unpacks a cabinet through the FDI interface, which does its memory and file work through the
 * small callbacks here. CabExtractFile first opens the cabinet itself to check that it is one,
 * then has FDICopy go through the entries. FDICopy calls Notify for each entry, once to ask where
 * its bytes go and again when they are written. The caller's choices travel to Notify in an
 * Extraction, passed as the user pointer.
 */
#include "common/cab_extract.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "common/log.h"
#include "platform/win32/create_file.h"
#include "platform/win32/fdi.h"
#include "platform/win32/file_system.h"
#include "platform/win32/named_pipe.h"
#include "platform/win32/overlapped.h"

namespace {

void* CabAlloc(ULONG cb) {
    return std::malloc(cb);
}
void CabFree(void* p) {
    std::free(p);
}

HANDLE ToHandle(INT_PTR hf) {
    return reinterpret_cast<HANDLE>(hf);
}

// Turns C runtime open flags into Win32 access and creation values. The flags Notify passes,
// _O_CREAT, _O_WRONLY and _O_TRUNC, give GENERIC_WRITE with CREATE_ALWAYS, so an existing file is
// replaced. Failure is -1, the value FDI takes as a failed open.
INT_PTR CabOpen(char* file, int oflag, int) {
    DWORD access = GENERIC_READ;
    // The low two bits are one number, not separate flags, and _O_RDONLY is 0, so they are
    // compared as a whole.
    if ((oflag & 3) == _O_WRONLY) access = GENERIC_WRITE;
    if ((oflag & 3) == _O_RDWR) access = GENERIC_READ | GENERIC_WRITE;
    DWORD creation = OPEN_EXISTING;
    // The combinations with _O_CREAT are tested before _O_CREAT alone, which would otherwise catch
    // them all.
    if ((oflag & _O_CREAT) && (oflag & _O_EXCL)) {
        creation = CREATE_NEW;
    } else if ((oflag & _O_CREAT) && (oflag & _O_TRUNC)) {
        creation = CREATE_ALWAYS;
    } else if (oflag & _O_CREAT) {
        creation = OPEN_ALWAYS;
    } else if (oflag & _O_TRUNC) {
        creation = TRUNCATE_EXISTING;
    }
    HANDLE h = CreateFileA(file, access, FILE_SHARE_READ, nullptr, creation, 0, nullptr);
    return h == INVALID_HANDLE_VALUE ? -1 : reinterpret_cast<INT_PTR>(h);
}

UINT CabRead(INT_PTR hf, void* p, UINT cb) {
    DWORD got = 0;
    // 0 is a valid answer at the end of the file, so an error must be -1 instead.
    return ReadFile(ToHandle(hf), p, cb, &got, nullptr) ? got : static_cast<UINT>(-1);
}

UINT CabWrite(INT_PTR hf, void* p, UINT cb) {
    DWORD put = 0;
    return WriteFile(ToHandle(hf), p, cb, &put, nullptr) ? put : static_cast<UINT>(-1);
}

int CabClose(INT_PTR hf) {
    return CloseHandle(ToHandle(hf)) ? 0 : -1;
}

long CabSeek(INT_PTR hf, long dist, int seektype) {
    const DWORD method = seektype == SEEK_CUR   ? FILE_CURRENT
                         : seektype == SEEK_END ? FILE_END
                                                : FILE_BEGIN;
    const DWORD pos = SetFilePointer(ToHandle(hf), static_cast<LONG_W>(dist), nullptr, method);
    return pos == INVALID_SET_FILE_POINTER ? -1 : static_cast<long>(pos);
}

struct Extraction {
    const char* file_name;
    bool list_only;
    CabExtractCallback callback;
    void* user;
    std::string target;  // with its final separator
};

// True for an entry name that names a file right inside the target folder.
bool StaysInTarget(const char* name) {
    // The test is by text alone, so a name such as "a..b.txt" is refused too. A colon could name a
    // drive or a stream of another file.
    return name[0] != '\0' && std::strstr(name, "..") == nullptr &&
           std::strpbrk(name, "\\/:") == nullptr;
}

// The meaning of the result depends on the type. For fdintCOPY_FILE, 0 skips the entry, -1 stops
// the whole copy and any other value is the handle to write to; for fdintCLOSE_FILE_INFO, TRUE
// goes on.
INT_PTR Notify(FDINOTIFICATIONTYPE type, FDINOTIFICATION* n) {
    auto* x = static_cast<Extraction*>(n->pv);
    switch (type) {
        case fdintCOPY_FILE: {
            // Comes before the name check, so entries that were not asked for cause no log line.
            if (x->file_name != nullptr && strcasecmp(x->file_name, n->psz1) != 0) return 0;
            if (!StaysInTarget(n->psz1)) {
                LogMessage("CabExtractFile: entry '%s' skipped: its name leaves the target folder",
                           n->psz1);
                return 0;
            }
            if (x->callback != nullptr) x->callback(n->psz1, x->user);
            if (x->list_only) return 0;
            std::string path = x->target + n->psz1;
            // If the file cannot be created, the -1 ends the extraction, not just this entry.
            return CabOpen(path.data(), _O_BINARY | _O_CREAT | _O_WRONLY | _O_TRUNC,
                           _S_IREAD | _S_IWRITE);
        }
        case fdintCLOSE_FILE_INFO: {
            // Closing is left to this notification. It must come first, because the file is opened
            // again below with no sharing.
            CabClose(n->hf);
            const std::string path = x->target + n->psz1;
            FILETIME local{};
            FILETIME utc{};
            // The cabinet holds a DOS date and time in local time, while SetFileTime wants UTC.
            // Creation and last write time are set, last access is left. If a step fails, the file
            // keeps its present times and the extraction goes on.
            if (DosDateTimeToFileTime(n->date, n->time, &local) &&
                LocalFileTimeToFileTime(&local, &utc)) {
                HANDLE h = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                       OPEN_EXISTING, 0, nullptr);
                if (h != INVALID_HANDLE_VALUE) {
                    SetFileTime(h, &utc, nullptr, &utc);
                    CloseHandle(h);
                }
            }
            // Done last, since a file already marked read-only could not be opened for writing to
            // set its times. The mask drops bits of attribs that are not file attributes.
            SetFileAttributesA(path.c_str(),
                               n->attribs & (_A_RDONLY | _A_HIDDEN | _A_SYSTEM | _A_ARCH));
            return TRUE;
        }
        default:
            return 0;
    }
}

}  // namespace

const char* CabErrorText(int code) {
    switch (code) {
        case FDIERROR_NONE:
            return "No error";
        case FDIERROR_CABINET_NOT_FOUND:
            return "Cabinet not found";
        case FDIERROR_NOT_A_CABINET:
            return "Not a cabinet";
        case FDIERROR_UNKNOWN_CABINET_VERSION:
            return "Unknown cabinet version";
        case FDIERROR_CORRUPT_CABINET:
            return "Corrupt cabinet";
        case FDIERROR_ALLOC_FAIL:
            return "Memory allocation failed";
        case FDIERROR_BAD_COMPR_TYPE:
            return "Unknown compression type";
        case FDIERROR_MDI_FAIL:
            return "Failure decompressing data";
        case FDIERROR_TARGET_FILE:
            return "Failure writing to target file";
        case FDIERROR_RESERVE_MISMATCH:
            return "Cabinets in set have different RESERVE sizes";
        case FDIERROR_WRONG_CABINET:
            return "Cabinet returned on fdintNEXT_CABINET is incorrect";
        case FDIERROR_USER_ABORT:
            return "User aborted";
        default:
            return "Unknown error";
    }
}

BOOL CabExtractFile(const char* cabinet, const char* target_folder, const char* file_name,
                    BOOL list_only, CabExtractCallback callback, void* user) {
    if (cabinet == nullptr || target_folder == nullptr) return FALSE;
    // FDI writes its error codes here, so erf must live as long as hfdi.
    ERF erf{};
    HFDI hfdi =
        FDICreate(CabAlloc, CabFree, CabOpen, CabRead, CabWrite, CabClose, CabSeek, cpu80386, &erf);
    if (hfdi == nullptr) {
        LogMessage("FDICreate() failed: code %d [%s]", erf.erfOper, CabErrorText(erf.erfOper));
        return FALSE;
    }
    std::string cabinetCopy = cabinet;
    const INT_PTR hf = CabOpen(cabinetCopy.data(), _O_BINARY | _O_RDONLY | _O_SEQUENTIAL, 0);
    if (hf == -1) {
        LogMessage("Unable to open '%s' for input.Error %d", cabinet,
                   static_cast<int>(GetLastError()));
        FDIDestroy(hfdi);
        return FALSE;
    }
    FDICABINETINFO info{};
    const BOOL isCabinet = FDIIsCabinet(hfdi, hf, &info);
    // FDICopy opens the cabinet again by folder and name, so this handle serves only the check.
    CabClose(hf);
    if (!isCabinet) {
        LogMessage("File '%s' isn't a CAB-file!", cabinet);
        FDIDestroy(hfdi);
        return FALSE;
    }

    // The cabinet's folder (with its separator) and name.
    const char* slash = std::strrchr(cabinet, '\\');
    const char* other = std::strrchr(cabinet, '/');
    // The later separator wins: "C:\lng/a.cab" gives the folder "C:\lng/" and the name "a.cab".
    // FDI puts the two together as they are, so the folder keeps its separator.
    if (other != nullptr && (slash == nullptr || other > slash)) slash = other;
    std::string folder = slash != nullptr ? std::string(cabinet, slash + 1 - cabinet) : "";
    std::string name = slash != nullptr ? slash + 1 : cabinet;

    Extraction x{file_name, list_only != FALSE, callback, user, target_folder};
    // Notify appends the entry name directly, so the separator has to be there already.
    if (x.target.empty() || (x.target.back() != '\\' && x.target.back() != '/')) x.target += '\\';
    // Skipped entries do not count as failures: the result can be TRUE with nothing written.
    const BOOL copied = FDICopy(hfdi, name.data(), folder.data(), 0, Notify, nullptr, &x);
    if (!copied)
        LogMessage("FDICopy() failed: code %d [%s]", erf.erfOper, CabErrorText(erf.erfOper));
    FDIDestroy(hfdi);
    return copied;
}
