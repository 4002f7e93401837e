/*
 * Runs the registration handshake from a table of rules, so a protocol supplies names and
 * statuses. Setup must come first: it fetches the message numbers that the other methods compare
 * and send. A registration goes from OnMessage to the peer, whose callback returns through Attach
 * to Answer; the peer keeps the client's window.
 */
#include "sim/softphones/registering_protocol.h"

#include "platform/desktop/window.h"
#include "sim/softphones/scripted_softphone.h"

namespace mirel::sim {

void RegisteringProtocol::Setup() {
    register_ = RegisterWindowMessageA(rules_.registerMessage);
    response_ = rules_.responseMessage != nullptr ? RegisterWindowMessageA(rules_.responseMessage)
                                                  : register_;
    available_ = RegisterWindowMessageA(rules_.availableMessage);
}

bool RegisteringProtocol::OnMessage(ScriptedSoftphone& peer, UINT message, WPARAM wparam,
                                    LPARAM lparam, bool sent, LRESULT* result) {
    // Message 0 is refused first, because a number is 0 before Setup or after a failed
    // registration and would match it.
    if (message == 0 || (message != register_ && message != available_ && message != response_))
        return false;
    *result = 1;
    if (message != register_) return true;  // our own announcements
    const HWND client = static_cast<HWND>(wparam);
    if (client == peer.Window()) return true;
    const std::string name = rules_.registerMessage;
    // A wrong delivery or lParam is only reported; the client is registered all the same.
    if (!sent) peer.Violation(name + " was posted, " + rules_.product + "'s clients send it");
    if (lparam != rules_.clientLParam)
        peer.Violation(name + " with lParam " + std::to_string(lparam));
    peer.Discovered(client, sent, [this, &peer](uint32_t status) {
        std::string error;
        Attach(peer, status, error);
    });
    return true;
}

bool RegisteringProtocol::Announce(ScriptedSoftphone& peer) {
    // Posted, so the peer does not wait for other windows to handle it.
    return PostMessageA(HWND_BROADCAST, available_, peer.Window(), 0) != FALSE;
}

bool RegisteringProtocol::Attach(ScriptedSoftphone& peer, uint32_t status, std::string&) {
    const HWND client = peer.Client();
    if (client == 0) return Announce(peer);
    Answer(peer, client, status, 0);
    return true;
}

QuitWord RegisteringProtocol::Quit(ScriptedSoftphone& peer, std::string& said) {
    const HWND client = peer.Client();
    if (client == 0 || !rules_.quitStatus) return QuitWord::kNone;
    said = "attach " + std::to_string(*rules_.quitStatus);
    return Answer(peer, client, *rules_.quitStatus, kQuitWaitMs) ? QuitWord::kTaken
                                                                 : QuitWord::kNotTaken;
}

bool RegisteringProtocol::Answer(ScriptedSoftphone& peer, HWND client, uint32_t status,
                                 UINT waitMs) {
    const WPARAM window = peer.Window();
    // With status 2 and statusInWParam set, the client gets wParam 2 and the window in lParam;
    // otherwise the two change places.
    const WPARAM wparam = rules_.statusInWParam ? status : window;
    const LPARAM lparam = static_cast<LPARAM>(rules_.statusInWParam ? window : status);
    return SendToClient(client, response_, wparam, lparam, waitMs);
}

HWND RegisteringProtocol::RegisteredClient(ScriptedSoftphone& peer, std::string& error) {
    const HWND client = peer.Client();
    if (client == 0) error = "no client has registered with the peer";
    return client;
}

}  // namespace mirel::sim
