/*
 * Turns vadov's argument words into Options, prints the usage text and derives the default trace
 * path. ParseOptions walks the words once, storing text values as they are and sending the
 * telephone's two numbers through ParseCount and ParseSeconds. It stops at the first wrong word
 * with a message, and by then the options before that word are already stored.
 */
#include "host/vadov/vadov_options.h"

#include <cstdlib>

namespace mirel::vadov {

namespace {

// The end pointer must reach the closing zero, so "3x" fails. A leading minus is refused by itself
// because strtoul accepts it and wraps the value round to an unsigned one. *out is written only on
// success.
bool ParseCount(const std::string& text, uint32_t* out) {
    char* end = nullptr;
    const unsigned long v = std::strtoul(text.c_str(), &end, 10);
    if (text.empty() || text[0] == '-' || *end != 0 || v > 1000000) return false;
    *out = static_cast<uint32_t>(v);
    return true;
}

bool ParseSeconds(const std::string& text, uint32_t* ms) {
    char* end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    // Written as !(v >= 0) so that NaN, which strtod accepts and which fails every comparison, is
    // refused too. The upper limit gives 86400000 ms, which fits uint32_t.
    if (text.empty() || *end != 0 || !(v >= 0) || v > 86400) return false;
    *ms = static_cast<uint32_t>(v * 1000.0 + 0.5);
    return true;
}

}  // namespace

bool ParseOptions(const std::vector<std::string>& args, Options& options, std::string& error) {
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "--help" || arg == "-h") {
            // Parsing goes on after --help, so a wrong word later on the line is still a usage
            // error.
            options.help = true;
            continue;
        }
        std::string* text = arg == "--registry"   ? &options.registry
                            : arg == "--pipe-dir" ? &options.pipeDir
                            : arg == "--trace"    ? &options.trace
                            : arg == "--ear"      ? &options.ear
                                                  : nullptr;
        const bool counted = arg == "--answer-after-rings" || arg == "--hangup-after";
        if (text == nullptr && !counted) {
            error = (arg.rfind("-", 0) == 0 ? "unknown option " : "unexpected word ") + arg;
            return false;
        }
        // An empty value is refused because an empty string in Options means that the option was
        // not given. A value may begin with a dash, as "--trace -" needs.
        if (i + 1 == args.size() || args[i + 1].empty()) {
            error = arg + " needs a value";
            return false;
        }
        // Steps over the value so that the loop goes on with the next option; an option given
        // twice keeps its last value.
        const std::string& value = args[++i];
        if (text != nullptr) {
            *text = value;
        } else if (arg == "--answer-after-rings") {
            if (!ParseCount(value, &options.telephone.answerAfterRings)) {
                error = "--answer-after-rings takes a number of rings up to 1000000, not " + value;
                return false;
            }
        } else if (!ParseSeconds(value, &options.telephone.hangupAfterMs)) {
            error = "--hangup-after takes seconds from 0 to 86400, not " + value;
            return false;
        }
    }
    return true;
}

void PrintUsage(std::FILE* out, bool full) {
    std::fputs(
        "usage: vadov [--registry FILE] [--pipe-dir DIR] [--trace FILE|-] [--ear FILE.wav]\n"
        "             [--answer-after-rings N] [--hangup-after SECONDS]\n",
        out);
    if (!full) {
        std::fputs("vadov --help says what each option does and its default\n", out);
        return;
    }
    std::fputs(
        "The kernel host and the adapter service: runs the adapter's drivers with a\n"
        "simulated adapter, telephone and line, and serves the programs' pipes\n"
        "(VADOV\\IOMAN, VADOV\\HWENUM, VADOV\\CALLMUX, VADOV\\DEVICE, VoIPAudio\\Wave1 and\n"
        "Wave2) until SIGINT or SIGTERM.\n"
        "  --registry FILE    the registry; default MIREL_REGISTRY, else\n"
        "                     $XDG_DATA_HOME/mirel/registry.db, else\n"
        "                     ~/.local/share/mirel/registry.db. It must hold the\n"
        "                     adapter's settings:\n"
        "                       mirel-reg import config/default-settings.reg\n"
        "  --pipe-dir DIR     the pipe folder; default MIREL_PIPE_DIR, else\n"
        "                     $XDG_RUNTIME_DIR/mirel, else /tmp/mirel-<uid>\n"
        "  --trace FILE|-     the drivers' and the service's trace; default vadov.log\n"
        "                     beside the registry; -: standard error\n"
        "  --ear FILE.wav     writes what the telephone hears (9600 Hz)\n"
        "  --answer-after-rings N   the telephone lifts after N rings (default: never)\n"
        "  --hangup-after SECONDS   and hangs up that long after lifting (default: never)\n"
        "Standard error says where everything is, then \"VADOV: ready\"; errors go there\n"
        "too. The telephone and the line take commands on the pipe VADOV\\WORLD:\n"
        "mirel-phone sends them (mirel-phone --help lists them).\n",
        out);
}

std::string DefaultTracePath(const std::string& registry) {
    // "/data/registry.db" gives "/data/vadov.log", a bare "registry.db" gives "./vadov.log", and
    // "/registry.db" gives an empty folder part and so "/vadov.log".
    const size_t slash = registry.find_last_of('/');
    return (slash == std::string::npos ? std::string(".") : registry.substr(0, slash)) +
           "/vadov.log";
}

}  // namespace mirel::vadov
