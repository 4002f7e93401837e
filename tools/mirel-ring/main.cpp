// mirel-ring: plays the agent (I/O manager client 0) for one incoming
// softphone call against a running vadov (mirel-ring --help).
//
// Finds the adapter through the hardware enumerator (count and software
// key), starts its I/O manager client and, once connected, asks for the full
// settings reload, reports the agent alive {3, 1, 0} and sends the ringing
// call {0, 4, handle} with the caller's number, name and the local time
// (MMDDhhmm). Prints every log line and every event from the adapter by name
// until the call has finished ({0, 9, handle}); exit 0 then, 1 when it does
// not within the time-out or there is no adapter, 2 on a usage error.
#include <time.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "common/imm_names.h"
#include "common/ioman_client.h"
#include "common/jxenum.h"
#include "common/log.h"
#include "common/os_layer.h"
#include "common/start_checks.h"
#include "protocol/imm_codes.h"

namespace {

std::mutex g_mutex;
std::condition_variable g_changed;
bool g_opened = false;
bool g_finished = false;
uint32_t g_handle = 7;

void PrintLine(const char* line, void*) {
    std::lock_guard<std::mutex> lock(g_mutex);
    std::printf("%s\n", line);
    std::fflush(stdout);
}

void OnEvent(IMM* imm, uint32_t, void*) {
    std::lock_guard<std::mutex> lock(g_mutex);
    std::printf("EVENT %s, info %u\n", FormatImmEventName(imm->Type, imm->Message).c_str(),
                imm->Info);
    std::fflush(stdout);
    if (imm->Type == MSG_TYPE_HW_EVENT && imm->Message == NOTIFY_OPEN_DEVICE) g_opened = true;
    if (imm->Type == MSG_TYPE_CALL_EVENT && imm->Message == CALL_STATUS_FINISHED &&
        imm->Info == g_handle)
        g_finished = true;
    g_changed.notify_all();
}

template <typename F>
bool WaitFor(F done, std::chrono::steady_clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(g_mutex);
    return g_changed.wait_until(lock, deadline, done);
}

struct Options {
    std::string number = "5551234";
    std::string name = "Ann Example";
    int timeout = 60;
    bool help = false;
};

void PrintUsage(std::FILE* out, bool full) {
    std::fprintf(out,
                 "usage: mirel-ring [--number DIGITS] [--name TEXT] [--handle N] "
                 "[--timeout SECONDS]\n");
    if (!full) {
        std::fputs("mirel-ring --help says what it does and the defaults\n", out);
        return;
    }
    std::fputs(
        "Plays the agent for one incoming softphone call against a running vadov:\n"
        "registers as the agent (I/O manager client 0), sends the ringing call with\n"
        "the caller's number and name, prints every event from the adapter until\n"
        "the call has finished. Run it instead of MirelAgent, never beside it.\n"
        "  --number DIGITS    the caller's number (default 5551234, up to 31 bytes)\n"
        "  --name TEXT        the caller's name (default \"Ann Example\", up to 31 bytes)\n"
        "  --handle N         the call's handle (default 7)\n"
        "  --timeout SECONDS  how long to wait for the call to end (default 60)\n"
        "vadov is found in the pipe folder (MIREL_PIPE_DIR, else\n"
        "$XDG_RUNTIME_DIR/mirel, else /tmp/mirel-<uid>), the settings in the registry\n"
        "(MIREL_REGISTRY, else $XDG_DATA_HOME/mirel/registry.db, else\n"
        "~/.local/share/mirel/registry.db). Exit status: 0 the call finished, 1 it\n"
        "did not or there is no adapter, 2 usage.\n",
        out);
}

bool ParseNumber(const std::string& text, unsigned long limit, unsigned long* out) {
    char* end = nullptr;
    *out = std::strtoul(text.c_str(), &end, 10);
    return !text.empty() && text[0] != '-' && *end == 0 && *out <= limit;
}

// The words after the program's name; false with the word that was wrong.
bool ParseOptions(int argc, char** argv, Options& o, std::string& error) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            o.help = true;
            continue;
        }
        if (arg != "--number" && arg != "--name" && arg != "--handle" && arg != "--timeout") {
            error = (arg.rfind("-", 0) == 0 ? "unknown option " : "unexpected word ") + arg;
            return false;
        }
        if (i + 1 >= argc) return error = arg + " needs a value", false;
        const std::string value = argv[++i];
        unsigned long n = 0;
        if (arg == "--number" || arg == "--name") {
            if (value.size() >= 32) return error = arg + " takes up to 31 bytes", false;
            (arg == "--number" ? o.number : o.name) = value;
        } else if (arg == "--handle") {
            if (!ParseNumber(value, 0xFFFFFFFFul, &n))
                return error = "--handle takes a number, not " + value, false;
            g_handle = static_cast<uint32_t>(n);
        } else {
            if (!ParseNumber(value, 86400, &n) || n == 0)
                return error = "--timeout takes seconds from 1 to 86400, not " + value, false;
            o.timeout = static_cast<int>(n);
        }
    }
    return true;
}

// The adapter's software key, as the agent finds it at start-up; false when
// vadov reports no adapter.
bool FindAdapter() {
    JxEnumClient* enumerator = JxEnumOpen();
    char key[256] = "";
    const uint32_t count = JxEnumGetAdapterCount(enumerator);
    for (uint32_t i = 0; i < count; ++i) JxEnumGetAdapterSwKey(enumerator, i, key, sizeof key);
    JxEnumClose(enumerator);
    std::printf("JXENUM: adapters %u, key \"%s\"\n", count, key);
    if (count == 0) std::fprintf(stderr, "mirel-ring: vadov reports no adapter\n");
    return count != 0;
}

// The ringing call, as the agent's softphone client sends it.
IMM RingingCall(const Options& o) {
    IMM ringing = mirel::protocol::ImmZero();
    ringing.Type = MSG_TYPE_CALL_EVENT;
    ringing.Message = CALL_STATUS_RINGING;
    ringing.Info = g_handle;
    std::snprintf(ringing.Str1, sizeof ringing.Str1, "%s", o.number.c_str());
    std::snprintf(ringing.Str2, sizeof ringing.Str2, "%s", o.name.c_str());
    const time_t now = time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    std::snprintf(ringing.Str3, sizeof ringing.Str3, "%02d%02d%02d%02d", local.tm_mon + 1,
                  local.tm_mday, local.tm_hour, local.tm_min);
    return ringing;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    std::string error;
    if (!ParseOptions(argc, argv, o, error)) {
        std::fprintf(stderr, "mirel-ring: %s\n", error.c_str());
        PrintUsage(stderr, false);
        return 2;
    }
    if (o.help) {
        PrintUsage(stdout, true);
        return 0;
    }
    const std::string missing = mirel::AdapterServiceProblem();
    if (!missing.empty()) {
        std::fprintf(stderr, "mirel-ring: %s\n", missing.c_str());
        return 1;
    }
    LogSetSink(&PrintLine, nullptr);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(o.timeout);
    if (!FindAdapter()) return 1;

    CIomanClient ioman;
    if (!ioman.Start(&OnEvent, IOMAN_CLIENT_AGENT, nullptr)) return 1;
    if (!WaitFor([] { return g_opened; }, deadline) || ioman.Phase() != IOMAN_PHASE_CONNECTED) {
        std::printf("mirel-ring: the adapter did not open\n");
        return 1;
    }
    ioman.SendToAdapter(0, IOMAN_CODE_NOTIFY_REGISTRY_CHANGES, nullptr);
    IMM alive = mirel::protocol::ImmZero();
    alive.Type = MSG_TYPE_AGENT_EVENT;
    alive.Message = 1;
    ioman.SendToAdapter(0, IOMAN_CODE_SEND, &alive);
    IMM ringing = RingingCall(o);
    ioman.SendToAdapter(0, IOMAN_CODE_SEND, &ringing);

    const bool finished = WaitFor([] { return g_finished; }, deadline);
    ioman.Stop();
    if (!finished) std::printf("mirel-ring: the call did not finish in time\n");
    return finished ? 0 : 1;
}
