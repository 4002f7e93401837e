// EyeBeam's protocol for the scripted softphone: the registration on one
// registered message both ways ("m_WM_EYEBEAM_API_REGISTER": the client's
// with its window and lParam 0, the answer with the peer's window and
// lParam 1 attach or 0 detach) and "m_WM_EYEBEAM_API_AVAILABLE"; then one
// IMM per WM_COPYDATA {0, 620, the IMM's wire bytes} each way.
//
// Texts of messages, as scripts write them and events show them: the IMM's
// Type, Message and Info as numbers ("0 4 1000"; Info 0 when left out). A
// text that is one #HEX word is sent as those bytes instead (a broken
// message). Received IMMs with other strings or data than zero, another
// dwData or cbData are violations.
#pragma once

#include <cstdint>
#include <string>

#include "sim/softphones/softphone_protocol.h"

namespace mirel::sim {

class EyeBeamProtocol : public SoftphoneProtocol {
  public:
    const char* Name() const override { return "eyebeam"; }
    const char* WindowClass() const override { return "EyeBeamMainWindow"; }
    void Setup() override;
    bool OnMessage(ScriptedSoftphone& peer, UINT message, WPARAM wparam, LPARAM lparam, bool sent,
                   LRESULT* result) override;
    LRESULT OnCopyData(ScriptedSoftphone& peer, HWND from, const COPYDATASTRUCT& data) override;
    // With a client: the registration answer with lParam status (1 attach,
    // 0 detach); without one: "m_WM_EYEBEAM_API_AVAILABLE" to every window.
    bool Attach(ScriptedSoftphone& peer, uint32_t status, std::string& error) override;
    bool Notify(ScriptedSoftphone& peer, const std::string& text, std::string& error) override;

  private:
    UINT register_ = 0;
    UINT available_ = 0;
};

}  // namespace mirel::sim
