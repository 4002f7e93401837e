/*
 * Starts programs with posix_spawn and keeps the set of children whose process numbers still
 * belong to them. CreateProcessA splits the command line, checks the program's path, spawns it,
 * records its number and leaves it to a detached thread running Reap. The query and the signaller
 * look in the same set under the same mutex. A number leaves the set before the last waitpid gives
 * it back to the system, so one found there cannot have passed to another process.
 */
#include "platform/win32/create_process.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <mutex>
#include <thread>
#include <unordered_set>

#include "platform/win32/file_system.h"

extern char** environ;

namespace mirel::win32 {

namespace {

// The children started here that have not been reaped: their numbers are
// theirs until then. Never freed: a reaping thread may outlive main.
struct Children {
    std::mutex mutex;
    std::unordered_set<pid_t> running;
};

Children& TheChildren() {
    static Children* children = new Children;
    return *children;
}

// Waits for the child's end, forgets it, then reaps it: while it is known,
// its number is still its own.
void Reap(pid_t pid) {
    siginfo_t info{};
    // WNOWAIT reports the end but leaves the child a zombie, so the system cannot reuse its number
    // before the erase below. An interrupted wait is started again.
    while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
    }
    {
        std::lock_guard<std::mutex> lock(TheChildren().mutex);
        TheChildren().running.erase(pid);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

}  // namespace

bool ChildProcessRuns(DWORD pid) {
    std::lock_guard<std::mutex> lock(TheChildren().mutex);
    return TheChildren().running.count(static_cast<pid_t>(pid)) != 0;
}

bool SignalChildProcess(DWORD pid, int signal_number) {
    std::lock_guard<std::mutex> lock(TheChildren().mutex);
    if (TheChildren().running.count(static_cast<pid_t>(pid)) == 0) return false;
    // Still under the lock: Reap cannot erase the number, and so cannot reap the child, between
    // the lookup and the kill.
    return kill(static_cast<pid_t>(pid), signal_number) == 0;
}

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
                // i stands just past the run, so it steps back for the loop's ++i to land on the
                // next character, which may be the blank that ends the word.
                --i;
                continue;
            }
            if (c == '"') {
                quoted = !quoted;
                continue;
            }
            word += c;
        }
        // Pushed even when empty, so a quoted "" stays an argument. A quote never closed runs to
        // the end of the line.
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
    // argv points into the strings of words, which must not change or move until posix_spawn has
    // returned.
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    int error = 0;
    {
        // Known before its reaper can forget it.
        std::lock_guard<std::mutex> lock(mirel::win32::TheChildren().mutex);
        error = posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv.data(), environ);
        if (error == 0) mirel::win32::TheChildren().running.insert(pid);
    }
    if (error != 0) {
        SetLastError(error == ENOENT ? ERROR_FILE_NOT_FOUND : ERROR_ACCESS_DENIED);
        return FALSE;
    }
    // Reaped when it ends; nobody waits for it otherwise.
    std::thread([pid] { mirel::win32::Reap(pid); }).detach();
    if (information != nullptr) {
        information->hProcess = nullptr;
        information->hThread = nullptr;
        information->dwProcessId = static_cast<DWORD>(pid);
        information->dwThreadId = 0;
    }
    return TRUE;
}
