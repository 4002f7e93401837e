// The protocols a scripted softphone speaks with the agent's clients. A
// protocol knows its handshake messages, how commands arrive and how
// notifications go out; the peer (scripted_softphone.h) gives it a window, a
// thread and a record of what arrived. New protocols plug in by name
// (RegisterSoftphoneProtocol).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/desktop/window_types.h"

namespace mirel::sim {

class ScriptedSoftphone;

// What became of the word a softphone says to its client as it quits.
enum class QuitWord {
    kNone,      // the protocol has none, or no client is there to hear it
    kTaken,     // the client took it
    kNotTaken,  // it did not reach the client: gone, hung, or too slow to take it
};

class SoftphoneProtocol {
  public:
    virtual ~SoftphoneProtocol() = default;
    // The name a person or a script gives ("skype").
    virtual const char* Name() const = 0;
    // The class of the peer's top-level window.
    virtual const char* WindowClass() const = 0;
    // On the peer's thread before its window exists: registers its messages.
    virtual void Setup() = 0;
    // On the peer's thread once its window exists, before Start returns, and
    // as its loop ends.
    virtual void Started(ScriptedSoftphone&) {}
    virtual void Stopped() {}
    // A window message other than WM_COPYDATA; false when it is not the
    // protocol's. sent: it came with SendMessage from another thread or process.
    virtual bool OnMessage(ScriptedSoftphone& peer, UINT message, WPARAM wparam, LPARAM lparam,
                           bool sent, LRESULT* result) = 0;
    // A WM_COPYDATA from the client (wparam: its window); the result returned
    // to the sender.
    virtual LRESULT OnCopyData(ScriptedSoftphone& peer, HWND from, const COPYDATASTRUCT& data) = 0;
    // The attach answer with a status, to the client that discovered, else to
    // every top-level window. False with a reason when the status is not one
    // of the protocol's.
    virtual bool Attach(ScriptedSoftphone& peer, uint32_t status, std::string& error) = 0;
    // One notification to the attached client.
    virtual bool Notify(ScriptedSoftphone& peer, const std::string& text, std::string& error) = 0;
    // The attach status with which the softphone lets a client in.
    virtual uint32_t AcceptStatus() const { return 0; }
    // What the softphone does as it starts, for clients that are there
    // before it: nothing, unless the protocol has it tell every window that
    // its interface is there. False when it has nothing to announce.
    virtual bool Announce(ScriptedSoftphone&) { return false; }
    // What the softphone tells its client as it quits, where the protocol
    // has a word for it, with its text (as a script writes it) in said. A
    // client that does not take it within kQuitWaitMs is not waited for.
    virtual QuitWord Quit(ScriptedSoftphone&, std::string&) { return QuitWord::kNone; }
    // Takes away what the protocol keeps in the pipe folder (TelTel's
    // socket), for a program that ends by a signal without stopping the
    // peer; from any thread.
    virtual void RemoveFiles() {}
};

// How long a softphone that quits waits for its client to take the word: a
// client that is stopped or hung does not hold up the softphone's end.
constexpr UINT kQuitWaitMs = 5000;

struct PeerEvent;
// The command event of a WM_COPYDATA from the client: its dwData, the
// client's window and every byte of cbData.
PeerEvent CopyDataCommand(HWND from, const COPYDATASTRUCT& data);
// A message to the client's window, sent as the softphone sends it: waiting
// as long as the client lives (waitMs 0), else at most waitMs and not at all
// for a client that is hung. False when a bounded send did not reach the
// client: it did not take it in time, or its window has gone.
bool SendToClient(HWND client, UINT message, WPARAM wparam, LPARAM lparam, UINT waitMs);
// bytes to the client in a WM_COPYDATA {dwData, their length, them} from
// the peer's window, sent as SendToClient sends.
bool SendCopyData(ScriptedSoftphone& peer, HWND client, uint32_t dwData, const std::string& bytes,
                  UINT waitMs = 0);

using SoftphoneProtocolFactory = std::function<std::unique_ptr<SoftphoneProtocol>()>;
// Makes a protocol by name (case ignored); null when none has that name.
std::unique_ptr<SoftphoneProtocol> MakeSoftphoneProtocol(const std::string& name);
void RegisterSoftphoneProtocol(const std::string& name, SoftphoneProtocolFactory factory);
std::vector<std::string> SoftphoneProtocolNames();

// The text-command protocols: a discover and an attach message, then one
// NUL-terminated text per WM_COPYDATA {0, length + 1, text} each way.
struct TextProtocolRules {
    const char* name;
    const char* windowClass;
    const char* discoverMessage;
    const char* attachMessage;
    bool discoverIsSent;                   // clients send the discover (else they post it)
    bool utf8Commands;                     // commands arrive as UTF-8 (else unconverted)
    bool pings;                            // clients send "ping", the peer answers "PONG"
    std::vector<uint32_t> attachStatuses;  // the statuses the protocol knows
    uint32_t quitStatus;                   // the attach status a softphone that quits sends
    bool startupAnswers;                   // answers "protocol N" and "get userstatus" itself
};
const TextProtocolRules& SkypeRules();
const TextProtocolRules& ThinkItRules();
const TextProtocolRules& FernwickRules();

class TextCommandProtocol : public SoftphoneProtocol {
  public:
    explicit TextCommandProtocol(TextProtocolRules rules) : rules_(std::move(rules)) {}
    const char* Name() const override { return rules_.name; }
    const char* WindowClass() const override { return rules_.windowClass; }
    void Setup() override;
    bool OnMessage(ScriptedSoftphone& peer, UINT message, WPARAM wparam, LPARAM lparam, bool sent,
                   LRESULT* result) override;
    LRESULT OnCopyData(ScriptedSoftphone& peer, HWND from, const COPYDATASTRUCT& data) override;
    bool Attach(ScriptedSoftphone& peer, uint32_t status, std::string& error) override;
    bool Notify(ScriptedSoftphone& peer, const std::string& text, std::string& error) override;
    // The attach message with the quit status.
    QuitWord Quit(ScriptedSoftphone& peer, std::string& said) override;

    const TextProtocolRules& Rules() const { return rules_; }

  private:
    // What the softphone answers to a client's start-up question; "" for
    // any other command.
    std::string StartupAnswer(const std::string& command) const;
    // A notification of the peer's own, after the handler (AnswerLater).
    void AnswerLater(ScriptedSoftphone& peer, const std::string& text, bool keepAlive);

    TextProtocolRules rules_;
    UINT discover_ = 0;
    UINT attach_ = 0;
    std::string userStatus_ = "ONLINE";  // the user status last sent
};

// Whether bytes are well-formed UTF-8 (no overlong forms, no surrogates).
bool IsUtf8(const std::string& bytes);

}  // namespace mirel::sim
