// CMirelAgentApp: the agent's application. It keeps the agent to one
// instance, runs the main dialog modally for the whole run, creates the
// softphone client that SoftPhoneType selects and hands it the settings,
// and tears everything down in order when the dialog ends.
#pragma once

#include <cstdint>
#include <string>

#include "agent/agent_dialog.h"
#include "agent/agent_interfaces.h"
#include "agent/agent_settings.h"
#include "common/app_manager.h"
#include "platform/winbase/windows_types.h"

class CMirelApiClient;

// The client for a softphone index (null for those without one: 3, 5, 6, 7
// and 11, and for those whose client is not in this program yet).
using SoftphoneClientFactory = CMirelApiClient* (*)(uint32_t index);
void SetSoftphoneClientFactory(SoftphoneClientFactory factory);
CMirelApiClient* CreateSoftphoneClient(uint32_t index);

// The agent's answer to an application manager event: on the quit request
// (APM_MIREL_QUITAPP) the client takes no more of the adapter's messages and
// the main dialog ends; other events are ignored. Either may be null.
void OnAgentAppManagerEvent(int event, CMirelApiClient* client, CMirelAgentDlg* dialog);

class CMirelAgentApp : public IAppManagerSink, public IAgentApplication {
  public:
    CMirelAgentApp();
    ~CMirelAgentApp() override;

    // Start-up, the modal run and the clean-up; the program's exit code.
    int InitInstance();
    int InitializeSoftPhone();
    void LoadRegistryParameters() override;
    void ShowErrorMessage(const char* caption, const char* text, CMirelApiClient* client) override;
    void SignalStartupEvent() override;
    void Notify(int code, int sender_id) override { OnMirelAppManagerNotication(code, sender_id); }
    void OnMirelAppManagerNotication(int event, int sender_id);
    std::string GetAdapterSwKey();

    CAgentSettings& Settings() { return m_Settings; }
    CMirelApiClient* Client() const { return m_pClient; }
    CMirelAgentDlg* DialogWindow() const { return m_pDialog; }
    CErrorMessageDlg* ErrorDialog() const { return m_pErrorDialog; }
    uint32_t SoftphoneIndex() const { return m_SoftphoneIndex; }

  private:
    void CleanUp();

    CMirelApiClient* m_pClient = nullptr;
    CMirelAgentDlg* m_pDialog = nullptr;
    CAgentSettings m_Settings;
    HANDLE m_StartupEvent = nullptr;
    uint32_t m_SoftphoneIndex = 11;
    uint8_t m_SoftPhoneType[8] = {};
    std::string m_AdapterKey;
    std::string m_ApplicationName;
    CErrorMessageDlg* m_pErrorDialog = nullptr;
};
