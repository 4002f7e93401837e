#include "platform/win32/create_process.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "platform/win32/file_system.h"

extern char** environ;

namespace mirel::win32 {

std::vector<std::string> SplitCommandLine(const std::string& line) {
    std::vector<std::string> words;
    size_t i = 0;
    const size_t n = line.size();
    while (true) {
        while (i < n && (line[i] == ' ' || line[i] == '\t')) ++i;
        if (i >= n) break;
        std::string word;
        bool quoted = false;
        for (; i < n; ++i) {
            const char c = line[i];
            if (!quoted && (c == ' ' || c == '\t')) break;
            if (c == '\\') {
                size_t slashes = 0;
                while (i < n && line[i] == '\\') {
                    ++slashes;
                    ++i;
                }
                if (i < n && line[i] == '"') {
                    word.append(slashes / 2, '\\');
                    if (slashes % 2 == 1) {
                        word += '"';
                        continue;
                    }
                    --i;  // the quote is read next round
                    continue;
                }
                word.append(slashes, '\\');
                --i;
                continue;
            }
            if (c == '"') {
                quoted = !quoted;
                continue;
            }
            word += c;
        }
        words.push_back(word);
    }
    return words;
}

}  // namespace mirel::win32

BOOL CreateProcessA(LPCSTR application, LPSTR command_line, void*, void*, BOOL, DWORD, void*,
                    LPCSTR, STARTUPINFOA*, PROCESS_INFORMATION* information) {
    std::vector<std::string> words =
        mirel::win32::SplitCommandLine(command_line != nullptr ? command_line : "");
    std::string program = application != nullptr ? application : "";
    if (program.empty()) {
        if (words.empty()) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        program = words[0];
    }
    if (words.empty()) words.push_back(program);
    std::string path;
    if (!mirel::win32::MapPath(program.c_str(), &path)) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return FALSE;
    }
    if (access(path.c_str(), F_OK) != 0) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return FALSE;
    }
    if (access(path.c_str(), X_OK) != 0) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int error = posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv.data(), environ);
    if (error != 0) {
        SetLastError(error == ENOENT ? ERROR_FILE_NOT_FOUND : ERROR_ACCESS_DENIED);
        return FALSE;
    }
    // Reaped when it ends; nobody waits for it otherwise.
    std::thread([pid] {
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    if (information != nullptr) {
        information->hProcess = nullptr;
        information->hThread = nullptr;
        information->dwProcessId = static_cast<DWORD>(pid);
        information->dwThreadId = 0;
    }
    return TRUE;
}
