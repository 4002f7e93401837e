// Notifications a ThinkIt (or Fernwick) softphone sends the agent's client,
// as its engine hands them over: each a WM_COPYDATA block of exactly the
// bytes given (no NUL needed: the client reads within cbData), attached and
// connected, the state machine's answers kept in a list.
//
// Input: "FERNWICK" on the first line picks the Fernwick client (else
// ThinkIt's); blocks separated by '\n'; a block starting with '#' is a telephone
// key (its second byte) instead; one starting with '!' a state machine call
// event (code the second byte, call 12). Property: the call's state stays
// one of the call status codes.
#include <cstdint>
#include <string>
#include <vector>

#include "agent/fernwick_api_client.h"
#include "agent/fernwick_message_engine.h"
#include "agent/thinkit_api_client.h"
#include "agent/thinkit_message_engine.h"
#include "fuzz/fuzz_support.h"
#include "protocol/imm.h"
#include "protocol/imm_codes.h"

namespace {

size_t g_sent = 0;

void Attach(CThinkItApiClient& client) {
    client.Engine()->OnApiServerWindowMessage(client.Engine()->AttachMessage(), 0x7FFF0001, 0);
}

void Attach(CFernwickApiClient& client) {
    CFernwickMessageEngine* engine = client.FernwickEngine();
    engine->OnApiServerWindowMessage(engine->FernwickAttachMessage(), 0x7FFF0001, 0);
}

template <typename Client>
void Run(const std::string& text) {
    Client client;
    client.SetAdapterTransport([](uint32_t, uint32_t, const IMM* imm) {
        if (imm != nullptr) ++g_sent;
        return 1;
    });
    client.Init(nullptr, "");
    // Attached to no window: commands go nowhere, as to a softphone that left.
    Attach(client);
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        // A block of its own, exactly its bytes, so a read past it is seen.
        std::vector<char> block(text.begin() + static_cast<long>(start),
                                text.begin() + static_cast<long>(end));
        if (!block.empty() && block[0] == '#' && block.size() > 1) {
            IMM imm = mirel::protocol::ImmEvent(MSG_TYPE_HW_EVENT, NOTIFY_DTMF_KEY,
                                                static_cast<uint8_t>(block[1]));
            client.HandleDTMFKey(&imm);
        } else if (!block.empty() && block[0] == '!' && block.size() > 1) {
            client.OnCallEvent(static_cast<uint8_t>(block[1]) % 16, 12);
        } else {
            COPYDATASTRUCT cds{0, static_cast<DWORD>(block.size()),
                               block.empty() ? nullptr : block.data()};
            client.OnApiServerMessage(&cds);
        }
        start = end + 1;
    }
    MIREL_FUZZ_CHECK(client.Call().State.load() <= CALL_STATUS_OFFHOLD);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    mirel::fuzz::UsePrivateEnvironment();
    const std::string text(reinterpret_cast<const char*>(data), size);
    if (text.rfind("FERNWICK\n", 0) == 0) {
        Run<CFernwickApiClient>(text.substr(9));
    } else {
        Run<CThinkItApiClient>(text);
    }
    return 0;
}
