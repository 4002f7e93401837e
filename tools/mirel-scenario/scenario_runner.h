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
    // first on the line starts a comment.
    static std::vector<std::string> Split(const std::string& line);

  private:
    struct Expectation {
        Event::Kind kind;
        std::vector<std::string> pattern;  // agent: type message info; hw: name args; trace: text;
                                           // queue: client type message info;
                                           // request: verb client status count
        std::vector<std::pair<std::string, std::string>> fields;  // agent, queue: str1=..., cmd=...
        bool negative = false;
        bool signalled = false;  // "expect signalled <client>": pattern holds the client
        int64_t ticks = 0;       // within=N or for=N
    };

    bool Execute(const std::vector<std::string>& words, std::string& error);

    // The programs' side (scenario_clients.cpp).
    bool ExecuteClient(const std::vector<std::string>& words, std::string& error);
    bool ExecuteApi(const std::vector<std::string>& words, std::string& error);
    // An IMM from words[at..]: type, message, info, then str1= str2= str3= data=
    // (a text may fill its field); other options are left in rest.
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
    bool Check(const Expectation& e, const std::string& text);
    void RunTicks(int64_t n);
    void Report(const std::string& what, Event::Kind kind, size_t at);
    std::string Describe(const Event& ev) const;

    ScenarioTarget& target_;
    RunOptions options_;
    std::FILE* out_;
    std::vector<Event> events_;
    size_t cursor_ = 0;  // the next search starts here
    int64_t ticks_ = 0;
    mirel::sim::WavWriter ear_;
    std::vector<int16_t> earWindow_;  // the last samples the telephone heard
    std::string name_;
    int line_ = 0;
    FileResult result_;
};

}  // namespace mirel::scenario
