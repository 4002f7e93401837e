// mirel-ring: plays the agent (I/O manager client 0) for one incoming
// softphone call against a running vadov.
//
//   mirel-ring [--number DIGITS] [--name TEXT] [--handle N] [--timeout SECONDS]
//
// Finds the adapter through the hardware enumerator (count and software
// key), starts its I/O manager client and, once connected, asks for the full
// settings reload, reports the agent alive {3, 1, 0} and sends the ringing
// call {0, 4, handle} with the caller's number, name and the local time
// (MMDDhhmm). Prints every log line and every event from the adapter
// ("EVENT {type, message, info}") until the call has finished
// ({0, 9, handle}); exit 0 then, 1 when it does not within the time-out.
#include <time.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "common/ioman_client.h"
#include "common/jxenum.h"
#include "common/log.h"
#include "common/os_layer.h"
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
    std::printf("EVENT {%u, %u, %u}\n", imm->Type, imm->Message, imm->Info);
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

// The usage text on out; 0 when asked for with --help (stdout), else 2.
int Usage(std::FILE* out = stderr) {
    std::fprintf(out,
                 "usage: mirel-ring [--number DIGITS] [--name TEXT] [--handle N] "
                 "[--timeout SECONDS]\n");
    return out == stdout ? 0 : 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::string number = "5551234";
    std::string name = "Ann Example";
    int timeout = 60;
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        return Usage(stdout);
    }
    for (int i = 1; i + 1 < argc + 1; i += 2) {
        if (i + 1 >= argc) return Usage();
        const std::string arg = argv[i];
        if (arg == "--number") {
            number = argv[i + 1];
        } else if (arg == "--name") {
            name = argv[i + 1];
        } else if (arg == "--handle") {
            g_handle = static_cast<uint32_t>(std::strtoul(argv[i + 1], nullptr, 10));
        } else if (arg == "--timeout") {
            timeout = std::atoi(argv[i + 1]);
        } else {
            return Usage();
        }
    }
    if (number.size() >= 32 || name.size() >= 32 || timeout <= 0) return Usage();
    LogSetSink(&PrintLine, nullptr);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout);

    // The adapter's software key, as the agent finds it at start-up.
    JxEnumClient* enumerator = JxEnumOpen();
    char key[256] = "";
    const uint32_t count = JxEnumGetAdapterCount(enumerator);
    for (uint32_t i = 0; i < count; ++i) JxEnumGetAdapterSwKey(enumerator, i, key, sizeof key);
    JxEnumClose(enumerator);
    std::printf("JXENUM: adapters %u, key \"%s\"\n", count, key);
    if (count == 0) return 1;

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
    IMM ringing = mirel::protocol::ImmZero();
    ringing.Type = MSG_TYPE_CALL_EVENT;
    ringing.Message = CALL_STATUS_RINGING;
    ringing.Info = g_handle;
    std::snprintf(ringing.Str1, sizeof ringing.Str1, "%s", number.c_str());
    std::snprintf(ringing.Str2, sizeof ringing.Str2, "%s", name.c_str());
    const time_t now = time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    std::snprintf(ringing.Str3, sizeof ringing.Str3, "%02d%02d%02d%02d", local.tm_mon + 1,
                  local.tm_mday, local.tm_hour, local.tm_min);
    ioman.SendToAdapter(0, IOMAN_CODE_SEND, &ringing);

    const bool finished = WaitFor([] { return g_finished; }, deadline);
    ioman.Stop();
    if (!finished) std::printf("mirel-ring: the call did not finish in time\n");
    return finished ? 0 : 1;
}
