// What the softphone client base reaches outside itself, each as a small
// interface so that the client runs the same under the program, under the
// scenario runner and in tests:
//
// - IAgentOwnerDialog: the main dialog (log list, status display, adapter
//   key, call recorder). Its operations may be called from any thread; the
//   dialog carries calls from other threads over to its own.
// - IAgentApplication: the application (settings reload, the error box,
//   the start-up event).
// - IIvrManager and ICallRecorder: the IVR manager and the call recorder,
//   which plug in through their factories (none installed: the agent runs
//   without them, as when they cannot be made).
#pragma once

#include <cstdint>

#include "platform/desktop/window_types.h"
#include "protocol/imm.h"

class CMirelApiClient;
class CMessageEngine;

// The record of a recorder control event, as the recorder agent carries it.
struct RecorderControlRecord {
    uint32_t Kind;
    uint32_t DataLength;
    uint32_t Code;
};
constexpr uint32_t CET_STOP_RECORDING = 2;

class ICallRecorder {
  public:
    virtual ~ICallRecorder() = default;
    virtual void SetOwnerClient(CMirelApiClient* client) = 0;
    virtual void StartRecording() = 0;
    virtual void StopRecording() = 0;
    virtual void UpdateSettings() = 0;
    // 1 while a recording is being written.
    virtual int IsRecording() const = 0;
    // The 200 ms poll; nonzero to keep polling.
    virtual int Poll(HWND page, UINT recorder_message) = 0;
    virtual void OnControlEvent(const RecorderControlRecord& record) = 0;
};
using CallRecorderFactory = ICallRecorder* (*)(const char* adapter_key);
void SetCallRecorderFactory(CallRecorderFactory factory);
CallRecorderFactory GetCallRecorderFactory();

class IIvrManager {
  public:
    virtual ~IIvrManager() = default;
    virtual void PostControlMsg(const IMM* imm) = 0;
    virtual int IsSessionActive() = 0;
    // A session takes a PIN now: lines of telephone keys leave digits out.
    virtual bool IsTakingPin() { return false; }
};
using IvrManagerFactory = IIvrManager* (*)(CMirelApiClient* client, const char* adapter_key);
void SetIvrManagerFactory(IvrManagerFactory factory);
IvrManagerFactory GetIvrManagerFactory();

class IAgentOwnerDialog {
  public:
    virtual ~IAgentOwnerDialog() = default;
    virtual void SetApiClient(CMirelApiClient* client) = 0;
    virtual void SetMessageEngine(CMessageEngine* engine) = 0;
    virtual void SetAdapterKey(const char* key) = 0;
    virtual void UpdateStatus() = 0;
    virtual void StartBlink() = 0;
    virtual void StopBlink() = 0;
    virtual void ShowOffHookIcon() = 0;
    virtual void ShowAttachedIcon() = 0;
    virtual void AddLogLine(const char* text, int direction) = 0;
    virtual ICallRecorder* GetCallRecorder() = 0;
};

class IAgentApplication {
  public:
    virtual ~IAgentApplication() = default;
    virtual void LoadRegistryParameters() = 0;
    virtual void ShowErrorMessage(const char* caption, const char* text,
                                  CMirelApiClient* client) = 0;
    virtual void SignalStartupEvent() = 0;
};
// The program's application (null in tests that run a client alone).
void SetAgentApplication(IAgentApplication* app);
IAgentApplication* GetAgentApplication();

// The text of a translation id, or null when the language file has no
// translation for it (the English literal is used then), and always null
// until the program has loaded its table (on its main thread, at start).
const char* AgentTranslation(int text_id);
void LoadAgentTranslations();
void UnloadAgentTranslations();
