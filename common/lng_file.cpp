#include "common/lng_file.h"

#include <cstring>
#include <string>

#include "common/cab_extract.h"
#include "common/file_utils.h"
#include "common/language_table.h"
#include "common/log.h"
#include "common/registry.h"
#include "platform/win32/create_file.h"
#include "platform/win32/file_system.h"
#include "platform/win32/named_pipe.h"
#include "platform/win32/overlapped.h"

namespace {

constexpr const char* kCabinetName = "jxvoiplng.cab";

std::string FolderOf(const std::string& path) {
    const size_t cut = path.find_last_of("\\/");
    return cut == std::string::npos ? std::string() : path.substr(0, cut);
}

// The first line of the file, at most 63 characters, without its end; false
// when the file cannot be read or is empty.
bool ReadFirstLine(const char* path, std::string* line) {
    HANDLE f = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (f == INVALID_HANDLE_VALUE) return false;
    char buffer[64] = {};
    DWORD got = 0;
    const BOOL read = ReadFile(f, buffer, 63, &got, nullptr);
    CloseHandle(f);
    if (!read || got == 0) return false;
    buffer[got] = '\0';
    line->assign(buffer, std::strcspn(buffer, "\r\n"));
    return true;
}

}  // namespace

BOOL PrepareLngFile(const char* lng_path, const char* section) {
    if (lng_path == nullptr || section == nullptr) return FALSE;
    // The cabinet: the installation folder's, else the program's own.
    char folder[MAX_PATH + 1] = "";
    const std::string swKey = CLanguageTable::GetAdapterSwKey();
    if (!swKey.empty()) {
        CRegistry reg(HKEY_LOCAL_MACHINE, swKey.c_str());
        reg.ReadString("SoftwareInstallationFolder", folder, sizeof folder);
    }
    LogMessage("PrepareLngFile>> Installation folder - %s", folder);
    std::string cabinet = std::string(folder) + "\\" + kCabinetName;
    if (folder[0] == '\0' || !PathExists(cabinet.c_str())) {
        char module[MAX_PATH] = "";
        GetModuleFileNameA(nullptr, module, sizeof module);
        cabinet = FolderOf(module) + "\\" + kCabinetName;
    }

    const std::string expected = std::string("English1252=") + section;
    if (GetFileAttributesA(lng_path) != INVALID_FILE_ATTRIBUTES) {
        std::string first;
        if (!ReadFirstLine(lng_path, &first)) return FALSE;
        if (first == expected) return TRUE;
        DeleteFileA(lng_path);
    }

    // An extraction counts when the entry is then in the Windows folder: a
    // cabinet without the machine's language leaves the next one to try, and
    // the Windows folder's cabinet is deleted only once it served.
    char windows[MAX_PATH];
    GetWindowsDirectoryA(windows, sizeof windows);
    const std::string entry = std::string(section) + ".txt";
    const std::string extracted = std::string(windows) + "\\" + entry;
    auto extract = [&](const std::string& cab) {
        return CabExtractFile(cab.c_str(), windows, entry.c_str(), FALSE, nullptr, nullptr) &&
               GetFileAttributesA(extracted.c_str()) != INVALID_FILE_ATTRIBUTES;
    };
    if (!extract(cabinet)) {
        const std::string fallback = std::string(windows) + "\\" + kCabinetName;
        if (!extract(fallback)) return FALSE;
        DeleteFileA(fallback.c_str());
    }
    const std::string target = std::string(windows) + "\\jxvoip.lng";
    if (!MoveFileA(extracted.c_str(), target.c_str())) {
        DeleteFileA(extracted.c_str());
        return FALSE;
    }
    return TRUE;
}
