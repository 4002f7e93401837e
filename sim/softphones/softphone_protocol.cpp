/*
 * Plays the softphone's side of window-message protocols. A mutex-guarded table maps lower-cased
 * names to factories, and three built-in entries share one class, TextCommandProtocol, driven by
 * different rule sets. A client's discover message reaches OnMessage, the peer hands back a status
 * through a callback and Attach replies with it; from then on OnCopyData checks, records and
 * sometimes answers commands, while Notify carries text the other way. Setup has to run first,
 * because the message ids it registers are what the handshake compares and sends. A client's
 * breach of the rules is reported through the peer's Violation and handling goes on.
 */
#include "sim/softphones/softphone_protocol.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <map>
#include <mutex>

#include "platform/desktop/window.h"
#include "sim/softphones/eyebeam_protocol.h"
#include "sim/softphones/qq_protocol.h"
#include "sim/softphones/scripted_softphone.h"
#include "sim/softphones/teltel_protocol.h"

namespace mirel::sim {

namespace {

// The cast to unsigned char matters: std::tolower is undefined for negative values, which a byte
// above 0x7F gives where char is signed.
std::string Lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Guards the map behind Registry(). It is not recursive, so code that runs under it must not call
// back into the three registry functions below.
std::mutex& RegistryMutex() {
    static std::mutex m;
    return m;
}

// Built with the built-in entries on first use, so registration works even from another file's
// static initializer. Callers hold RegistryMutex() for as long as they use the reference.
std::map<std::string, SoftphoneProtocolFactory>& Registry() {
    static std::map<std::string, SoftphoneProtocolFactory> registry = [] {
        std::map<std::string, SoftphoneProtocolFactory> r;
        r["skype"] = [] { return std::make_unique<TextCommandProtocol>(SkypeRules()); };
        r["thinkit"] = [] { return std::make_unique<TextCommandProtocol>(ThinkItRules()); };
        r["fernwick"] = [] { return std::make_unique<TextCommandProtocol>(FernwickRules()); };
        r["qq"] = [] { return std::make_unique<QQProtocol>(); };
        r["eyebeam"] = [] { return std::make_unique<EyeBeamProtocol>(); };
        r["teltel"] = [] { return std::make_unique<TelTelProtocol>(); };
        return r;
    }();
    return registry;
}

// The longest result, "0xFFFFFFFF", takes 11 bytes with its NUL, so the buffer cannot truncate.
std::string Hex(uint32_t v) {
    char buffer[16];
    std::snprintf(buffer, sizeof(buffer), "0x%X", v);
    return buffer;
}

}  // namespace

std::unique_ptr<SoftphoneProtocol> MakeSoftphoneProtocol(const std::string& name) {
    std::lock_guard<std::mutex> lock(RegistryMutex());
    auto it = Registry().find(Lower(name));
    // The factory runs while the lock is held, so it must not register or look up protocols
    // itself.
    return it == Registry().end() ? nullptr : it->second();
}

void RegisterSoftphoneProtocol(const std::string& name, SoftphoneProtocolFactory factory) {
    std::lock_guard<std::mutex> lock(RegistryMutex());
    // Assigning through operator[] replaces an existing entry, built-in ones included: registering
    // "Skype" takes over "skype".
    Registry()[Lower(name)] = std::move(factory);
}

std::vector<std::string> SoftphoneProtocolNames() {
    std::lock_guard<std::mutex> lock(RegistryMutex());
    std::vector<std::string> names;
    // The map keeps its keys ordered, so the names come out sorted and in lower case.
    for (const auto& entry : Registry()) names.push_back(entry.first);
    return names;
}

const TextProtocolRules& SkypeRules() {
    // The values are positional and must follow the field order of TextProtocolRules; swapping two
    // of the bools would still compile. Here the discover is posted, commands must be UTF-8 and
    // "ping" is expected.
    static const TextProtocolRules rules{"skype",
                                         "tSkMainForm.UnicodeClass",
                                         "SkypeControlAPIDiscover",
                                         "SkypeControlAPIAttach",
                                         false,
                                         true,
                                         true,
                                         {0, 1, 2, 3, 0x8001},
                                         3,  // "API not available"
                                         true};
    return rules;
}

const TextProtocolRules& ThinkItRules() {
    // A sent discover, no UTF-8 check and no pings: a "ping" under these rules is recorded as a
    // violation and gets no "PONG".
    static const TextProtocolRules rules{"thinkit",
                                         "ThinkItMainWindow",
                                         "ThinkITControlAPIDiscover",
                                         "ThinkITControlAPIAttach",
                                         true,
                                         false,
                                         false,
                                         {0, 1, 2, 3, 0x8001},
                                         3,  // "API not available"
                                         false};
    return rules;
}

const TextProtocolRules& FernwickRules() {
    // Differs from ThinkIt's rules in accepting pings, in the shorter status list and in quitting
    // with 1 instead of 3.
    static const TextProtocolRules rules{"fernwick",
                                         "FernwickMainWindow",
                                         "FernwickControlAPIDiscover",
                                         "FernwickControlAPIAttach",
                                         true,
                                         false,
                                         true,
                                         {0, 1, 2},
                                         1,  // "API not available"
                                         false};
    return rules;
}

void TextCommandProtocol::Setup() {
    // Windows gives the same id to each program that registers the same string, which is how
    // client and peer agree on the number. A failed registration gives 0.
    discover_ = RegisterWindowMessageA(rules_.discoverMessage);
    attach_ = RegisterWindowMessageA(rules_.attachMessage);
}

bool TextCommandProtocol::OnMessage(ScriptedSoftphone& peer, UINT message, WPARAM wparam,
                                    LPARAM lparam, bool sent, LRESULT* result) {
    // Without the test for 0, a failed registration would make WM_NULL, whose value is 0, look
    // like a discover.
    if (message != discover_ || discover_ == 0) return false;
    (void)lparam;
    const HWND client = static_cast<HWND>(wparam);
    *result = 1;
    if (client == peer.Window()) return true;  // our own broadcast
    // The wrong way of delivery is only noted, and the handshake continues. With Skype's rules a
    // sent discover yields "the discover was sent, skype's clients post it".
    if (sent != rules_.discoverIsSent) {
        peer.Violation(std::string("the discover was ") + (sent ? "sent" : "posted") + ", " +
                       rules_.name + "'s clients " + (rules_.discoverIsSent ? "send" : "post") +
                       " it");
    }
    // The callback holds this and peer by reference, so both must outlive it. The reason for a
    // refused status is dropped here, as no caller is left to read it.
    peer.Discovered(client, sent, [this, &peer](uint32_t status) {
        std::string error;
        Attach(peer, status, error);
    });
    return true;
}

bool TextCommandProtocol::Attach(ScriptedSoftphone& peer, uint32_t status, std::string& error) {
    if (std::find(rules_.attachStatuses.begin(), rules_.attachStatuses.end(), status) ==
        rules_.attachStatuses.end()) {
        error = std::string(rules_.name) + " has no attach status " + Hex(status);
        return false;
    }
    const HWND client = peer.Client();
    if (client == 0) {  // nobody asked yet: every window hears that the peer is there
        return PostMessageA(HWND_BROADCAST, attach_, peer.Window(), static_cast<LPARAM>(status)) !=
               FALSE;
    }
    // Unlike the broadcast above, this blocks until the client has handled the message, with no
    // time limit.
    SendToClient(client, attach_, peer.Window(), static_cast<LPARAM>(status), 0);
    return true;
}

LRESULT TextCommandProtocol::OnCopyData(ScriptedSoftphone& peer, HWND from,
                                        const COPYDATASTRUCT& data) {
    PeerEvent event = CopyDataCommand(from, data);
    // "ping" with its NUL is 5 bytes: the NUL is found at 4, and 4 + 1 equals the size, so it
    // passes. With no NUL, substr takes all the bytes, so the command is still handled and
    // recorded.
    const size_t nul = event.bytes.find('\0');
    event.text = event.bytes.substr(0, nul);
    if (data.dwData != 0) peer.Violation("a command with dwData " + Hex(event.data));
    if (nul == std::string::npos) {
        peer.Violation("a command without its NUL within cbData: " + event.text);
    } else if (nul + 1 != event.bytes.size()) {
        peer.Violation("a command whose cbData is not its length + 1: " + event.text);
    }
    if (rules_.utf8Commands && !IsUtf8(event.text)) {
        peer.Violation("a command that is not UTF-8: " + event.text);
    }
    if (event.text == "ping") {
        if (!rules_.pings) {
            peer.Violation(std::string(rules_.name) + "'s clients send no ping");
        } else {
            // Marked even when the peer is silent, so the record tells a ping from other commands
            // whether or not it is answered.
            event.keepAlive = true;
            if (!peer.Silent()) AnswerLater(peer, "PONG", true);
        }
    }
    if (rules_.startupAnswers && peer.StartupAnswers()) {
        const std::string answer = StartupAnswer(event.text);
        if (!answer.empty()) AnswerLater(peer, answer, false);
    }
    peer.Record(event);
    return 1;
}

std::string TextCommandProtocol::StartupAnswer(const std::string& command) const {
    const std::string lower = Lower(command);
    if (lower == "get userstatus") return "USERSTATUS " + userStatus_;
    // The match ignores case, but the argument is cut from the original text after the 9
    // characters of the prefix: "Protocol 8" gives "PROTOCOL 8".
    if (lower.rfind("protocol ", 0) == 0) return "PROTOCOL " + command.substr(9);
    return "";
}

void TextCommandProtocol::AnswerLater(ScriptedSoftphone& peer, const std::string& text,
                                      bool keepAlive) {
    // text is copied because the caller's string may be gone when this runs. Answered is called
    // only if Notify succeeds, which it does not when no client is attached.
    peer.AnswerLater([this, &peer, text, keepAlive] {
        std::string error;
        if (Notify(peer, text, error)) peer.Answered(text, keepAlive);
    });
}

QuitWord TextCommandProtocol::Quit(ScriptedSoftphone& peer, std::string& said) {
    const HWND client = peer.Client();
    if (client == 0) return QuitWord::kNone;
    // Filled in before the send, so the caller has the text even for kNotTaken; for Skype's rules
    // it is "attach 3".
    said = "attach " + std::to_string(rules_.quitStatus);
    return SendToClient(client, attach_, peer.Window(), static_cast<LPARAM>(rules_.quitStatus),
                        kQuitWaitMs)
               ? QuitWord::kTaken
               : QuitWord::kNotTaken;
}

bool TextCommandProtocol::Notify(ScriptedSoftphone& peer, const std::string& text,
                                 std::string& error) {
    const HWND client = peer.Client();
    if (client == 0) {
        error = "no client has discovered the peer";
        return false;
    }
    // The status is the user's as the notification leaves: a client that
    // asks while it takes it (our thread runs what is sent to it as it
    // waits) hears the new one.
    if (Lower(text).rfind("userstatus ", 0) == 0) userStatus_ = text.substr(11);
    // The NUL is counted in cbData, the same length + 1 framing that OnCopyData demands of
    // clients.
    std::string bytes = text;
    bytes.push_back('\0');
    SendCopyData(peer, client, 0, bytes);
    return true;
}

PeerEvent CopyDataCommand(HWND from, const COPYDATASTRUCT& data) {
    PeerEvent event;
    event.kind = PeerEvent::kCommand;
    event.data = static_cast<uint32_t>(data.dwData);
    event.from = from;
    // The bytes are copied, since lpData is valid only while the message is being handled. Null or
    // empty data leaves bytes empty, which OnCopyData then reports as lacking its NUL.
    if (data.lpData != nullptr && data.cbData != 0)
        event.bytes.assign(static_cast<const char*>(data.lpData), data.cbData);
    return event;
}

bool SendToClient(HWND client, UINT message, WPARAM wparam, LPARAM lparam, UINT waitMs) {
    if (waitMs == 0) {
        // The client's return value is ignored, and true here means only that the call came back.
        SendMessageA(client, message, wparam, lparam);
        return true;
    }
    DWORD_PTR result = 0;
    return SendMessageTimeoutA(client, message, wparam, lparam, SMTO_ABORTIFHUNG, waitMs,
                               &result) != 0;
}

bool SendCopyData(ScriptedSoftphone& peer, HWND client, uint32_t dwData, const std::string& bytes,
                  UINT waitMs) {
    // The structure and the bytes may live on this stack because WM_COPYDATA is sent, not posted.
    COPYDATASTRUCT cds{};
    cds.dwData = dwData;
    cds.cbData = static_cast<DWORD>(bytes.size());
    cds.lpData = bytes.empty() ? nullptr : const_cast<char*>(bytes.data());
    return SendToClient(client, WM_COPYDATA, peer.Window(), reinterpret_cast<LPARAM>(&cds), waitMs);
}

// Decodes one sequence per pass: the lead byte gives the count of continuation bytes and the top
// bits of the code point. Empty input is valid.
bool IsUtf8(const std::string& bytes) {
    const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
    const size_t n = bytes.size();
    for (size_t i = 0; i < n;) {
        const unsigned char c = s[i];
        size_t extra;
        uint32_t cp;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            extra = 1;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            extra = 2;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            extra = 3;
            cp = c & 0x07;
        } else {
            return false;
        }
        // Keeps the reads below in bounds: for E2 82 at the end, i + 2 equals n and the text is
        // rejected as cut short.
        if (i + extra >= n) return false;
        for (size_t k = 1; k <= extra; ++k) {
            if ((s[i + k] & 0xC0) != 0x80) return false;
            // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
            cp = (cp << 6) | (s[i + k] & 0x3F);
        }
        static constexpr uint32_t kMin[4] = {0, 0x80, 0x800, 0x10000};
        // kMin is indexed by the continuation count and catches overlong forms: C0 AF decodes to
        // 0x2F, below the 0x80 that two bytes must reach.
        if (cp < kMin[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += extra + 1;
    }
    return true;
}

}  // namespace mirel::sim
