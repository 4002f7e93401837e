/*
 * Carries the Windows library calls over to the dynamic loader: a name is mapped to a Linux file
 * name and opened, and the loader's own handle serves as the HMODULE. These handles are not in the
 * handle table, so FreeLibrary releases them, not CloseHandle.
 */
#include "platform/win32/library.h"

#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "platform/win32/file_system.h"

namespace mirel::win32 {

bool MapLibraryPath(const char* name, std::string* path) {
    if (name == nullptr || name[0] == '\0') return false;
    // A drive letter without a separator, as in "C:x.dll", also counts as a folder and goes
    // through MapPath.
    const bool has_folder = std::strchr(name, '\\') != nullptr ||
                            std::strchr(name, '/') != nullptr ||
                            (name[0] != '\0' && name[1] == ':');
    if (has_folder) {
        if (!MapPath(name, path)) return false;
    } else {
        *path = name;
    }
    const size_t n = path->size();
    // For "Zlib.DLL" n is 8: the dot is at 4 and the letters from 5 match in any case, giving
    // "Zlib.so". Testing n >= 4 first keeps n - 4 from wrapping.
    if (n >= 4 && (*path)[n - 4] == '.' && strncasecmp(path->c_str() + n - 3, "dll", 3) == 0)
        path->replace(n - 4, 4, ".so");
    return true;
}

}  // namespace mirel::win32

HMODULE LoadLibraryA(LPCSTR name) {
    std::string path;
    if (!mirel::win32::MapLibraryPath(name, &path)) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) SetLastError(ERROR_MOD_NOT_FOUND);
    return handle;
}

FARPROC GetProcAddress(HMODULE module, LPCSTR name) {
    if (module == nullptr || name == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    void* symbol = dlsym(module, name);
    if (symbol == nullptr) {
        SetLastError(ERROR_PROC_NOT_FOUND);
        return nullptr;
    }
    FARPROC proc = nullptr;
    static_assert(sizeof proc == sizeof symbol);
    // Copies the bytes because C++ supports a cast from an object pointer to a function pointer
    // only conditionally.
    std::memcpy(&proc, &symbol, sizeof proc);
    return proc;
}

BOOL FreeLibrary(HMODULE module) {
    if (module == nullptr || dlclose(module) != 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return TRUE;
}

DWORD GetModuleFileNameA(void* module, LPSTR buffer, DWORD size) {
    if (buffer == nullptr || size == 0) return 0;
    std::string file;
    if (module == nullptr) {
        char exe[4096];
        // readlink writes no terminator, so the returned count sets the length.
        const ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
        if (n <= 0) return 0;
        file.assign(exe, static_cast<size_t>(n));
    } else {
        link_map* map = nullptr;
        if (dlinfo(module, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr || map->l_name == nullptr)
            return 0;
        file = map->l_name;
    }
    // One byte is kept for the NUL: size 5 gives at most 4 characters. The check for size 0 above
    // keeps size - 1 from wrapping.
    const DWORD len = std::min<DWORD>(static_cast<DWORD>(file.size()), size - 1);
    std::memcpy(buffer, file.data(), len);
    buffer[len] = '\0';
    return len;
}
