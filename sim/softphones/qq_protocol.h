// QQ's protocol for the scripted softphone: the registration handshake with
// three registered messages, then WM_COPYDATA data messages {dwData = event
// code, cbData, tag-length-value items} both ways.
//
// Texts of messages, as scripts write them and events show them:
//
//   19 [8:2] [9:7] [1:"555"]
//
// the event code, then one [TAG:VALUE] per item. A VALUE is a number (one
// byte for the tags 7 and 8, else a u32, little-endian), a "text" in double
// quotes (its bytes; \0 a zero byte, \xNN any byte, \" and \\), or #HEX for
// any bytes. A bare #HEX word is sent as it is, between the items (to make
// broken messages). Received items show numbers for values of 1 and 4 bytes
// (texts for the tags 1, 3 and 5), #HEX for other lengths, and bytes that
// make no whole item as "[!#HEX]".
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim/softphones/registering_protocol.h"

namespace mirel::sim {

// A message text to its event code and bytes; false with a reason.
bool ParseQQMessage(const std::string& text, uint32_t* event, std::string* bytes,
                    std::string& error);
// The text of a message, every byte of cbData shown.
std::string FormatQQMessage(uint32_t event, const std::string& bytes);

// "WM_QQAPI_REGISTER" from a client (lParam 100) is answered with
// "WM_QQAPI_REGISTER_RESP" {wParam the answer status, lParam the peer's
// window} (2 is QQ's acceptance); without a client the peer announces itself
// with "WM_QQAPI_AVAILABLE".
class QQProtocol : public RegisteringProtocol {
  public:
    QQProtocol();
    const char* Name() const override { return "qq"; }
    const char* WindowClass() const override { return "QQMainWindow"; }
    LRESULT OnCopyData(ScriptedSoftphone& peer, HWND from, const COPYDATASTRUCT& data) override;
    bool Notify(ScriptedSoftphone& peer, const std::string& text, std::string& error) override;
    // EVENT_QQAPI_SHUTDOWN (18, no items) to the client that registered.
    QuitWord Quit(ScriptedSoftphone& peer, std::string& said) override;
};

}  // namespace mirel::sim
