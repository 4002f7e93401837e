// Tests: a softphone client that records what it sends, to the adapter and
// to the softphone, and which of its operations ran.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "agent/mirel_api_client.h"
#include "protocol/imm_codes.h"

// The mutex covers sent and requests; calls and to_softphone are written without it.
class RecordingClient : public CMirelApiClient {
  public:
    RecordingClient() {
        // A call with an IMM is kept as a copy in sent. One without becomes a single number, so
        // code 5 with value 7 is recorded as 5007, which is unambiguous while value stays below
        // 1000.
        SetAdapterTransport([this](uint32_t value, uint32_t code, const IMM* imm) {
            std::lock_guard<std::mutex> lock(mutex);
            if (imm != nullptr) {
                sent.push_back(*imm);
            } else {
                requests.push_back(code * 1000 + value);
            }
            return 1;
        });
    }
    void Run() override { calls.push_back("Run"); }
    void OnApiServerConnect() override { calls.push_back("OnApiServerConnect"); }
    void OnApiServerDisconnect() override {
        calls.push_back("OnApiServerDisconnect");
        // With the flag off, the connected bit stays set after a disconnect.
        if (clear_connected_on_disconnect) SetConnectionStatus(0, STATUS_SOFTPHONE_CONNECTED, 0);
    }
    void OnCallEvent(uint32_t status, uint32_t info) override {
        calls.push_back("OnCallEvent " + std::to_string(status) + " " + std::to_string(info));
    }
    void SendMessageToApiServer(const char* text) override { to_softphone.push_back(text); }
    void NotifyEndInitization() override {
        // The one override here that also runs the base version.
        calls.push_back("NotifyEndInitization");
        CMirelApiClient::NotifyEndInitization();
    }

    // Returns a copy made under the lock, so a test can walk it while the transport still appends.
    std::vector<IMM> Sent() {
        std::lock_guard<std::mutex> lock(mutex);
        return sent;
    }
    // Empties the adapter side only; calls and to_softphone keep their entries.
    void ClearSent() {
        std::lock_guard<std::mutex> lock(mutex);
        sent.clear();
        requests.clear();
    }
    static IMM Make(uint32_t type, uint32_t message, uint32_t info) {
        IMM imm = mirel::protocol::ImmZero();
        imm.Type = type;
        imm.Message = message;
        imm.Info = info;
        return imm;
    }

    std::mutex mutex;
    std::vector<IMM> sent;
    std::vector<uint32_t> requests;
    std::vector<std::string> calls;
    std::vector<std::string> to_softphone;
    bool clear_connected_on_disconnect = true;
};
