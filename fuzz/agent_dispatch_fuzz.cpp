// The state machine's messages as the agent receives them, and the texts it
// sends back.
//
// Input: byte 0: bit 0 sets the closing flag after the first record, bits
// 1-5 the connection status to start from; then 620-byte IMM records in
// wire form (the last one completed with zeros). Each record goes through
// the I/O manager's callback into a TAM client (the client of the
// selections without a softphone), then its Str1 and Str2, as raw 32-byte
// fields that need not be terminated, go back as a softphone client's call
// event. Every IMM the client sends has its texts terminated within their
// fields and a time in Str3 on a ringing call only.
#include <cstdint>
#include <cstring>
#include <vector>

#include "agent/tam_api_client.h"
#include "fuzz/fuzz_support.h"
#include "protocol/imm.h"
#include "protocol/imm_codes.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool ready = [] {
        mirel::fuzz::UsePrivateEnvironment();
        return true;
    }();
    (void)ready;
    if (size < 1) return 0;
    std::vector<IMM> sent;
    CAgentSettings settings;
    CTamApiClient client(0);
    client.SetConfig(&settings);
    client.SetAdapterTransport([&](uint32_t, uint32_t, const IMM* imm) {
        if (imm != nullptr) sent.push_back(*imm);
        return 1;
    });
    client.SetConnectionStatus((data[0] >> 1) & 0x1F, 0, 0);
    size_t offset = 1;
    bool first = true;
    while (offset < size) {
        uint8_t record[mirel::protocol::kImmSize] = {};
        const size_t n = std::min(size - offset, sizeof record);
        std::memcpy(record, data + offset, n);
        offset += n;
        IMM imm;
        MIREL_FUZZ_CHECK(mirel::protocol::ImmDecode(record, sizeof record, imm));
        CMirelApiClient::OnAdapterMessage(&imm, sizeof imm, &client);
        client.SendToStateMachine(MSG_TYPE_CALL_EVENT, imm.Message % 16, imm.Info, imm.Str1,
                                  imm.Str2, nullptr);
        if (first && (data[0] & 1)) client.SetClosing();
        first = false;
    }
    for (const IMM& imm : sent) {
        MIREL_FUZZ_CHECK(memchr(imm.Str1, 0, sizeof imm.Str1) != nullptr);
        MIREL_FUZZ_CHECK(memchr(imm.Str2, 0, sizeof imm.Str2) != nullptr);
        const bool ringing = imm.Type == MSG_TYPE_CALL_EVENT && imm.Message == CALL_STATUS_RINGING;
        MIREL_FUZZ_CHECK(ringing == (imm.Str3[0] != 0));
        if (ringing) MIREL_FUZZ_CHECK(strnlen(imm.Str3, sizeof imm.Str3) == 8);
    }
    MIREL_FUZZ_CHECK((client.GetConnectionStatus() & 0x01) != 0);
    return 0;
}
