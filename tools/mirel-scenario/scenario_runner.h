// Runs one scenario file against a target: executes its commands in order,
// keeps the events the target reports, and checks the expectations.
#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "sim/card/wav_writer.h"
#include "tools/mirel-scenario/scenario_target.h"

namespace mirel::scenario {

struct RunOptions {
    std::string outDir = ".";  // where "record" files go (relative paths)
    bool verbose = false;      // print every event as it happens
};

struct FileResult {
    int passed = 0;
    int failed = 0;
    int skipped = 0;  // checks the target cannot see
};

class ScenarioRunner {
  public:
    ScenarioRunner(ScenarioTarget& target, const RunOptions& options, std::FILE* out);
    ~ScenarioRunner() { target_.sink = nullptr; }
    ScenarioRunner(const ScenarioRunner&) = delete;
    ScenarioRunner& operator=(const ScenarioRunner&) = delete;

    // Runs the scenario text; name is used in messages.
    FileResult Run(const std::string& name, const std::string& text);

    // Splits a line into words: blanks separate, double quotes group (and are
    // removed), a '#' that starts a word and is followed by a blank or comes
    // first on the line starts a comment. A quote left open is an error (set
    // in error when given; the words so far are returned).
    static std::vector<std::string> Split(const std::string& line, std::string* error = nullptr);

    // The most ticks one command may run (tick N, within=N, for=N): an hour.
    static constexpr int64_t kMaxTicks = 360000;
    // The most data bytes a program's request may be given with len=.
    static constexpr int64_t kMaxRequestBytes = 4096;
    // The longest a key may be held or paused (key on=MS off=MS).
    static constexpr int64_t kMaxKeyMs = 10000;
    // Trace lines since the search started that a failed expectation of
    // another kind shows after its own: the first and the last so many.
    static constexpr size_t kTraceHead = 80;
    static constexpr size_t kTraceTail = 40;

  private:
    using Words = std::vector<std::string>;
    // A command of the format: its first word and what runs it. The table is
    // in scenario_commands.cpp; a new command is a row there and a method here.
    struct Command {
        const char* name;
        bool (ScenarioRunner::*run)(const Words& w, std::string& error);
    };
    static const Command kCommands[];

    struct Expectation {
        Event::Kind kind;
        std::vector<std::string> pattern;  // agent: type message info; hw: name args; trace: text;
                                           // queue: client type message info;
                                           // request: verb client status count
        std::vector<std::pair<std::string, std::string>> fields;  // agent, queue: str1=..., cmd=...
        bool negative = false;
        bool signalled = false;      // "expect signalled <client>": pattern holds the client
        int64_t ticks = 0;           // within=N or for=N
        ScenarioTarget::HwCheck hw;  // hw: how the target shows the callback
        bool unseen = false;         // the target cannot see it: skipped
        bool fromMark = false;       // from=mark: the search starts at the last mark
    };

    // Runs one command line (not expect) by the table.
    bool Execute(const Words& w, std::string& error);
    // One expect line: parsed, checked and counted.
    void Expect(const Words& w);

    // The world's commands (scenario_commands.cpp).
    bool CmdConfig(const Words& w, std::string& error);
    bool CmdCard(const Words& w, std::string& error);
    bool CmdStart(const Words& w, std::string& error);
    bool CmdTick(const Words& w, std::string& error);
    // The count of a `tick [N]` line (1 without N); false when it is not one.
    static bool TickCount(const Words& w, uint32_t& n);
    bool CmdHook(const Words& w, std::string& error);
    bool CmdLine(const Words& w, std::string& error);
    bool LineAudio(const Words& w, std::string& error);
    bool CmdPhone(const Words& w, std::string& error);
    bool CmdJacks(const Words& w, std::string& error);
    bool CmdRing(const Words& w, std::string& error);
    bool CmdKey(const Words& w, std::string& error);
    bool CmdAgent(const Words& w, std::string& error);
    bool CmdTarget(const Words& w, std::string& error);
    bool CmdSoftphone(const Words& w, std::string& error);
    bool CmdRecord(const Words& w, std::string& error);
    bool CmdTalk(const Words& w, std::string& error);
    // The scripted softphone (peer_commands.cpp).
    bool CmdPeer(const Words& w, std::string& error);
    // The state machine's IMMs to the agent (agent_commands.cpp).
    bool CmdSm(const Words& w, std::string& error);
    bool CmdWindow(const Words& w, std::string& error);    // agent_commands.cpp
    bool CmdProcess(const Words& w, std::string& error);   // agent_commands.cpp
    bool CmdAudio(const Words& w, std::string& error);     // scenario_audio.cpp
    bool CmdRecAgent(const Words& w, std::string& error);  // scenario_audio.cpp
    // The simulated adapter's commands and checks (usb_commands.cpp).
    bool CmdAdapter(const Words& w, std::string& error);
    void ExpectAdapter(const Words& w);

    // The programs' side (scenario_clients.cpp).
    bool ExecuteClient(const Words& w, std::string& error);
    bool ExecuteApi(const Words& w, std::string& error);
    // An IMM from words[at..]: type, message, info (numbers or names), then
    // str1= str2= str3= data= (a text may fill its field) and code=N (the
    // first byte of Str1: a keypad key or button); other options are left in rest.
    // A u32 word of an IMM: a number, a name, or a float's bits (a decimal
    // with a point, nan, inf, -inf).
    static bool ParseWord(const std::string& word, uint32_t& v);
    static bool BuildImm(const std::vector<std::string>& words, size_t at, IMM& msg,
                         std::vector<std::string>& rest, std::string& error);
    // Options that compare an IMM: its texts, and the CallmuxHeader (cmd, kind,
    // handle, p1, p2, len) and payload words (words="...") of a call-manager record.
    static bool IsImmOption(const std::string& key);
    static bool ImmOptionMatches(const IMM& imm, const std::string& key, const std::string& value);
    // A status as a number, '*' or a name (success, denied, invalid, too_small, ...).
    static bool ParseStatus(const std::string& text, std::string& pattern);
    bool ParseExpectation(const std::vector<std::string>& words, Expectation& e,
                          std::string& error);
    bool Matches(const Expectation& e, const Event& ev) const;
    // Names in an agent or queue pattern become numbers; false with the reason.
    static bool ResolveImmPattern(std::vector<std::string>& pattern, size_t first,
                                  std::string& error);
    bool Check(const Expectation& e, const std::string& text);
    // n ticks; known: the command runs that many (a wait that ends when its
    // event comes does not know how many it will run).
    void RunTicks(int64_t n, bool known = true);
    // The ticks a line runs: 0 for most, N for tick N, for=N and skipped
    // waits; -1 when it waits for an event.
    int64_t LineTicks(const Words& w);
    // ringAfter_[i]: the ticks from the start of line i to the next ring line
    // (-1: not known beforehand, or none follows).
    void FindRings(const std::vector<Words>& lines);
    void Error(const std::string& error);
    void Report(const std::string& what, Event::Kind kind, size_t at, size_t start);
    std::string Describe(const Event& ev) const;

    ScenarioTarget& target_;
    RunOptions options_;
    std::FILE* out_;
    std::vector<Event> events_;
    size_t cursor_ = 0;  // the next search starts here
    // The scripted softphone's events come from a process of their own:
    // their order against the rest is not defined, so they keep their own
    // search start.
    size_t peerCursor_ = 0;
    // "mark": where checks with from=mark start, whatever matched since, so
    // the consequences of one action in several processes need no order.
    size_t mark_ = 0;
    size_t& CursorFor(Event::Kind kind) { return kind == Event::kPeer ? peerCursor_ : cursor_; }
    int64_t ticks_ = 0;
    std::vector<int64_t> ringAfter_;
    int64_t ringAfterLine_ = -1;  // the ticks from the end of the current line to the next ring
    mirel::sim::WavWriter ear_;
    std::vector<int16_t> earWindow_;  // the last samples the telephone heard
    std::string name_;
    int line_ = 0;
    FileResult result_;
};

}  // namespace mirel::scenario
