// ioman_peer: the programs' side of the adapter service's pipes, driven by a
// test that plays the service (ioman_peer_check.py).
//
//   ioman_peer enum BUFFER-SIZE   JxEnumOpen; prints "OPEN null" or
//                                 "COUNT n", then "KEY i ok TEXT" or
//                                 "KEY i fail" for i = 0..n (n itself must
//                                 fail without a request), then "DONE".
//   ioman_peer client INDEX       starts a CIomanClient; prints its log lines
//                                 and "EVENT {type, message, info}"; reads
//                                 commands from standard input: "send"
//                                 (an IMM without parts), "ring" ({0, 4, 7}
//                                 with its texts), "reload", "code N" (a
//                                 request of internal code N), "quit"; each
//                                 request prints "RESULT r".
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "common/ioman_client.h"
#include "common/jxenum.h"
#include "common/log.h"
#include "platform/win32/bounded_read.h"
#include "protocol/imm_codes.h"

namespace {

std::mutex g_mutex;

void PrintLine(const char* line, void*) {
    std::lock_guard<std::mutex> lock(g_mutex);
    std::printf("%s\n", line);
    std::fflush(stdout);
}

void OnEvent(IMM* imm, uint32_t, void*) {
    std::lock_guard<std::mutex> lock(g_mutex);
    std::printf("EVENT {%u, %u, %u}\n", imm->Type, imm->Message, imm->Info);
    std::fflush(stdout);
}

int RunEnum(uint32_t size) {
    JxEnumClient* client = JxEnumOpen();
    if (client == nullptr) {
        PrintLine("OPEN null", nullptr);
        return 0;
    }
    const uint32_t count = JxEnumGetAdapterCount(client);
    std::printf("COUNT %u\n", count);
    for (uint32_t i = 0; i <= count; ++i) {
        char key[512];
        std::memset(key, 'X', sizeof key);
        const uint32_t n = size < sizeof key ? size : static_cast<uint32_t>(sizeof key);
        if (JxEnumGetAdapterSwKey(client, i, key, n)) {
            std::printf("KEY %u ok %s\n", i, key);
        } else {
            std::printf("KEY %u fail\n", i);
        }
    }
    JxEnumClose(client);
    PrintLine("DONE", nullptr);
    return 0;
}

int RunClient(uint32_t index) {
    CIomanClient client;
    if (!client.Start(&OnEvent, index, nullptr)) {
        PrintLine("START failed", nullptr);
        return 1;
    }
    // Commands are short: a longer line (an input without line ends) ends
    // the session instead of being read for ever.
    constexpr size_t kMaxCommand = 256;
    std::string command;
    mirel::win32::BoundedRead read;
    while ((read = mirel::win32::ReadLineAtMost(stdin, kMaxCommand, &command)) ==
           mirel::win32::BoundedRead::kRead) {
        int result = -1;
        if (command == "send") {
            IMM imm = mirel::protocol::ImmZero();
            imm.Type = MSG_TYPE_AGENT_EVENT;
            imm.Message = 1;
            result = client.SendToAdapter(0, IOMAN_CODE_SEND, &imm);
        } else if (command == "ring") {
            IMM imm = mirel::protocol::ImmZero();
            imm.Message = CALL_STATUS_RINGING;
            imm.Info = 7;
            std::strcpy(imm.Str1, "5551234");
            result = client.SendToAdapter(0, IOMAN_CODE_SEND, &imm);
        } else if (command == "reload") {
            result = client.SendToAdapter(0, IOMAN_CODE_NOTIFY_REGISTRY_CHANGES, nullptr);
        } else if (command.rfind("code ", 0) == 0) {
            result = client.SendToAdapter(
                0, static_cast<uint32_t>(std::strtoul(command.c_str() + 5, nullptr, 10)), nullptr);
        } else if (command == "quit") {
            break;
        }
        std::lock_guard<std::mutex> lock(g_mutex);
        std::printf("RESULT %d\n", result);
        std::fflush(stdout);
    }
    client.Stop();
    if (read == mirel::win32::BoundedRead::kTooLarge) {
        std::fprintf(stderr, "ioman_peer: a command line longer than %zu bytes: no command is\n",
                     kMaxCommand);
        return 2;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    constexpr const char* kUsage = "usage: ioman_peer enum BUFFER-SIZE | client INDEX\n";
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    LogSetSink(&PrintLine, nullptr);
    if (argc == 3 && std::strcmp(argv[1], "enum") == 0)
        return RunEnum(static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 10)));
    if (argc == 3 && std::strcmp(argv[1], "client") == 0)
        return RunClient(static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 10)));
    std::fputs(kUsage, stderr);
    return 2;
}
