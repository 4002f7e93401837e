// CIvrStateMachine: one IVR call. It reads its settings, chooses the
// language, finds the IVR's audio devices, plays prompts through one
// playback channel, captures the caller with DTMF detection (it is the
// capture's owner and supplies its thread), builds the voice-menu tree from
// the language's Menu.cfg, drives the last menu of its path every 100 ms and
// on every key, and sends the menus' requests to the IVR manager.
//
// Menu files are outside input: a sub-menu naming a section already on the
// path being built is left out (logged), and a tree holds at most
// kMaxMenus menus (the rest left out, logged).
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "agent/ivr/capture.h"
#include "agent/ivr/voice_menu.h"
#include "protocol/imm.h"

class CPlaylistSound;
class CSoundManager;

// How a session reaches its manager.
class IvrControlSink {
  public:
    virtual ~IvrControlSink() = default;
    virtual void SendControlMsg(IMM* imm) = 0;
};

class CIvrStateMachine : public CCapture, public IMenuSession {
  public:
    static constexpr size_t kMaxMenus = 256;

    CIvrStateMachine(IvrControlSink* sink, uint32_t callId, bool pstn);
    ~CIvrStateMachine() override;

    void MyThreadProc() override;

    bool Initialize(uintptr_t window, const std::string& installFolder,
                    const std::string& registryPath);
    bool InitializeMenuTree(uintptr_t window, const std::string& installFolder,
                            const std::string& section, const std::string& registryPath);
    // Reads the settings and chooses the language (the part of Initialize
    // before the audio devices).
    bool InitializeSettings(const std::string& registryPath);
    void LoadMenuTree(const std::string& installFolder, const std::string& section);
    void InitializeSimplePlayFileMenu(const std::string& file);
    void InitializeReminderMenu(const std::string& installFolder,
                                const std::string& reminderFolder);
    std::unique_ptr<CVoiceMenu> CreateVoiceMenuFromFile(const std::string& installFolder,
                                                        const std::string& section);
    std::unique_ptr<CVoiceMenu> CreateVoiceMenu(const std::string& type,
                                                const std::string& installFolder, uint32_t timeout);

    // The menu path.
    void DispatchKey(char key);
    void PlayCurrentMenu() override;
    bool PopMenu() override;
    void PushMenu(CVoiceMenu* menu) override;
    CVoiceMenu* LastMenu() const override { return m_Path.empty() ? nullptr : m_Path.back(); }
    size_t PathSize() const { return m_Path.size(); }
    CVoiceMenu* PathAt(size_t i) const { return m_Path.at(i); }
    CVoiceMenu* RootMenu() const { return m_pRoot.get(); }
    void SetLockedMenu(CVoiceMenu* menu) override;
    CVoiceMenu* GoodByeMenu() const override { return m_pGoodByeMenu.get(); }
    std::unique_ptr<CPrompt> NewPrompt() override;
    void RecordCallerToFile(const char* fileName, bool mustBeNew) override {
        StartRecordingToFile(fileName, mustBeNew);
    }
    void StopRecordingCaller() override { StopRecordingToFile(); }

    void SendToManager(IMM* imm) override;
    void EndSession(const IMM* imm) override;
    void IncrementMessageCount() override { m_WaitingMsgCount++; }
    void DecrementMessageCount(bool all) override;
    void StoreMessageCount(uint32_t count);

    void SetVoipTrigger(bool on) { m_bVoipTrigger = on; }
    const std::string& WavFilesPath() const { return m_WavFilesPath; }
    uint32_t CallId() const { return m_CallId; }

    bool SetLanguage();
    void IdentifyIvrAudioDev(DSGUID* playback, DSGUID* capture);

    // While a PIN is keyed in (a PIN menu on the path, no locked menu above
    // it) its digits are logged as 'x'; the agent's other lines of telephone
    // keys ask whether any session takes a PIN.
    char KeyForLog(char key) const override;
    static bool PinEntryUnderway() { return s_PinEntries.load() > 0; }

    std::string m_Pin;
    uint32_t m_VoiceMsgDuration = 0;
    uint32_t m_AMGreetingDuration = 0;
    uint32_t m_AMGreetingRecordOnPound = 0;
    uint32_t m_PstnEnableAdminMode = 0;
    uint32_t m_VoipEnableAdminMode = 0;
    std::atomic<uint32_t> m_WaitingMsgCount{0};
    bool m_AttachLineOnDCFToPstn = false;
    std::string m_UserDefinedLang;
    std::vector<std::string> m_SupportedLangs;

  private:
    void GetRegParams();
    void UpdatePinEntry();
    std::unique_ptr<CVoiceMenu> BuildMenu(const std::string& installFolder,
                                          const std::string& section,
                                          std::vector<std::string>& building);
    std::string MenuFile(const std::string& installFolder) const;
    std::string LanguageFolder(const std::string& installFolder) const;

    uint32_t m_CallId;
    IvrControlSink* m_pSink;
    std::vector<CVoiceMenu*> m_Path;
    std::unique_ptr<CVoiceMenu> m_pRoot;
    std::unique_ptr<CSoundManager> m_pSoundManager;
    std::unique_ptr<CPlaylistSound> m_pStreamingSound;
    HANDLE m_hCaptureEvent = nullptr;
    HANDLE m_hPlaybackEvent = nullptr;
    HANDLE m_hTerminateEvent = nullptr;
    DSGUID m_PlaybackGuid{};
    DSGUID m_CaptureGuid{};
    std::string m_RegistryPath;
    std::string m_InstallFolder;
    bool m_bPlaybackStarted = false;
    CVoiceMenu* m_pLockedMenu = nullptr;
    std::unique_ptr<CVoiceMenu> m_pGoodByeMenu;
    bool m_bPstn;
    bool m_bVoipTrigger = false;
    std::string m_WavFilesPath;
    size_t m_MenusBuilt = 0;
    std::atomic<bool> m_bPinEntry{false};
    static std::atomic<int> s_PinEntries;
};
