// Messages a QQ softphone sends the agent's client, as its engine hands them
// over: WM_COPYDATA blocks of exactly the bytes given, to an attached QQ
// client, with telephone keys and state-machine call events between them.
//
// Input: records of [kind][length (1 byte)][that many bytes]. Kind below
// 0x80: a QQ message with event code kind % 24 (19, the call status, is the
// one with items); 0x80-0xBF: a telephone key (the first byte); 0xC0 and up:
// a state-machine call event (code kind % 16, call 7). A record cut short by
// the input's end takes what is left. Properties: the item reader never
// reports more bytes than the block holds, keeps at most 20 of a value and
// terminates every text; the call's state stays a call status code.
#include <cstdint>
#include <cstring>
#include <vector>

#include "agent/qq_api_client.h"
#include "agent/qq_items.h"
#include "agent/qq_message_engine.h"
#include "fuzz/client_records.h"
#include "fuzz/fuzz_support.h"
#include "protocol/imm_codes.h"

namespace {

void CheckReader(const std::vector<uint8_t>& block) {
    QQTlvReader reader(block.empty() ? nullptr : block.data(), static_cast<uint32_t>(block.size()));
    uint64_t consumed = 0;
    for (int i = 0; i < 64 && !reader.AtEnd(); ++i) {
        const QQTlvItem item = reader.Next();
        MIREL_FUZZ_CHECK(item.kept <= kQQKeptValueSize && item.kept <= item.length);
        MIREL_FUZZ_CHECK(std::memchr(item.text, 0, sizeof item.text) != nullptr);
        if (item.tag != 0 || item.length != 0) consumed += kQQItemHeaderSize + item.length;
        MIREL_FUZZ_CHECK(consumed <= block.size());
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    mirel::fuzz::UsePrivateEnvironment();
    QQApiClient client;
    client.SetSignalPause([](int64_t) {});
    client.SetAdapterTransport([](uint32_t, uint32_t, const IMM*) { return 1; });
    client.Init(nullptr, "");
    // Attached to no window: events go nowhere, as to a QQ that left.
    client.Engine()->OnApiServerWindowMessage(client.Engine()->RegisterResponseMessage(),
                                              QQ_REGISTER_ACCEPTED, 0x7FFF0001);
    mirel::fuzz::PlayClientRecords(
        data, size, 1, client, 7,
        [&client](uint8_t kind, const std::vector<uint8_t>& block) {
            CheckReader(block);
            COPYDATASTRUCT cds{static_cast<uintptr_t>(kind % 24), static_cast<DWORD>(block.size()),
                               block.empty() ? nullptr : const_cast<uint8_t*>(block.data())};
            client.OnApiServerMessage(&cds);
        },
        [&client] { MIREL_FUZZ_CHECK(client.Call().State.load() <= CALL_STATUS_OFFHOLD); });
    return 0;
}
