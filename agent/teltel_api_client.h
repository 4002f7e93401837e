// CTelTelApiClient: the softphone client for TelTel (SoftPhoneType index
// 10). It speaks to TelTel only through TelTel's library
// (CTelTelApiWrapper): readiness is polled every 2000 ms, calls are driven
// through the library's entry points, and rings and calls come back through
// four callbacks, which the engine takes over to its window's thread. Every
// call has the id 1.
//
// A call that TelTel ends while the state machine has not finished it is
// ended towards the state machine too ({0, 9, 1}), so the telephone leaves
// the call.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "agent/mirel_api_client.h"
#include "agent/teltel_api_wrapper.h"
#include "agent/teltel_message_engine.h"

constexpr uint32_t TELTEL_CALL_ID = 1;
// The library's events, as ParseIncommingEvent takes them.
constexpr int TELTEL_VOIP_IN_START_RING = 0;
constexpr int TELTEL_VOIP_IN_STOP_RING = 1;
constexpr int TELTEL_VOIP_IN_CALL_START = 2;
constexpr int TELTEL_VOIP_IN_CALL_END = 3;

class CTelTelApiClient : public CMirelApiClient, public ITelTelEvents, public ITelTelEngineClient {
  public:
    CTelTelApiClient();
    ~CTelTelApiClient() override;

    void Init(IAgentOwnerDialog* dialog, const char* adapter_key) override;
    void Run() override;
    void OnApiServerMessage(COPYDATASTRUCT* data) override;
    void OnApiServerAttach() override;
    void OnApiServerDetach() override;
    void OnApiServerConnect() override;
    void OnApiServerDisconnect() override;
    void OnVoipAdapterAttach() override;
    void ShowSoftphoneWindow(int show) override;
    void SetAudioDevice(int enable) override;
    void SetAudioIn(const char* name) override;
    void SetAudioOut(const char* name) override;
    void OnCallEvent(uint32_t status, uint32_t info) override;
    void HandleDTMFKey(const IMM* imm) override;
    // Keypad events, voice mail, closing and texts to the softphone stay the
    // base's (nothing): TelTel's library has no entry point for them.
    void SendPing() override;
    void OnHookState(const IMM* imm) override;
    void OnVoipState(const IMM* imm) override;
    void ParseIncommingEvent(int code) override;
    bool CallUpOutsideTheRecord() const override;

    // The library's callbacks: handed to the engine window's thread.
    void NotifyRingStart(int value) override;
    void NotifyRingStop(int value) override;
    void NotifyCallStart(int value) override;
    void NotifyCallEnd(int value) override;

    // The engine's timers: 16 polls the library.
    void OnEngineTimer(uintptr_t id) override;

    CTelTelMessageEngine* Engine() const { return m_pEngine; }
    CTelTelApiWrapper& Wrapper() override { return *m_pWrapper; }
    bool IsAttached() const { return (GetConnectionStatus() & STATUS_SOFTPHONE_ATTACHED) != 0; }
    // The pauses (500 ms between routing and in progress, 2000 ms after
    // unregistering); platform/clock by default.
    using Pause = std::function<void(int64_t ns)>;
    void SetPause(Pause pause) { m_Pause = std::move(pause); }

  private:
    CTelTelMessageEngine* m_pEngine = nullptr;
    std::unique_ptr<CTelTelApiWrapper> m_pWrapper;
    // A call began (ring start or a dialled call) and the state machine has
    // not finished it yet.
    std::atomic<bool> m_CallOpen{false};
    // A call dialled from the telephone is up: the call record does not
    // follow it (the keys go on as for no call), the state machine's finish,
    // TelTel's call end or the handset on hook ends it.
    std::atomic<bool> m_Dialled{false};
    Pause m_Pause;
};
