#include "common/log.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "common/ioctl_device.h"
#include "common/rec_agent_device.h"
#include "common/registry.h"
#include "common/windows_version.h"
#include "platform/win32/create_file.h"
#include "platform/win32/file_system.h"
#include "platform/win32/named_pipe.h"
#include "platform/win32/overlapped.h"
#include "platform/win32/path_problem.h"
#include "protocol/ioctl_request.h"

int LogVerbosity = 0;
const char* LogModuleName = "";

namespace {

constexpr const char* kSettingsKey = "Software\\Quarnel\\Ostrel";
constexpr size_t kLineSize = 512;
constexpr size_t kMessageSize = 1040;
// The debug device's request code for one line.
constexpr DWORD kDebugDeviceLine = 12;

enum SinkType : DWORD { kNone = 0, kDevice = 1, kDebugger = 2, kFile = 3, kRecorder = 4 };

struct Capture {
    std::mutex mutex;
    LogSink sink = nullptr;
    void* user = nullptr;
};

Capture& TheCapture() {
    static Capture* c = new Capture;
    return *c;
}

std::atomic<bool> g_has_capture{false};

// The log's state. Initialisation and closing take the mutex; a line is
// written without it, by one system call.
struct State {
    std::mutex mutex;
    std::atomic<bool> initialised{false};
    std::atomic<DWORD> type{kNone};
    DWORD level = 0;
    char file_name[MAX_PATH + 1] = {};
    std::atomic<HANDLE> file{INVALID_HANDLE_VALUE};
    // The debug device, named when the log starts with type 1; it is opened
    // for each line and never held.
    CIoctlDevice device{"", FALSE, IOCTL_DEVICE_REQUEST};
    std::atomic<bool> device_named{false};
    // Said once the file stopped taking lines, until it is opened again.
    std::atomic<bool> file_failure_said{false};
};

State& TheState() {
    static State* s = new State;
    return *s;
}

// The bytes a sink adds after the line.
const char* Ending(DWORD type) {
    switch (type) {
        case kDebugger:
            return "\n";
        case kFile:
            return "\r\n";
        default:
            return "";  // the device and the recorder take the line with its NUL
    }
}

// The log file named by DebugFile took no more lines (a full disk, say):
// said once, with the system's reason.
void SayFileFailure(int error) {
    RegistrySayProblem("cannot write the log file named by DebugFile, " +
                       std::string(TheState().file_name) + " (" +
                       (error != 0 ? std::strerror(error) : "it took only part of a line") +
                       "): its lines are lost");
}

void WriteLine(DWORD type, char* line, size_t length) {
    State& s = TheState();
    switch (type) {
        case kDevice:
            // Without the device the open fails and the line is lost.
            if (s.device_named.load()) s.device.RequestFixed(kDebugDeviceLine, line, length);
            break;
        case kDebugger: {
            ssize_t n = write(STDERR_FILENO, line, length);
            (void)n;
            break;
        }
        case kFile: {
            HANDLE f = s.file.load();
            DWORD written = 0;
            if (f == INVALID_HANDLE_VALUE) break;
            // The file layer fails with the system call's errno still set.
            errno = 0;
            if ((!WriteFile(f, line, static_cast<DWORD>(length), &written, nullptr) ||
                 written != length || !FlushFileBuffers(f)) &&
                !s.file_failure_said.exchange(true)) {
                SayFileFailure(errno);
            }
            break;
        }
        case kRecorder:
            RecAgentLog(line);
            break;
        default:
            break;
    }
}

// Why the log file name cannot be written, for a person; GetLastError()
// holds the failed open's error.
std::string WhyNoLogFile(const char* name) {
    const DWORD error = GetLastError();
    std::string local;
    if (!mirel::win32::MapPath(name, &local)) return "no drive but C: is there";
    struct stat st;
    if (stat(local.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return "it is a folder";
    const std::string why = mirel::win32::MakePathProblem(local, false);
    return why.empty() ? "error " + std::to_string(error) : why;
}

// Reads DebugFile into name (MAX_PATH + 1 bytes); "" when it names a file,
// else why it names none, for a person.
std::string WhyNoDebugFile(CRegistry& reg, char* name) {
    DWORD type = REG_NONE;
    DWORD size = 0;
    if (!reg.QueryValueInfo("DebugFile", &type, &size)) return "is not there";
    if (type != REG_SZ && type != REG_EXPAND_SZ)
        return "is " + RegistryTypeWords(type) + ", not text (REG_SZ)";
    if (reg.ReadString("DebugFile", name, MAX_PATH + 1) == 0)
        return size > MAX_PATH ? "is longer than " + std::to_string(MAX_PATH) + " characters"
                               : "cannot be read";
    if (name[0] == '\0') return "is empty";
    return "";
}

}  // namespace

void LogSetSink(LogSink sink, void* user) {
    Capture& c = TheCapture();
    std::lock_guard<std::mutex> lock(c.mutex);
    c.sink = sink;
    c.user = user;
    g_has_capture.store(sink != nullptr);
}

void LogReadSettings() {
    State& s = TheState();
    CRegistry reg(HKEY_LOCAL_MACHINE, kSettingsKey);
    DWORD type = reg.ReadDwordDefault("DebugType", kNone);
    // A number stored as text is said so by the read, whose bytes are then
    // no number of it: it names no log, and nothing more is said of it.
    DWORD stored = REG_NONE;
    DWORD size = 0;
    if (reg.QueryValueInfo("DebugType", &stored, &size) && mirel::registry::IsStringType(stored)) {
        type = kNone;
    } else if (type > kRecorder) {
        // Any other value counts as none: said, as a number stored as text is.
        char value[16];
        std::snprintf(value, sizeof value, "%08x", type);
        RegistrySayProblem("the registry's DebugType (HKEY_LOCAL_MACHINE\\" +
                           std::string(kSettingsKey) + ") is " + std::to_string(type) +
                           " (dword:" + value +
                           "), which names no log: it takes 0 (no log), 1 (the debug device), 2 "
                           "(standard error), 3 (the file DebugFile names) or 4 (the recorder "
                           "agent); nothing is logged");
        type = kNone;
    }
    s.level = reg.ReadDwordDefault("DebugLevel", 0);
    if (type == kFile) {
        std::memset(s.file_name, 0, sizeof(s.file_name));
        const std::string missing = WhyNoDebugFile(reg, s.file_name);
        if (!missing.empty()) {
            RegistrySayProblem("the registry's DebugType (HKEY_LOCAL_MACHINE\\" +
                               std::string(kSettingsKey) +
                               ") is 3 (the file DebugFile names), but DebugFile " + missing +
                               ": nothing is logged; name the log's file there as "
                               "\"DebugFile\"=\"PATH\"");
            type = kNone;
        }
    }
    s.type.store(type);
}

int LogInit() {
    State& s = TheState();
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        if (s.initialised.load()) return 1;
        s.initialised.store(true);
        LogReadSettings();
        switch (s.type.load()) {
            case kDevice: {
                // Windows 95, 98 and ME have WINDD, the NT family WINDDX0.
                const char* name =
                    GetWindowsVersionClass() < WINVER_CLASS_NT4 ? "WINDD" : "WINDDX0";
                if (s.device.GetDeviceName() != std::string("\\\\.\\") + name) {
                    s.device_named.store(false);
                    s.device.SetDeviceName(name, FALSE);
                }
                s.device_named.store(true);
                break;
            }
            case kFile:
                if (s.file.load() == INVALID_HANDLE_VALUE) {
                    HANDLE f =
                        CreateFileA(s.file_name, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                    nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
                    if (f == INVALID_HANDLE_VALUE) {
                        RegistrySayProblem("cannot write the log file named by DebugFile, " +
                                           std::string(s.file_name) + " (" +
                                           WhyNoLogFile(s.file_name) + ")");
                        s.type.store(kNone);
                        s.initialised.store(false);  // the next line tries again
                        return 1;
                    }
                    s.file.store(f);
                    s.file_failure_said.store(false);
                }
                break;
            case kRecorder:
                // Without the recorder agent the line is lost and the device
                // looked for again at the next one.
                if (!RecAgentOpen()) s.initialised.store(false);
                break;
            default:
                break;
        }
        if (!s.initialised.load()) return 1;
    }
    LogPrintf("Log Started Succesfully!");
    return 1;
}

void LogClose() {
    State& s = TheState();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (!s.initialised.load()) return;
    HANDLE f = s.file.exchange(INVALID_HANDLE_VALUE);
    if (f != INVALID_HANDLE_VALUE) CloseHandle(f);
    if (s.type.load() == kRecorder) RecAgentClose();
    s.type.store(kNone);
    s.initialised.store(false);
}

void LogShutdown() {
    LogClose();
}

DWORD LogGetLevel() {
    if (!TheState().initialised.load()) LogInit();
    return TheState().level;
}

void LogVPrintf(const char* format, va_list args) {
    DWORD type = TheState().type.load();
    if (type == kNone) return;
    char message[kLineSize];
    std::vsnprintf(message, sizeof(message), format, args);
    const char* ending = Ending(type);
    size_t ending_length = std::strlen(ending);
    // The line, its ending and the terminator fit the 512-byte buffer.
    char line[kLineSize];
    int n = std::snprintf(line, kLineSize - ending_length, "{%s} %s", LogModuleName, message);
    if (n < 0) return;
    size_t length = std::min(static_cast<size_t>(n), kLineSize - ending_length - 1);
    std::memcpy(line + length, ending, ending_length + 1);
    length += ending_length;
    if (type == kDevice || type == kRecorder) ++length;  // with the NUL
    WriteLine(type, line, length);
}

void LogPrintf(const char* format, ...) {
    if (!TheState().initialised.load()) LogInit();
    va_list args;
    va_start(args, format);
    LogVPrintf(format, args);
    va_end(args);
}

void LogMessage(const char* format, ...) {
    bool capture = g_has_capture.load(std::memory_order_relaxed);
    bool named = LogModuleName != nullptr && LogModuleName[0] != '\0';
    if (!capture && !named) return;
    char text[kMessageSize];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    if (capture) {
        Capture& c = TheCapture();
        std::lock_guard<std::mutex> lock(c.mutex);
        if (c.sink != nullptr) c.sink(text, c.user);
    }
    if (named) LogPrintf("%s\n", text);
}
