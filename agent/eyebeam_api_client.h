// CEyebeamApiClient: the softphone client for EyeBeam (SoftPhoneType index
// 4). After the registration handshake (CEyebeamMessageEngine) both
// directions carry one IMM in WM_COPYDATA {0, 620, the IMM's wire bytes}:
// EyeBeam reports call statuses as MSG_TYPE_CALL_EVENT IMMs (only Type and
// Message are read); the client sends EyeBeam the telephone's keys as
// MSG_TYPE_HW_EVENT IMMs and the state machine's call events as
// MSG_TYPE_CALL_EVENT IMMs. Every call has the id 1000.
//
// Threads: EyeBeam's messages on the main thread (the engine window's), the
// state machine's events on the I/O manager's dispatcher thread, as for
// every client (mirel_api_client.h).
#pragma once

#include <cstdint>

#include "agent/mirel_api_client.h"

class CEyebeamMessageEngine;

constexpr uint32_t EYEBEAM_CALL_ID = 1000;
// Messages of EyeBeam's own beside the CALL_STATUS codes.
constexpr uint32_t EUSBEvent_OffHook = 100;
constexpr uint32_t EUSBEvent_RingingOff = 900;
// NOTIFY_KEYPAD_EVENT values sent to EyeBeam.
constexpr uint32_t EYEBEAM_KEYPAD_SEND = 16;
constexpr uint32_t EYEBEAM_KEYPAD_ON_HOOK = 17;

class CEyebeamApiClient : public CMirelApiClient {
  public:
    CEyebeamApiClient();
    ~CEyebeamApiClient() override;

    void Run() override;
    void OnApiServerMessage(COPYDATASTRUCT* data) override;
    void OnApiServerAttach() override;
    void OnApiServerDetach() override;
    void OnApiServerConnect() override;
    void OnApiServerDisconnect() override;
    void SetAudioDevice(int enable) override;
    void OnCallEvent(uint32_t status, uint32_t info) override;
    void HandleDTMFKey(const IMM* imm) override;
    void OnHookState(const IMM* imm) override;
    virtual void SendEventToEyeBeam(uint32_t type, uint32_t event, uint32_t info);

    CEyebeamMessageEngine* Engine() const { return m_pEngine; }

  private:
    CEyebeamMessageEngine* m_pEngine = nullptr;
};
