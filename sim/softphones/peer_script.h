// Scripts of a scripted softphone: one step per line.
//
//   send TEXT                 a notification to the client
//   expect PATTERN [within=MS]  a command matching PATTERN ('*', '?') arrives
//                             after the one the last expect matched (default 5000 ms)
//   discovered [within=MS]    a client's discover arrives (after the last one seen)
//   attach N                  the attach message with status N, now
//   answer N|no               how later discovers are answered
//   silent on|off             whether "ping" goes unanswered
//
// Words are separated by blanks; double quotes group them, and inside quotes
// \" is a quote, \\ a backslash and \xNN the byte NN. A line whose first word
// starts with '#' is a comment. Numbers are decimal or 0x hexadecimal.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "sim/softphones/scripted_softphone.h"

namespace mirel::sim {

struct PeerStep {
    enum Verb { kSend, kExpect, kDiscovered, kAttach, kAnswer, kSilent } verb = kSend;
    std::string text;                // kSend, kExpect
    uint32_t status = 0;             // kAttach
    std::optional<uint32_t> answer;  // kAnswer
    bool silent = false;             // kSilent
    int64_t withinMs = 5000;         // kExpect, kDiscovered
    int line = 0;
    std::string source;  // the line as it was written, for messages
};

// The longest line a step may take: far longer than any message a step
// sends (an IMM written as hexadecimal bytes takes 1241 characters), so a
// longer one is no step.
constexpr size_t kMaxStepLine = 8192;

// Splits a line into words; false with a reason for a quote left open or a
// bad escape.
bool SplitPeerLine(const std::string& line, std::vector<std::string>& words, std::string& error);
// One step from its words (the first is the verb); false with a reason.
bool ParsePeerWords(const std::vector<std::string>& words, PeerStep& step, std::string& error);
// One line numbered number: a step, or none for a blank line or a comment;
// false with a reason, for a line longer than kMaxStepLine or holding a NUL
// byte too (in quotes \x00 is one).
bool ParsePeerLine(const std::string& line, int number, std::optional<PeerStep>& step,
                   std::string& error);
// A whole script; false with "line N: reason" at the first bad line.
bool ParsePeerScript(const std::string& text, std::vector<PeerStep>& steps, std::string& error);

// A message's text for a person: printable ASCII as it is (the backslash of
// C:\WINDOWS too), every other byte as \xNN.
std::string PrintableText(const std::string& bytes);

// Runs steps against a started peer, printing what it sends ("> TEXT" once
// the client has taken a notification, "> attach N") and every failed step
// on out ("line N: FAILED: STEP: why"). Expectations search on from the event
// the previous one matched. RunAll stops at the first step that fails.
//
// A step that waits counts only the time the process ran: stoppedNs, when
// given, tells how long it has been stopped so far (SIGSTOP, Ctrl-Z), and
// that time is added to the step's. Before a step gives up, the peer
// handles what had reached it by then (a process let go on after a stop
// finds its input waiting).
class PeerScriptRunner {
  public:
    PeerScriptRunner(ScriptedSoftphone& peer, std::FILE* out,
                     std::function<int64_t()> stoppedNs = nullptr)
        : peer_(peer), out_(out), stoppedNs_(std::move(stoppedNs)) {}
    bool Run(const PeerStep& step);
    // False at the first step that failed (the rest are not run).
    bool RunAll(const std::vector<PeerStep>& steps);

  private:
    // The index of the step's event, -1 when none came within its time.
    long Await(const PeerStep& step, size_t next);
    int64_t StoppedNs() const { return stoppedNs_ ? stoppedNs_() : 0; }

    ScriptedSoftphone& peer_;
    std::FILE* out_;
    std::function<int64_t()> stoppedNs_;
    size_t nextCommand_ = 0;
    size_t nextDiscover_ = 0;
};

}  // namespace mirel::sim
