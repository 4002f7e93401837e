// The simulated adapter's own commands: its clock, unplugging, the record
// button, driver-key options; and "expect adapter", which checks a value of
// the adapter or of its driver key.
#include <cstdlib>

#include "tools/mirel-scenario/scenario_runner.h"
#include "tools/mirel-scenario/scenario_words.h"

namespace mirel::scenario {

namespace {

// A value pattern: a number, '*', or a range lo..hi (signed).
bool ValueMatches(const std::string& pattern, int64_t value, bool& ok) {
    // ok tells a malformed pattern from a value that does not match; each "return ok = false" sets
    // it and returns false in one step.
    ok = true;
    if (pattern == "*") return true;
    char* end = nullptr;
    // Both ends count: -5..5 splits into -5 and 5 and takes either. Base 0 reads 0x as hex and a
    // leading zero as octal, so 010 is 8.
    const size_t dots = pattern.find("..");
    if (dots != std::string::npos) {
        const std::string lo = pattern.substr(0, dots), hi = pattern.substr(dots + 2);
        const long long a = std::strtoll(lo.c_str(), &end, 0);
        // An empty end needs its own test, because strtoll leaves end at the terminator there too.
        if (lo.empty() || *end != '\0') return ok = false;
        const long long b = std::strtoll(hi.c_str(), &end, 0);
        if (hi.empty() || *end != '\0') return ok = false;
        return value >= a && value <= b;
    }
    const long long v = std::strtoll(pattern.c_str(), &end, 0);
    if (pattern.empty() || *end != '\0') return ok = false;
    return value == v;
}

}  // namespace

bool ScenarioRunner::CmdAdapter(const Words& w, std::string& error) {
    return target_.Adapter(w, error);
}

// expect adapter <what> <value|*|lo..hi> [within=N]
void ScenarioRunner::ExpectAdapter(const Words& w) {
    std::string error;
    int64_t within = 0;
    Words args;
    // Starts behind "expect adapter"; options may stand before, between or after the two
    // arguments, and a repeated within keeps the last value.
    for (size_t i = 2; i < w.size(); ++i) {
        std::string key, value;
        if (SplitOption(w[i], key, value)) {
            uint32_t n = 0;
            if (key != "within" || !ParseNumber(value, n) || n > kMaxTicks)
                return Error("bad option " + w[i] + " (within=N, N up to 360000)");
            within = n;
        } else {
            args.push_back(w[i]);
        }
    }
    if (args.size() != 2) return Error("expect adapter <what> <value|lo..hi> [within=N]");
    std::string shown;
    for (const auto& word : w) shown += (shown.empty() ? "" : " ") + word;
    int64_t value = 0;
    // Looks before it runs a tick, so within=3 gives up to four looks with three ticks between
    // them, and the default 0 looks once without moving time. A malformed pattern ends it on the
    // first look.
    for (int64_t waited = 0;; ++waited) {
        if (!target_.AdapterValue(args[0], value, error)) return Error(error);
        bool ok = true;
        const bool matched = ValueMatches(args[1], value, ok);
        if (!ok) return Error("not a value or a range: " + args[1]);
        if (matched) {
            ++result_.passed;
            return;
        }
        if (waited >= within) break;
        RunTicks(1, false);
    }
    // value is from the last look, after the within ticks have run.
    std::fprintf(out_, "%s:%d: FAILED: %s: it is %lld (tick %lld)\n", name_.c_str(), line_,
                 Shown(shown).c_str(), static_cast<long long>(value),
                 static_cast<long long>(ticks_));
    ++result_.failed;
}

}  // namespace mirel::scenario
