// What stands around the agent's client in `target agent`, where the
// program would be: the application (its settings reload and the error box
// of the jack-swap warning), the main dialog when the file asks for it
// (`config MainDialog 1`: it makes the client and retries every 3000 ms
// while there is none, and takes the recorder's messages), a test window
// that plays the monitor and the recorder's page (`window` lines), the
// agent's application manager (its hidden window, the monitor's quit request
// sets the client's closing flag and ends the main dialog as in the program),
// and the answers to message boxes. What happens is told through trace lines.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agent/agent_dialog.h"
#include "agent/agent_interfaces.h"
#include "common/app_manager.h"
#include "platform/desktop/window_types.h"
#include "tools/mirel-scenario/runner_window.h"

class CAgentSettings;
class CMirelApiClient;

namespace mirel::scenario {

class AgentAppStandIn final : public IAgentApplication, public IAppManagerSink {
  public:
    using Trace = std::function<void(const std::string& line)>;
    // trace: a trace line of the runner's; reload: the agent's settings
    // read again; client: the agent's client now (null while there is none).
    AgentAppStandIn(Trace trace, std::function<void()> reload,
                    std::function<CMirelApiClient*()> client);
    ~AgentAppStandIn() override;
    AgentAppStandIn(const AgentAppStandIn&) = delete;
    AgentAppStandIn& operator=(const AgentAppStandIn&) = delete;

    // IAgentApplication
    void LoadRegistryParameters() override;
    void ShowErrorMessage(const char* caption, const char* text, CMirelApiClient* client) override;
    void SignalStartupEvent() override {}

    // IAppManagerSink: the application manager's events, as the program
    // takes them.
    void Notify(int code, int sender_id) override;

    // The main dialog, made now; it calls initialize (the application's
    // InitializeSoftPhone: 1 when a client was made) from its start.
    void CreateMainDialog(const char* adapter_key, CAgentSettings* settings,
                          std::function<int()> initialize);
    CMirelAgentDlg* MainDialog() const { return dialog_.get(); }
    void DestroyMainDialog();

    // A `window` line ("channel <code>", "power <event>", "recorder <code>",
    // "appmanager <code>", "errorbox ok|cancel") against the client's
    // engine window, the main dialog or the application manager's window.
    bool Run(const std::vector<std::string>& words, CMirelApiClient* client, std::string& error);

  private:
    Trace trace_;
    std::function<void()> reload_;
    std::function<CMirelApiClient*()> client_;
    CErrorMessageDlg box_;
    std::unique_ptr<CMirelAgentDlg> dialog_;
    RunnerWindow window_;
};

}  // namespace mirel::scenario
