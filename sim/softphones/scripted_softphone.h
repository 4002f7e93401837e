// A scripted softphone: a top-level window on the user's desktop that speaks
// one softphone protocol with the agent's client. It answers the discover
// message with its attach message, answers "ping" with "PONG" (unless told
// to stay silent), and records every command's bytes; a script, the scenario
// runner or a person tells it what to send and what to expect.
//
// The window lives on a thread of the peer's own, which runs its message
// loop; the operations below may be called from any other thread and return
// once the peer's thread has done them. Waits read platform/clock.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/desktop/window_types.h"
#include "sim/softphones/softphone_protocol.h"

namespace mirel::sim {

// Something that reached the peer.
struct PeerEvent {
    enum Kind { kCommand, kDiscover } kind = kCommand;
    std::string text;   // kCommand: the text up to its NUL; kDiscover: "sent" or "posted"
    std::string bytes;  // kCommand: every byte of cbData
    uint32_t data = 0;  // kCommand: dwData
    HWND from = 0;      // the client's window
    // A keep-alive of the client's ("ping", TelTel's readiness poll).
    bool keepAlive = false;
};

struct PeerOptions {
    // How a discover is answered: with this attach status, or not at all.
    std::optional<uint32_t> answer = 0;
    // No "PONG" for "ping".
    bool silent = false;
    // Answer a client's start-up questions, as the softphone does for each
    // client that attaches: Skype's "protocol N" and "get userstatus" (with
    // the user status last sent), TelTel's readiness to each library that
    // connects.
    bool startupAnswers = false;
    // The window's title.
    std::string title = "Scripted softphone";
    // When set: every command is appended to this file as dwData and cbData
    // (u32 each, little-endian), then its bytes.
    std::string capture;
};

class ScriptedSoftphone {
  public:
    ScriptedSoftphone() = default;
    ~ScriptedSoftphone();
    ScriptedSoftphone(const ScriptedSoftphone&) = delete;
    ScriptedSoftphone& operator=(const ScriptedSoftphone&) = delete;

    // Starts the peer's thread and window; false with a reason when the
    // protocol is unknown or the window cannot be made.
    bool Start(const std::string& protocol, const PeerOptions& options, std::string& error);
    // Closes the window and joins the thread.
    void Stop();
    bool Running() const;

    HWND Window() const;
    // The client window that discovered the peer last (0: none yet).
    HWND Client() const;
    SoftphoneProtocol* Protocol() const { return protocol_.get(); }

    // Sends the attach message with a status now (see SoftphoneProtocol::Attach).
    bool Attach(uint32_t status, std::string& error);
    // Does what the softphone does as it starts, for clients that are there
    // before it (SoftphoneProtocol::Announce); false when it has nothing to say.
    bool Announce();
    // Sends one notification to the client.
    bool Send(const std::string& text, std::string& error);
    // The same without waiting for the peer's thread (for a caller whose own
    // thread runs the client's window); a failure is recorded as a violation.
    void AttachLater(uint32_t status);
    void SendLater(const std::string& text);
    // Tells the client that the softphone quits, where the protocol has a
    // word for it (SoftphoneProtocol::Quit); said is the text of the word.
    // From then on the peer answers nothing by itself.
    QuitWord Quit(std::string& said);
    // How later discovers are answered.
    void SetAnswer(std::optional<uint32_t> status);
    void SetSilent(bool silent);

    // What reached the peer, in order.
    std::vector<PeerEvent> Events() const;
    size_t EventCount() const;
    // Where the peer saw the protocol broken (bytes after the NUL, a command
    // that is not UTF-8 where the protocol says so, a discover posted that
    // should be sent, ...), in order.
    std::vector<std::string> Violations() const;

    // The index of the first event at or after from of that kind whose text
    // matches pattern ('*' stands for any run of characters, '?' for one),
    // waiting until the clock reaches deadline_ns; -1 when none came.
    long WaitFor(PeerEvent::Kind kind, const std::string& pattern, size_t from,
                 int64_t deadline_ns) const;
    // Without waiting.
    long Find(PeerEvent::Kind kind, const std::string& pattern, size_t from) const;
    // Returns once the peer's thread has handled what reached it before
    // (the messages and functions queued for it by now).
    void HandleArrived();

    // Called on the peer's thread for each event as it is recorded (the
    // program prints them).
    std::function<void(const PeerEvent&)> onEvent;
    std::function<void(const std::string&)> onViolation;
    // Called on the peer's thread for each notification the peer sent by
    // itself (a start-up answer, "PONG") once the client has taken it.
    std::function<void(const std::string& text, bool keepAlive)> onAnswer;

    // For protocols, on the peer's thread.
    void Record(PeerEvent event);
    void Violation(const std::string& text);
    void SetClient(HWND client);
    // Runs fn on the peer's thread after the message being handled, in order
    // with the messages posted to the peer before and after it.
    void Later(std::function<void()> fn);
    // A client's discover (sent or posted): recorded, the client
    // remembered, and answered after the handler with attach(status) when
    // the peer answers discovers.
    void Discovered(HWND client, bool sent, std::function<void(uint32_t status)> attach);
    // fn on the peer's thread after the message being handled, unless the
    // peer has stopped or quit by then (an answer of the peer's own).
    void AnswerLater(std::function<void()> fn);
    // A notification the peer sent by itself (onAnswer).
    void Answered(const std::string& text, bool keepAlive);
    bool Silent() const;
    bool StartupAnswers() const;
    std::optional<uint32_t> Answer() const;
    const PeerOptions& Options() const { return options_; }

    // '*' and '?' patterns.
    static bool Matches(const std::string& pattern, const std::string& text);

  private:
    static LRESULT StaticProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam);
    LRESULT Proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam);
    void ThreadMain(std::string* error, bool* done);
    // Runs fn on the peer's thread and waits for it.
    bool RunOnPeer(const std::function<bool(std::string&)>& fn, std::string& error);

    std::unique_ptr<SoftphoneProtocol> protocol_;
    PeerOptions options_;
    std::thread thread_;
    HWND window_ = 0;
    UINT run_message_ = 0;

    mutable std::mutex mutex_;
    mutable std::condition_variable cv_;
    std::vector<PeerEvent> events_;
    std::vector<std::string> violations_;
    std::deque<std::function<void()>> later_;
    HWND client_ = 0;
    bool quit_ = false;
};

}  // namespace mirel::sim
