// Skype's notifications as the Skype client receives them in WM_COPYDATA,
// mixed with the state machine's events.
//
// Input: byte 0 sets the start: bit 0 protocol 5 (else 4), bit 1 the user
// do-not-disturb, bits 2-3 the phone connection. Then records, each a length
// byte L and L bytes: a record whose first byte is 0x01 and that has at least
// 4 bytes is a state-machine event (type % 9, message % 18, info = the next
// byte); any other record is a notification whose COPYDATASTRUCT has cbData
// L and points at exactly L bytes of its own (no NUL needed: the client may
// read nothing beyond). Every IMM the client sends has its texts terminated
// within their fields, and every command handed to the engine is at most 256
// bytes, NUL last.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "agent/skype_api_client.h"
#include "fuzz/fuzz_support.h"
#include "platform/desktop/common_dialogs.h"
#include "protocol/imm.h"
#include "protocol/imm_codes.h"

namespace {

// The engine without Skype's window: it checks what it would send.
class CheckingEngine : public CSkypeMessageEngine {
  public:
    using CSkypeMessageEngine::CSkypeMessageEngine;
    void DispatchMessageToSoftphone(COPYDATASTRUCT* data) override {
        MIREL_FUZZ_CHECK(data->cbData >= 1 && data->cbData <= 256);
        const char* text = static_cast<const char*>(data->lpData);
        MIREL_FUZZ_CHECK(text[data->cbData - 1] == '\0');
        MIREL_FUZZ_CHECK(strnlen(text, data->cbData) == data->cbData - 1);
    }
};

class FuzzClient : public CSkypeApiClient {
  public:
    FuzzClient() {
        delete m_pEngine;
        m_pEngine = new CheckingEngine(this);
        m_pMessageEngine = m_pEngine;
    }
    void SetProtocol(int version) { m_ProtocolVersion = version; }
    void SetConnection(uint32_t connection) { m_PhoneConnection = connection; }
    void SetAvailable(uint32_t available) { m_bUserAvailable = available; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool ready = [] {
        mirel::fuzz::UsePrivateEnvironment();
        mirel::desktop::SetResponder([](const mirel::desktop::BoxRequest&) {
            return mirel::desktop::BoxAnswer{IDOK, ""};
        });
        return true;
    }();
    (void)ready;
    if (size < 1) return 0;
    std::vector<IMM> sent;
    CAgentSettings settings;
    settings.MinSoftphoneVersion[0] = 3;
    FuzzClient client;
    client.SetConfig(&settings);
    client.SetSignalPause(nullptr);
    client.SetAdapterTransport([&](uint32_t, uint32_t, const IMM* imm) {
        if (imm != nullptr) sent.push_back(*imm);
        return 1;
    });
    client.SetAdapterLowCost(0);
    client.SetConnectionStatus(
        STATUS_ADAPTER_PRESENT | STATUS_SOFTPHONE_ATTACHED | STATUS_SOFTPHONE_CONNECTED, 0, 0);
    client.SetProtocol((data[0] & 1) ? 5 : 4);
    client.SetAvailable((data[0] & 2) ? 0 : 1);
    client.SetConnection((data[0] >> 2) & 3);
    size_t offset = 1;
    while (offset < size) {
        const size_t length = std::min<size_t>(data[offset], size - offset - 1);
        const uint8_t* record = data + offset + 1;
        offset += 1 + length;
        if (length >= 4 && record[0] == 0x01) {
            IMM imm = mirel::protocol::ImmZero();
            imm.Type = record[1] % 9;
            imm.Message = record[2] % 18;
            imm.Info = record[3];
            client.DispatchAdapterMessage(&imm);
            continue;
        }
        std::unique_ptr<char[]> bytes(new char[length > 0 ? length : 1]);
        if (length > 0) std::memcpy(bytes.get(), record, length);
        COPYDATASTRUCT copy{0, static_cast<DWORD>(length), length > 0 ? bytes.get() : nullptr};
        client.OnApiServerMessage(&copy);
    }
    for (const IMM& imm : sent) {
        MIREL_FUZZ_CHECK(memchr(imm.Str1, 0, sizeof imm.Str1) != nullptr ||
                         imm.Message == PlaybackSignalRequest);
        MIREL_FUZZ_CHECK(memchr(imm.Str2, 0, sizeof imm.Str2) != nullptr);
    }
    return 0;
}
