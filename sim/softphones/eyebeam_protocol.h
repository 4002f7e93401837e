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

#include "sim/softphones/registering_protocol.h"

namespace mirel::sim {

class EyeBeamProtocol : public RegisteringProtocol {
  public:
    EyeBeamProtocol();
    const char* Name() const override { return "eyebeam"; }
    const char* WindowClass() const override { return "EyeBeamMainWindow"; }
    LRESULT OnCopyData(ScriptedSoftphone& peer, HWND from, const COPYDATASTRUCT& data) override;
    bool Notify(ScriptedSoftphone& peer, const std::string& text, std::string& error) override;
};

}  // namespace mirel::sim
