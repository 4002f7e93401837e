// The handshake of the softphones whose clients register on a registered
// message (QQ, EyeBeam): the client sends the register message with its
// window in wParam and a fixed lParam; the peer answers it on the response
// message with its window and the status, or, while nobody has registered,
// tells every top-level window on the available message that it is there.
// Commands and notifications stay each protocol's own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "sim/softphones/softphone_protocol.h"

namespace mirel::sim {

struct RegistrationRules {
    const char* product;                 // for the violations' texts ("QQ")
    const char* registerMessage;         // the clients' registration
    const char* responseMessage;         // the answer's message; null: the register message
    const char* availableMessage;        // the peer's announcement to every window
    LPARAM clientLParam;                 // what a client puts in lParam
    bool statusInWParam;                 // the answer: {status, window}, else {window, status}
    uint32_t acceptStatus;               // the answer's status that lets the client in
    std::optional<uint32_t> quitStatus;  // the answer's status of a softphone that quits
};

class RegisteringProtocol : public SoftphoneProtocol {
  public:
    explicit RegisteringProtocol(const RegistrationRules& rules) : rules_(rules) {}
    void Setup() override;
    // The three messages are the protocol's; a registration from a client is
    // checked and recorded as a discover, the peer's own are ignored.
    bool OnMessage(ScriptedSoftphone& peer, UINT message, WPARAM wparam, LPARAM lparam, bool sent,
                   LRESULT* result) override;
    // With a client: the registration answer with status; without one: the
    // available message to every window.
    bool Attach(ScriptedSoftphone& peer, uint32_t status, std::string& error) override;
    uint32_t AcceptStatus() const override { return rules_.acceptStatus; }
    // The available message to every window.
    bool Announce(ScriptedSoftphone& peer) override;
    // The answer with the quit status to the client that registered, where
    // the protocol has one.
    QuitWord Quit(ScriptedSoftphone& peer, std::string& said) override;

  protected:
    // The client that registered, or 0 with error set.
    static HWND RegisteredClient(ScriptedSoftphone& peer, std::string& error);

  private:
    // The answer {status, window} or {window, status} to the client, sent as
    // SendToClient sends; false when it did not go through.
    bool Answer(ScriptedSoftphone& peer, HWND client, uint32_t status, UINT waitMs);

    RegistrationRules rules_;
    UINT register_ = 0;
    UINT response_ = 0;
    UINT available_ = 0;
};

}  // namespace mirel::sim
