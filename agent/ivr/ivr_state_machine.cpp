/*
 * Runs one IVR call as a path of voice menus steered by the caller's keys. Initialize reads the
 * settings, finds the audio devices and sets up playback and capture; then the menus are built and
 * the root is pushed, before capture starts. MyThreadProc waits for audio events, reads the
 * captured audio and gives each key, or 0 when there is none, to DispatchKey, which offers it to
 * the menus from the top of the path down. m_pRoot and m_pGoodByeMenu own the menus; m_Path and
 * m_pLockedMenu only point at them. EndSession sends a request but leaves the session alive until
 * its owner destroys it.
 */
#include "agent/ivr/ivr_state_machine.h"

#include <strings.h>

#include <cstring>

#include "agent/ivr/entry_menus.h"
#include "agent/ivr/play_voice_msg_menu.h"
#include "agent/ivr/playlist_sound.h"
#include "agent/ivr/record_menus.h"
#include "agent/ivr/simple_menus.h"
#include "common/adapter_settings.h"
#include "common/log.h"
#include "platform/desktop/common_dialogs.h"
#include "platform/win32/event.h"
#include "platform/win32/locale_info.h"
#include "platform/win32/profile.h"
#include "platform/win32/waitable.h"
#include "protocol/imm_codes.h"
#include "protocol/ivr.h"

namespace {

constexpr DWORD kProfileBuffer = 512;
constexpr const char* kStars = "*****************************************\n";

// The first three groups are stored low byte first and print reversed, the last eight bytes in
// order: bytes 00 to 0F give {03020100-0504-0706-0809-0A0B0C0D0E0F}. That is 38 characters and the
// closing zero, within the 40.
std::string GuidText(const DSGUID& g) {
    char text[40];
    std::snprintf(text, sizeof text,
                  "{%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                  g.bytes[3], g.bytes[2], g.bytes[1], g.bytes[0], g.bytes[5], g.bytes[4],
                  g.bytes[7], g.bytes[6], g.bytes[8], g.bytes[9], g.bytes[10], g.bytes[11],
                  g.bytes[12], g.bytes[13], g.bytes[14], g.bytes[15]);
    return text;
}

bool ContainsNoCase(const std::string& text, const char* what) {
    const size_t n = std::strlen(what);
    // The bound is a sum because size() - n would wrap around for a text shorter than the one
    // sought; here the loop is simply not entered.
    for (size_t i = 0; i + n <= text.size(); ++i) {
        if (strncasecmp(text.c_str() + i, what, n) == 0) return true;
    }
    return false;
}

// A text value of the menu file; false when missing or too long for the
// 512-byte buffer.
bool ReadProfileText(const std::string& file, const std::string& section, const char* key,
                     const char* def, std::string* out) {
    char buffer[kProfileBuffer];
    const DWORD n =
        GetPrivateProfileStringA(section.c_str(), key, def, buffer, sizeof buffer, file.c_str());
    // A cut value shows only in the returned length, buffer size less 1. So 511 counts as too
    // long, 510 characters are the most accepted, and *out stays as it was on failure.
    if (n >= kProfileBuffer - 1) return false;
    *out = buffer;
    return true;
}

// The lines of a section; empty when missing or too long.
std::vector<std::string> ReadProfileLines(const std::string& file, const std::string& section) {
    std::vector<std::string> lines;
    char buffer[kProfileBuffer];
    const DWORD n = GetPrivateProfileSectionA(section.c_str(), buffer, sizeof buffer, file.c_str());
    // For a section the sign of a cut is size less 2, here 510; the whole section is then dropped
    // rather than used in part. The lines lie one after another, each ended by a zero, and an
    // empty one ends the list.
    if (n == 0 || n >= kProfileBuffer - 2) return lines;
    for (const char* p = buffer; *p != '\0'; p += std::strlen(p) + 1) lines.emplace_back(p);
    return lines;
}

}  // namespace

CIvrStateMachine::CIvrStateMachine(IvrControlSink* sink, uint32_t callId, bool pstn)
    : m_CallId(callId), m_pSink(sink), m_bPstn(pstn) {}

CIvrStateMachine::~CIvrStateMachine() {
    LogMessage("CIvrStateMachine::~CIvrStateMachine()\n");
    // The session's thread ends first: the capture's last read below would
    // otherwise run beside one of that thread's (the detector, the keys,
    // the read offset and the recording are that thread's).
    RequestStop();
    // Any of the three events would do, as the thread tests the stop flag right after waking,
    // before other work. The handle is null when Initialize failed before creating it.
    if (m_hPlaybackEvent != nullptr) SetEvent(m_hPlaybackEvent);
    WaitForThread();
    StartOrStopRecord(false);
    // The path is emptied while the menus still exist, and UpdatePinEntry then takes this session
    // out of the shared s_PinEntries. Without that the count would stay too high after a call that
    // ended during PIN entry.
    m_Path.clear();
    UpdatePinEntry();
    // The menus go before the sound, because their prompts were given a plain pointer to it. The
    // events are closed last, after the sound that was given m_hPlaybackEvent.
    m_pRoot.reset();
    m_pGoodByeMenu.reset();
    if (m_pStreamingSound) m_pStreamingSound->Stop();
    m_pStreamingSound.reset();
    m_pSoundManager.reset();
    for (HANDLE h : {m_hCaptureEvent, m_hPlaybackEvent, m_hTerminateEvent}) {
        if (h != nullptr) CloseHandle(h);
    }
}

void CIvrStateMachine::GetRegParams() {
    const char* key = m_RegistryPath.c_str();
    std::string languages;
    ReadSettingText(key, AdapterSettingId::SupportedLanguages, &languages);
    m_SupportedLangs.clear();
    // Splits at ';' and stops at the first empty item: "English;German" gives two languages,
    // "English;;German" only the first. After a trailing ';' the position equals the size, where
    // substr still returns an empty text, which ends the loop.
    for (size_t at = 0; at <= languages.size();) {
        const size_t semi = languages.find(';', at);
        const std::string item =
            languages.substr(at, semi == std::string::npos ? std::string::npos : semi - at);
        if (item.empty()) break;
        m_SupportedLangs.push_back(item);
        if (semi == std::string::npos) break;
        at = semi + 1;
    }
    ReadSettingText(key, AdapterSettingId::UserDefinedLanguage, &m_UserDefinedLang);
    m_WaitingMsgCount = ReadSettingDword(key, AdapterSettingId::VoiceMessageWaiting);
    ReadSettingText(key, AdapterSettingId::Pin, &m_Pin);
    m_VoiceMsgDuration = ReadSettingDword(key, AdapterSettingId::VoiceMsgDurationSec);
    m_AMGreetingDuration = ReadSettingDword(key, AdapterSettingId::AMGreetingDurationSec);
    m_AMGreetingRecordOnPound = ReadSettingDword(key, AdapterSettingId::RecordGreetingOnPound);
    m_PstnEnableAdminMode = ReadSettingDword(key, AdapterSettingId::PstnEnableAdminMode);
    m_VoipEnableAdminMode = ReadSettingDword(key, AdapterSettingId::VoipEnableAdminMode);
    m_AttachLineOnDCFToPstn = ReadSettingDword(key, AdapterSettingId::AttachLineOnDCF) != 0;

    LogMessage("%s", kStars);
    LogMessage("CIvrStateMachine::GetRegParams: m_WaitingMsgCount = %d\n",
               static_cast<int>(m_WaitingMsgCount.load()));
    LogMessage("CIvrStateMachine::GetRegParams: m_SupportedLangs = %s\n", languages.c_str());
    LogMessage("CIvrStateMachine::GetRegParams: m_UserDefinedLang = %s\n",
               m_UserDefinedLang.c_str());
    // Whether a PIN is set, never the PIN.
    LogMessage("CIvrStateMachine::GetRegParams: m_Pin is %s\n", m_Pin.empty() ? "not set" : "set");
    LogMessage("CIvrStateMachine::GetRegParams: m_VoiceMsgDuration = %d\n",
               static_cast<int>(m_VoiceMsgDuration));
    LogMessage("CIvrStateMachine::GetRegParams: m_AMGreetingDuration = %d\n",
               static_cast<int>(m_AMGreetingDuration));
    LogMessage("CIvrStateMachine::GetRegParams: m_AMGreetingRecordOnPound = %d\n",
               static_cast<int>(m_AMGreetingRecordOnPound));
    LogMessage("CIvrStateMachine::GetRegParams: m_PstnEnableAdminMode = %d\n",
               static_cast<int>(m_PstnEnableAdminMode));
    LogMessage("CIvrStateMachine::GetRegParams: m_VoipEnableAdminMode = %d\n",
               static_cast<int>(m_VoipEnableAdminMode));
    LogMessage("CIvrStateMachine::GetRegParams: m_AttachLineOnDCFToPstn = %d\n",
               m_AttachLineOnDCFToPstn ? 1 : 0);
    LogMessage("%s", kStars);
}

// The user's language wins and is not checked against the supported list. Next comes the system's
// English language name if the list holds it in the same spelling, then the first supported
// language. For "German" the path becomes \IVR\German, which later calls append to the
// installation folder.
bool CIvrStateMachine::SetLanguage() {
    std::string language = m_UserDefinedLang;
    if (language.empty()) {
        char name[128] = {};
        if (GetLocaleInfoA(LOCALE_SYSTEM_DEFAULT, LOCALE_SENGLANGUAGE, name, sizeof name) > 0) {
            for (const std::string& l : m_SupportedLangs) {
                if (l == name) {
                    language = l;
                    break;
                }
            }
        }
    }
    if (language.empty() && !m_SupportedLangs.empty()) language = m_SupportedLangs.front();
    if (language.empty()) {
        LogMessage(
            "CIvrStateMachine::SetLanguage: IVR Voice Menu Language cannot be identified!\n");
        return false;
    }
    m_WavFilesPath = "\\IVR\\" + language;
    LogMessage("CIvrStateMachine::SetLanguage: m_WavFilesPath = %s\n", m_WavFilesPath.c_str());
    return true;
}

bool CIvrStateMachine::InitializeSettings(const std::string& registryPath) {
    m_RegistryPath = registryPath;
    GetRegParams();
    return SetLanguage();
}

void CIvrStateMachine::IdentifyIvrAudioDev(DSGUID* playback, DSGUID* capture) {
    struct Walk {
        CIvrStateMachine* self;
        DWORD flow;
        DSGUID* out;
    };
    // The lambda captures nothing, so it can serve as a plain callback; Walk carries the direction
    // and the place for the result. Returning TRUE continues the enumeration even after a match,
    // so the last matching device wins, and without a match the output keeps its value.
    auto callback = [](const DSGUID* guid, LPCSTR, LPCSTR, LPVOID context) -> BOOL {
        Walk* walk = static_cast<Walk*>(context);
        DSoundDeviceDescription d;
        if (DirectSoundPrivateDescription(*guid, walk->flow, &d) != 0) return TRUE;
        LogMessage("myCallB*********************************************\n");
        LogMessage("Type: %u, DataFlow: %u, DeviceId: %s\n", static_cast<unsigned>(d.Type),
                   static_cast<unsigned>(d.DataFlow), GuidText(d.DeviceId).c_str());
        LogMessage("Description: %s, Module: %s\n", d.Description.c_str(), d.Module.c_str());
        LogMessage("Interface: %s, WaveDeviceId: %u\n", d.Interface.c_str(),
                   static_cast<unsigned>(d.WaveDeviceId));
        LogMessage("myCallB*********************************************\n");
        if (d.Type == DIRECTSOUNDDEVICE_TYPE_WDM &&
            ContainsNoCase(d.Interface, "{55280429-413E-460f-A31A-E19314823119}") &&
            (ContainsNoCase(d.Interface, "VoIPIvrAudio") || ContainsNoCase(d.Interface, "Wave2"))) {
            *walk->out = d.DeviceId;
        }
        return TRUE;
    };
    Walk render{this, DIRECTSOUNDDEVICE_DATAFLOW_RENDER, playback};
    DirectSoundEnumerateA(callback, &render);
    Walk cap{this, DIRECTSOUNDDEVICE_DATAFLOW_CAPTURE, capture};
    DirectSoundCaptureEnumerateA(callback, &cap);
}

bool CIvrStateMachine::Initialize(uintptr_t window, const std::string& installFolder,
                                  const std::string& registryPath) {
    LogMessage("CIvrStateMachine::Initialize(0x%x, %s, %s)\n", static_cast<unsigned>(window),
               installFolder.c_str(), registryPath.c_str());
    m_InstallFolder = installFolder;
    // Settings come first, because the language they yield is part of the path to background.wav
    // and to the menu file.
    if (!InitializeSettings(registryPath)) return false;
    DWORD version = 0;
    char versionText[16] = {};
    if (GetDXVersion(&version, versionText, sizeof versionText) != DS_OK) return false;
    LogMessage("DirectX version %s is installed... \n", versionText);
    LogMessage("IdentifyIvrAudioDev\n");
    IdentifyIvrAudioDev(&m_PlaybackGuid, &m_CaptureGuid);
    LogMessage("CIvrStateMachine Playback Device GUID %s\n", GuidText(m_PlaybackGuid).c_str());
    LogMessage("CIvrStateMachine Capture Device GUID %s\n", GuidText(m_CaptureGuid).c_str());

    m_pSoundManager = std::make_unique<CSoundManager>();
    if (m_pSoundManager->Initialize(window, DSSCL_PRIORITY, &m_PlaybackGuid) != DS_OK ||
        m_pSoundManager->SetPrimaryBufferFormat(2, 22050, 16) != DS_OK) {
        LogMessage("Error initializing DirectSound.\n");
        MessageBoxA(0, "Error initializing DirectSound.", "MirelAgent", 0);
        m_pSoundManager.reset();
        return false;
    }
    LogMessage("CSoundManager initialized successfully\n");

    // Capture and playback events reset themselves, so each signal wakes the thread once; the
    // terminate event stays set. They are created before the capture and the stream that receive
    // them, and the destructor closes them if a later step fails.
    m_hCaptureEvent = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    m_hPlaybackEvent = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    m_hTerminateEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    // The class name is needed because this class's own Initialize hides the inherited one.
    const HRESULT hr = CCapture::Initialize(m_CaptureGuid, m_hCaptureEvent, version);
    if (hr != 0) {
        LogMessage("CIvrStateMachine::Initialize failed err = 0x%x\n", static_cast<unsigned>(hr));
        m_pSoundManager.reset();
        return false;
    }
    // Mono, 16 bits: 2 bytes a sample, and 8000 samples a second make 16000 bytes a second, the
    // same format the capture uses.
    WAVEFORMATEX format{WAVE_FORMAT_PCM, 1, 8000, 16000, 2, 16, 0};
    CPlaylistSound* sound = nullptr;
    // A failure here does not fail Initialize. m_pStreamingSound then stays null, and MyThreadProc
    // skips the opening Play and the refills.
    if (m_pSoundManager->CreatePlaylistStreaming(
            &sound, &format, DSBCAPS_GLOBALFOCUS, 20, 1600, m_hPlaybackEvent,
            LanguageFolder(installFolder) + "\\background.wav") == DS_OK) {
        m_pStreamingSound.reset(sound);
    }
    return true;
}

bool CIvrStateMachine::InitializeMenuTree(uintptr_t window, const std::string& installFolder,
                                          const std::string& section,
                                          const std::string& registryPath) {
    if (!Initialize(window, installFolder, registryPath)) return false;
    LoadMenuTree(installFolder, section);
    return true;
}

void CIvrStateMachine::LoadMenuTree(const std::string& installFolder, const std::string& section) {
    m_InstallFolder = installFolder;
    // Reset once for both trees, so kMaxMenus limits them together and a large main tree leaves
    // less room for the good-bye menu.
    m_MenusBuilt = 0;
    m_pRoot = CreateVoiceMenuFromFile(installFolder, section);
    // A root that could not be built is null and is not pushed. The path then stays empty, a case
    // PlayCurrentMenu and DispatchKey test for.
    PushMenu(m_pRoot.get());
    m_pGoodByeMenu = CreateVoiceMenuFromFile(installFolder, "GoodBye");
}

void CIvrStateMachine::InitializeSimplePlayFileMenu(const std::string& file) {
    LogMessage("CIvrStateMachine::InitializeSimplePlayFileMenu file %s", file.c_str());
    auto menu = std::make_unique<InfoMenu>();
    menu->SetSession(this);
    auto prompt = std::make_unique<CPrompt>(m_pStreamingSound.get(), m_hPlaybackEvent);
    prompt->AddFileToPlayAtBack(file);
    menu->SetPrompt(std::move(prompt));
    // m_pRoot takes ownership before the push, since the path keeps only a plain pointer.
    m_pRoot = std::move(menu);
    PushMenu(m_pRoot.get());
}

void CIvrStateMachine::InitializeReminderMenu(const std::string& installFolder,
                                              const std::string& reminderFolder) {
    auto menu = std::make_unique<RecordReminderMsgMenu>(reminderFolder);
    menu->SetSession(this);
    // The setting is in seconds and the timeout in milliseconds: 60 becomes 60000.
    menu->m_SelectionTimeout = m_VoiceMsgDuration * 1000;
    auto prompt = std::make_unique<CPrompt>(m_pStreamingSound.get(), m_hPlaybackEvent);
    prompt->AddFileToPlayAtBack(LanguageFolder(installFolder) + "\\beep.wav");
    menu->SetPrompt(std::move(prompt));
    m_pRoot = std::move(menu);
    PushMenu(m_pRoot.get());
}

std::string CIvrStateMachine::LanguageFolder(const std::string& installFolder) const {
    return installFolder + m_WavFilesPath;
}

// The menu file lies in the language folder, so each language brings its own menu tree.
std::string CIvrStateMachine::MenuFile(const std::string& installFolder) const {
    return LanguageFolder(installFolder) + "\\Menu.cfg";
}

std::unique_ptr<CVoiceMenu> CIvrStateMachine::CreateVoiceMenuFromFile(
    const std::string& installFolder, const std::string& section) {
    std::vector<std::string> building;
    return BuildMenu(installFolder, section, building);
}

// Builds the menu of one section and, by recursion, those below it. Null comes back when the limit
// is reached or the type is blank, too long or unknown; the parent then just lacks that key. A
// section missing from the file still gives a DEFAULT menu, because every value read falls back to
// its default.
std::unique_ptr<CVoiceMenu> CIvrStateMachine::BuildMenu(const std::string& installFolder,
                                                        const std::string& section,
                                                        std::vector<std::string>& building) {
    LogMessage("CIvrStateMachine::CreateVoiceMenuFromFile: mirel_path = %s, section = %s\n",
               installFolder.c_str(), section.c_str());
    if (m_MenusBuilt >= kMaxMenus) {
        LogMessage("CIvrStateMachine::CreateVoiceMenuFromFile: more than %u menus, %s left out\n",
                   static_cast<unsigned>(kMaxMenus), section.c_str());
        return nullptr;
    }
    const std::string file = MenuFile(installFolder);
    // The recording types replace this value in CreateVoiceMenu.
    const uint32_t timeout =
        GetPrivateProfileIntA(section.c_str(), "SelectionTimeout", 5000, file.c_str());
    std::string type;
    if (!ReadProfileText(file, section, "Type", "DEFAULT", &type) || type.empty()) return nullptr;
    std::unique_ptr<CVoiceMenu> menu = CreateVoiceMenu(type, installFolder, timeout);
    if (!menu) return nullptr;
    // Counted before the children are built, so their own limit check already includes this menu.
    ++m_MenusBuilt;
    menu->SetSession(this);
    menu->m_Repeat = GetPrivateProfileIntA(section.c_str(), "Repeat", 3, file.c_str());
    std::string mask;
    if (!ReadProfileText(file, section, "Mask", "0-9", &mask)) mask = "0-9";
    menu->SetMask(ParseMask(mask.c_str()));

    std::string promptSection;
    if (ReadProfileText(file, section, "Prompt", "", &promptSection) && !promptSection.empty()) {
        const auto lines = ReadProfileLines(file, promptSection);
        if (!lines.empty()) {
            auto prompt = std::make_unique<CPrompt>(m_pStreamingSound.get(), m_hPlaybackEvent);
            for (const std::string& line : lines) {
                // A file that is refused is logged and left out; the remaining lines are still
                // added.
                if (!prompt->AddFileToPlayAtBack(LanguageFolder(installFolder) + "\\" + line)) {
                    LogMessage("pPrompt->AddFileToPlayAtBack(wav_name) returned false\n");
                }
            }
            menu->SetPrompt(std::move(prompt));
        }
    }

    std::string subSection;
    if (ReadProfileText(file, section, "SubMenus", "", &subSection) && !subSection.empty()) {
        std::map<char, std::string> subs;
        for (const std::string& line : ReadProfileLines(file, subSection)) {
            const size_t comma = line.find(',');
            if (comma == std::string::npos || comma == 0) continue;
            // The key is the character just before the comma: "1,Info" opens section Info with
            // '1'. For a repeated key emplace keeps the first line. The map is sorted, so lower
            // keys are built first when the limit is near.
            subs.emplace(line[comma - 1], line.substr(comma + 1));
        }
        // Holds the sections from the root down to this one, not all those built. A section may
        // thus appear in two branches but not beneath itself: with Main, Info, Main the second
        // Main is left out. Without this the recursion would go round until kMaxMenus stopped it.
        building.push_back(section);
        for (auto& [key, name] : subs) {
            std::string target = name;
            // The replacements come before the cycle check, so that it tests the section that will
            // really be built. Names are compared without regard to case, as the profile functions
            // look sections up.
            if (!m_bPstn && strcasecmp(target.c_str(), "EnterAM") == 0) target = "EnterAMAlt";
            if (m_bVoipTrigger && m_AttachLineOnDCFToPstn &&
                strcasecmp(target.c_str(), "PhoneNumberCollect") == 0) {
                target = "AttachLine";
            }
            bool cycle = false;
            for (const std::string& b : building) {
                if (strcasecmp(b.c_str(), target.c_str()) == 0) cycle = true;
            }
            if (cycle) {
                LogMessage(
                    "CIvrStateMachine::CreateVoiceMenuFromFile: %s leads back to %s, left out\n",
                    section.c_str(), target.c_str());
                continue;
            }
            if (auto child = BuildMenu(installFolder, target, building)) {
                menu->AddChild(key, std::move(child));
            }
        }
        building.pop_back();
    }
    return menu;
}

std::unique_ptr<CVoiceMenu> CIvrStateMachine::CreateVoiceMenu(const std::string& type,
                                                              const std::string& installFolder,
                                                              uint32_t timeout) {
    const std::string voiceMail = installFolder + "\\IVR\\VoiceMail";
    const std::string greeting = LanguageFolder(installFolder) + "\\UserAMGreeting.wav";
    // The administrator flag depends on the kind of call, as PSTN and VoIP have separate settings.
    const bool admin = m_bPstn ? m_PstnEnableAdminMode != 0 : m_VoipEnableAdminMode != 0;
    std::unique_ptr<CVoiceMenu> menu;
    if (type == "DEFAULT") {
        menu = std::make_unique<CVoiceMenu>();
    } else if (type == "INFO") {
        menu = std::make_unique<InfoMenu>();
    } else if (type == "CHILD") {
        menu = std::make_unique<ChildMenu>();
    } else if (type == "BYE") {
        menu = std::make_unique<ByeMenu>();
    } else if (type == "SPMAIL") {
        menu = std::make_unique<SoftphoneMailMenu>();
    } else if (type == "LINEATTACH") {
        menu = std::make_unique<LineAttachMenu>();
    } else if (type == "GMLISTEN") {
        menu = std::make_unique<GreetingListenMenu>(greeting);
    } else if (type == "DELGM") {
        menu = std::make_unique<DeleteFilesMenu>(greeting);
    } else if (type == "DELALLVM") {
        menu = std::make_unique<DeleteFilesMenu>(voiceMail, "vm*.wav");
    } else if (type == "VMDELCONFIRM") {
        menu = std::make_unique<DeleteConfirmMenu>(voiceMail + "\\vm*.wav");
    } else if (type == "CALLFWD") {
        menu = std::make_unique<CallForwardMenu>(admin);
    } else if (type == "AMGREET") {
        menu = std::make_unique<GreetingMenu>(admin, greeting);
    } else if (type == "PINCODE") {
        // The menu gets its own copy of the PIN, so a setting changed during the call takes effect
        // only in a later session.
        menu = std::make_unique<PinNumberMenu>(m_Pin, 8);
    } else if (type == "PHONENBR") {
        menu = std::make_unique<PhoneNumberMenu>();
    } else if (type == "MSGREC") {
        menu = std::make_unique<RecordVoiceMsgMenu>(voiceMail, 0);
        // For a recording the timeout is its longest duration, taken from the settings in seconds
        // instead of from the menu file.
        timeout = m_VoiceMsgDuration * 1000;
    } else if (type == "GMREC") {
        menu = std::make_unique<RecordGreetingMenu>(LanguageFolder(installFolder),
                                                    m_AMGreetingRecordOnPound != 0);
        timeout = m_AMGreetingDuration * 1000;
    } else if (type == "MSGPLAY") {
        menu = std::make_unique<PlayVoiceMsgMenu>(voiceMail);
    } else {
        LogMessage("CIvrStateMachine::CreateVoiceMenu: unknown type %s\n", type.c_str());
        return nullptr;
    }
    menu->m_SelectionTimeout = timeout;
    return menu;
}

std::unique_ptr<CPrompt> CIvrStateMachine::NewPrompt() {
    return std::make_unique<CPrompt>(m_pStreamingSound.get(), m_hPlaybackEvent);
}

void CIvrStateMachine::PlayCurrentMenu() {
    if (m_Path.empty()) {
        LogMessage("CIvrStateMachine::PlayCurrentMenu iter == CurrentMenuPath.rend()\n");
        return;
    }
    LogMessage("CIvrStateMachine::PlayCurrentMenu Play\n");
    m_Path.back()->Play();
}

// Refuses, changing nothing, when only the root is left or the top menu is locked, so the path
// never becomes empty here. The removed menu is silenced and reset for its next use but stays in
// the tree. The menu beneath is not played; that is left to the caller or DispatchKey.
bool CIvrStateMachine::PopMenu() {
    if (m_Path.size() <= 1 || m_Path.back() == m_pLockedMenu) return false;
    CVoiceMenu* last = m_Path.back();
    if (last->Prompt() != nullptr) last->Prompt()->Stop();
    last->Reset();
    m_Path.pop_back();
    UpdatePinEntry();
    return true;
}

// A null menu is ignored. Pushing does not play: DispatchKey does that when it finds a new menu on
// top.
void CIvrStateMachine::PushMenu(CVoiceMenu* menu) {
    if (menu != nullptr) m_Path.push_back(menu);
    UpdatePinEntry();
}

void CIvrStateMachine::SetLockedMenu(CVoiceMenu* menu) {
    m_pLockedMenu = menu;
    UpdatePinEntry();
}

std::atomic<int> CIvrStateMachine::s_PinEntries{0};

// The caller is at PIN entry when a PIN menu is met, going down from the top, before the locked
// menu. Root, PIN, 'F' child counts as entry; root, PIN, locked 'S' child does not. It has to run
// after every change of the path or the lock.
void CIvrStateMachine::UpdatePinEntry() {
    bool entry = false;
    for (auto it = m_Path.rbegin(); it != m_Path.rend(); ++it) {
        // Tested before the lock, because CallForwardMenu may have locked the PIN menu itself, and
        // that is still PIN entry.
        if (dynamic_cast<PinNumberMenu*>(*it) != nullptr) {
            entry = true;
            break;
        }
        if (*it == m_pLockedMenu) break;  // the PIN was right: what it opened is locked
    }
    // exchange returns the former state, so the shared count moves only on a change and each
    // session adds at most one to it.
    if (m_bPinEntry.exchange(entry) != entry) s_PinEntries += entry ? 1 : -1;
}

// Hides only digits, and only during PIN entry; '*' and '#' stay readable. It has to be asked
// before the key is dispatched, because the key may end the entry.
char CIvrStateMachine::KeyForLog(char key) const {
    return m_bPinEntry.load() && key >= '0' && key <= '9' ? 'x' : key;
}

void CIvrStateMachine::DispatchKey(char key) {
    if (m_Path.empty()) return;
    CVoiceMenu* before = m_Path.back();
    for (size_t i = m_Path.size(); i > 0; --i) {
        // A handler may pop menus and still return false. With three menus and two popped by the
        // first handler, i is 2 on the next round while one menu is left, so it is brought down to
        // 1. PopMenu keeps the root, so i - 1 stays a valid index.
        if (i > m_Path.size()) i = m_Path.size();
        if (m_Path[i - 1]->InterpretControl(key)) break;
    }
    // Plays once after all handlers are done, however many pushes and pops the key caused.
    if (!m_Path.empty() && m_Path.back() != before) PlayCurrentMenu();
}

void CIvrStateMachine::SendToManager(IMM* imm) {
    // Info is overwritten with the count of waiting messages, and the call id is put among the
    // parameters in Str1. The others, such as the number keyed in, survive the decoding and
    // encoding, so menus need not know their call id.
    imm->Info = m_WaitingMsgCount.load();
    IvrParams params = mirel::protocol::IvrParamsDecode(imm->Str1);
    params.CallId = m_CallId;
    mirel::protocol::IvrParamsEncode(params, imm->Str1);
    if (m_pSink != nullptr) m_pSink->SendControlMsg(imm);
}

// Recording stops before the request goes out. The caller's record is copied because SendToManager
// changes it; null means a plain terminate request. The thread is not ended here, which also lets
// a menu call this from that thread.
void CIvrStateMachine::EndSession(const IMM* imm) {
    StartOrStopRecord(false);
    IMM out = imm != nullptr ? *imm : IvrRequest(IVR_TERMINATE_REQUEST, 0);
    SendToManager(&out);
    StoreMessageCount(m_WaitingMsgCount.load());
}

// A count of 0 stays 0. The result is stored at once, so the next session's GetRegParams starts
// from it.
void CIvrStateMachine::DecrementMessageCount(bool all) {
    if (all) {
        m_WaitingMsgCount = 0;
    } else if (m_WaitingMsgCount.load() > 0) {
        m_WaitingMsgCount--;
    }
    StoreMessageCount(m_WaitingMsgCount.load());
}

void CIvrStateMachine::StoreMessageCount(uint32_t count) {
    WriteSettingDword(m_RegistryPath.c_str(), AdapterSettingId::VoiceMessageWaiting, count);
}

void CIvrStateMachine::MyThreadProc() {
    // When several events are signalled, the wait reports the lowest index, so reading the capture
    // goes before refilling the playback.
    HANDLE events[3] = {m_hCaptureEvent, m_hPlaybackEvent, m_hTerminateEvent};
    while (!IsStopRequested()) {
        const DWORD r = WaitForMultipleObjects(3, events, FALSE, INFINITE);
        if (IsStopRequested()) break;
        if (r == WAIT_OBJECT_0) {
            // The first menu plays only when the first capture event arrives, so the prompt does
            // not start before captured audio is coming in.
            if (!m_bPlaybackStarted) {
                m_bPlaybackStarted = true;
                if (m_pStreamingSound) {
                    LogMessage("Starting Playback\n");
                    PlayCurrentMenu();
                }
            }
            RecordCapturedData();
            const DWORD keys = DetectedKeyCount();
            if (keys == 0) {
                // Key 0 is the menus' clock: with a notification every 100 ms they get about ten
                // ticks a second. A read that brought keys gives no tick.
                DispatchKey(0);
            }
            // Every key of the read, in order.
            for (DWORD i = 0; i < keys; ++i) {
                const char key = DetectedKeys()[i];
                LogMessage("CIvrStateMachine DTMF detected: %c\n", KeyForLog(key));
                DispatchKey(key);
            }
        } else if (r == WAIT_OBJECT_0 + 1) {
            if (m_pStreamingSound) m_pStreamingSound->Refill();
        } else if (r == WAIT_OBJECT_0 + 2) {
            LogMessage("CIvrStateMachine::MyThreadProc IVR_TERMINATE_THREAD");
            break;
        } else {
            // A failed wait ends the thread; retrying it could loop without pause.
            break;
        }
    }
}
