// Messages an EyeBeam softphone sends the agent's client, as its engine
// hands them over: WM_COPYDATA blocks of exactly the bytes given (an IMM is
// 620, but anything may come), to an attached EyeBeam client, with telephone
// keys and state-machine call events between them.
//
// Input: records of [kind][length (2 bytes, little-endian)][that many
// bytes]. Kind below 0x80: a message; 0x80-0xBF: a telephone key (the first
// byte); 0xC0 and up: a state-machine call event (code kind % 16, call
// 1000). A record cut short by the input's end takes what is left.
// Properties: the call's state stays a call status code and its id 0 or 1000.
#include <cstdint>
#include <vector>

#include "agent/eyebeam_api_client.h"
#include "agent/eyebeam_message_engine.h"
#include "fuzz/client_records.h"
#include "fuzz/fuzz_support.h"
#include "protocol/imm_codes.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    mirel::fuzz::UsePrivateEnvironment();
    CEyebeamApiClient client;
    client.SetAdapterTransport([](uint32_t, uint32_t, const IMM*) { return 1; });
    client.Init(nullptr, "");
    // Attached to no window: IMMs go nowhere, as to an EyeBeam that left.
    client.Engine()->OnApiServerWindowMessage(client.Engine()->RegisterMessage(), 0x7FFF0001, 1);
    mirel::fuzz::PlayClientRecords(
        data, size, 2, client, 1000,
        [&client](uint8_t, const std::vector<uint8_t>& block) {
            COPYDATASTRUCT cds{0, static_cast<DWORD>(block.size()),
                               block.empty() ? nullptr : const_cast<uint8_t*>(block.data())};
            client.OnApiServerMessage(&cds);
        },
        [&client] {
            MIREL_FUZZ_CHECK(client.Call().State.load() <= CALL_STATUS_OFFHOLD);
            const uint32_t id = client.Call().CallId.load();
            MIREL_FUZZ_CHECK(id == 0 || id == EYEBEAM_CALL_ID);
        });
    return 0;
}
