// mirel-softphone: a scripted softphone on the user's desktop (see
// sim/softphones/README.md).
#include <pthread.h>
#include <strings.h>
#include <sys/stat.h>

#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "platform/clock/clock.h"
#include "platform/desktop/window.h"
#include "platform/win32/bounded_read.h"
#include "sim/softphones/peer_script.h"
#include "sim/softphones/scripted_softphone.h"
#include "sim/softphones/softphone_protocol.h"
#include "sim/softphones/stopped_time.h"

namespace {

// A top-level window of the class whose program answers now, or 0.
HWND AnsweringWindowOfClass(const char* window_class) {
    struct Look {
        const char* window_class;
        HWND found;
    } look{window_class, 0};
    EnumWindows(
        [](HWND hwnd, LPARAM param) {
            auto* l = reinterpret_cast<Look*>(param);
            char name[256] = "";
            GetClassNameA(hwnd, name, sizeof name);
            if (strcasecmp(name, l->window_class) != 0 || !mirel::desktop::Answers(hwnd))
                return TRUE;
            l->found = hwnd;
            return FALSE;
        },
        reinterpret_cast<LPARAM>(&look));
    return look.found;
}

using mirel::sim::PrintableText;

void PrintUsage(std::FILE* out) {
    std::fprintf(out,
                 "usage: mirel-softphone PROTOCOL [--answer N|no] [--silent] [--title TEXT] "
                 "[--script FILE] [--capture FILE] [-v]\n"
                 "  (the options may come before PROTOCOL too)\n"
                 "  PROTOCOL        skype, thinkit, fernwick, qq, eyebeam or teltel (fernwick\n"
                 "                  is not among the monitor's \"Soft phone type\" choices: no\n"
                 "                  agent attaches to it)\n"
                 "  --answer N|no   answer a discover with attach status N, or not (default:\n"
                 "                  the status that lets the client in: 2 for qq, 1 for\n"
                 "                  eyebeam, else 0)\n"
                 "  --silent        leave \"ping\" unanswered\n"
                 "  --script FILE   run the steps of FILE, then end (0: every step passed);\n"
                 "                  without it the steps come from standard input\n"
                 "  --capture FILE  append each command to FILE: dwData, cbData (u32 each,\n"
                 "                  little-endian), then its bytes\n"
                 "  -v              print the keep-alive traffic too (Skype's ping, TelTel's\n"
                 "                  readiness poll)\n"
                 "Prints \"< TEXT\" for each command the agent sends, \"> TEXT\" for each\n"
                 "notification it has taken. A script stops at its first failed step (exit\n"
                 "status 1, the step named). Without --script it reads the steps from the\n"
                 "terminal: started with & in an interactive shell, the shell stops it, so\n"
                 "give it --script (or a pipe) there. As it ends (its script or input done,\n"
                 "SIGTERM, SIGINT, SIGHUP) it tells the agent that the softphone quits, where\n"
                 "the protocol has a word for it; a second such signal ends it at once.\n");
}

struct Options {
    std::string protocol;
    mirel::sim::PeerOptions peer;
    bool answerGiven = false;
    std::string script;
    bool verbose = false;  // -v: the keep-alive traffic too
};

// The words after the program's name, the options before or after the
// protocol; false with the word that was wrong.
bool ParseOptions(int argc, char** argv, Options& o, std::string& error) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool valued =
            a == "--answer" || a == "--title" || a == "--capture" || a == "--script";
        if (a == "--silent" || a == "-v") {
            (a == "-v" ? o.verbose : o.peer.silent) = true;
            continue;
        }
        if (!valued && a[0] != '-' && o.protocol.empty()) {
            o.protocol = a;
            if (mirel::sim::MakeSoftphoneProtocol(o.protocol) != nullptr) continue;
            const std::vector<std::string> names = mirel::sim::SoftphoneProtocolNames();
            error = "no softphone protocol " + o.protocol + " (";
            for (size_t n = 0; n < names.size(); ++n)
                error += (n == 0 ? "" : n + 1 == names.size() ? " or " : ", ") + names[n];
            return error += ")", false;
        }
        if (!valued)
            return error = (a[0] == '-' ? "unknown option " : "unexpected word ") + a, false;
        if (i + 1 >= argc) return error = a + " needs a value", false;
        const std::string value = argv[++i];
        if (a == "--answer") {
            mirel::sim::PeerStep step;
            std::string why;
            if (!mirel::sim::ParsePeerWords({"answer", value}, step, why))
                return error = "--answer takes a status number or no, not " + value, false;
            o.peer.answer = step.answer;
            o.answerGiven = true;
        } else {
            (a == "--title" ? o.peer.title : a == "--capture" ? o.peer.capture : o.script) = value;
        }
    }
    if (o.protocol.empty()) return error = "no PROTOCOL", false;
    return true;
}

// The most a script may hold: far more than any script of steps, so that an
// endless file (/dev/zero) is refused instead of read for ever.
constexpr size_t kMaxScriptFile = size_t{1} << 20;

// The script's steps; false after saying why they cannot be read.
bool ReadScript(const std::string& script, std::vector<mirel::sim::PeerStep>& steps) {
    struct stat st;
    if (stat(script.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        std::fprintf(stderr,
                     "mirel-softphone: the script %s is a folder: name a file of steps "
                     "(sim/softphones/scripts holds the README's)\n",
                     script.c_str());
        return false;
    }
    std::string text;
    switch (mirel::win32::ReadFileAtMost(script, kMaxScriptFile, &text)) {
        case mirel::win32::BoundedRead::kRead:
            break;
        case mirel::win32::BoundedRead::kTooLarge:
            std::fprintf(stderr,
                         "mirel-softphone: the script %s holds more than %zu MiB, more than any "
                         "script of steps\n",
                         script.c_str(), kMaxScriptFile >> 20);
            return false;
        case mirel::win32::BoundedRead::kCannotRead:
        case mirel::win32::BoundedRead::kEnd:
            std::fprintf(stderr, "mirel-softphone: %s\n",
                         mirel::win32::ReadFileProblem(mirel::win32::BoundedRead::kCannotRead,
                                                       script, kMaxScriptFile, "script of steps")
                             .c_str());
            return false;
    }
    std::string error;
    if (!mirel::sim::ParsePeerScript(text, steps, error)) {
        std::fprintf(stderr, "mirel-softphone: %s: %s\n", script.c_str(), error.c_str());
        return false;
    }
    if (steps.empty()) {
        std::fprintf(stderr,
                     "mirel-softphone: the script %s holds no steps: name a file of steps "
                     "(sim/softphones/scripts holds the README's)\n",
                     script.c_str());
        return false;
    }
    return true;
}

// Steps typed on standard input, one a line, until its end; false when one
// failed. A person types the next step after a failed one.
bool RunTypedSteps(mirel::sim::PeerScriptRunner& runner) {
    bool ok = true;
    int number = 0;
    for (std::string line;;) {
        const mirel::win32::BoundedRead read =
            mirel::win32::ReadLineAtMost(stdin, mirel::sim::kMaxStepLine, &line);
        if (read == mirel::win32::BoundedRead::kTooLarge) {
            // Input without an end of line (/dev/zero) is no steps: it is
            // not read further, as if it had ended.
            std::printf(
                "line %d: error: longer than %zu bytes: no step is; standard input is "
                "read no further\n",
                ++number, mirel::sim::kMaxStepLine);
            std::fflush(stdout);
            return false;
        }
        if (read != mirel::win32::BoundedRead::kRead) break;
        std::optional<mirel::sim::PeerStep> step;
        std::string error;
        if (!mirel::sim::ParsePeerLine(line, ++number, step, error)) {
            std::printf("line %d: error: %s\n", number, error.c_str());
            std::fflush(stdout);
            continue;
        }
        if (step) ok = runner.Run(*step) && ok;
    }
    return ok;
}

// Says once that the softphone quits, at whichever end comes first: its
// script's or its input's (the main thread), an ending signal (the signal
// thread).
class QuitOnce {
  public:
    void Arm(mirel::sim::ScriptedSoftphone* peer) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            peer_ = peer;
        }
        std::lock_guard<std::mutex> lock(files_mutex_);
        files_ = peer;
    }
    // For an end by a signal: what the softphone keeps in the pipe folder
    // goes (the peer is not stopped).
    void RemoveFiles() {
        std::lock_guard<std::mutex> lock(files_mutex_);
        if (files_ != nullptr) files_->Protocol()->RemoveFiles();
    }
    // Once the peer has stopped, before it goes.
    void Disarm() {
        std::lock_guard<std::mutex> lock(files_mutex_);
        files_ = nullptr;
    }
    void Say() {
        std::lock_guard<std::mutex> lock(mutex_);
        if (peer_ == nullptr) return;
        std::string said;
        switch (peer_->Quit(said)) {
            case mirel::sim::QuitWord::kTaken:
                std::printf("> %s\n", PrintableText(said).c_str());
                break;
            case mirel::sim::QuitWord::kNotTaken:
                std::printf(
                    "the quit word (%s) did not reach the agent: it has gone, or did not take "
                    "it within %u s\n",
                    PrintableText(said).c_str(), mirel::sim::kQuitWaitMs / 1000);
                break;
            case mirel::sim::QuitWord::kNone:
                break;
        }
        std::fflush(stdout);
        peer_ = nullptr;
    }

  private:
    std::mutex mutex_;
    mirel::sim::ScriptedSoftphone* peer_ = nullptr;
    // Apart from mutex_, which a quit word that is not taken holds for
    // seconds.
    std::mutex files_mutex_;
    mirel::sim::ScriptedSoftphone* files_ = nullptr;
};

QuitOnce g_quit;

// How much longer than the quit word's own wait an ending signal waits for
// it: the peer's thread may first have to finish a send to a client that
// never takes it (a stopped or hung agent), and is not waited for.
constexpr int64_t kQuitMarginMs = 2000;

// Says that the softphone quits on a thread of its own; false when that has
// not ended within ms.
bool SayQuitWithin(int64_t ms) {
    struct Said {
        std::mutex mutex;
        std::condition_variable cv;
        bool done = false;
    };
    const auto said = std::make_shared<Said>();
    std::thread([said] {
        g_quit.Say();
        std::lock_guard<std::mutex> lock(said->mutex);
        said->done = true;
        said->cv.notify_all();
    }).detach();
    std::unique_lock<std::mutex> lock(said->mutex);
    return mirel::clock::WaitUntil(lock, said->cv, mirel::clock::NowNs() + ms * 1'000'000,
                                   [&] { return said->done; });
}

// The ending signals, blocked in every thread, come here: SIGTERM, SIGINT
// and SIGHUP (its terminal closed). The softphone says that it quits,
// waited for at most its bound, takes its files out of the pipe folder, then
// the program ends by the signal as it would have without it. Meanwhile a
// second one ends it at once.
void TakeEndingSignals(sigset_t signals) {
    int sig = 0;
    while (sigwait(&signals, &sig) != 0) {
    }
    // Their default action from now on, in this thread, which waits for no
    // one (ignored ones too: a shell's background job may have had SIGINT
    // ignored).
    std::signal(SIGTERM, SIG_DFL);
    std::signal(SIGINT, SIG_DFL);
    std::signal(SIGHUP, SIG_DFL);
    pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);
    if (!SayQuitWithin(mirel::sim::kQuitWaitMs + kQuitMarginMs)) {
        std::printf(
            "the quit word did not reach the agent: the softphone still waits for the agent to "
            "take what it sent before\n");
        std::fflush(stdout);
    }
    g_quit.RemoveFiles();
    raise(sig);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        PrintUsage(stdout);
        return 0;
    }
    Options o;
    std::string error;
    if (!ParseOptions(argc, argv, o, error)) {
        std::fprintf(stderr, "mirel-softphone: %s\n", error.c_str());
        PrintUsage(stderr);
        return 2;
    }
    std::vector<mirel::sim::PeerStep> steps;
    if (!o.script.empty() && !ReadScript(o.script, steps)) return 2;
    if (!o.peer.capture.empty()) {
        // Each command is appended as it comes: a file that cannot be
        // written is refused now, not found empty afterwards.
        std::FILE* capture = std::fopen(o.peer.capture.c_str(), "ab");
        if (capture == nullptr) {
            std::fprintf(stderr, "mirel-softphone: cannot write the capture %s (%s)\n",
                         o.peer.capture.c_str(), std::strerror(errno));
            return 1;
        }
        std::fclose(capture);
    }

    if (!o.answerGiven) {
        if (const auto protocol = mirel::sim::MakeSoftphoneProtocol(o.protocol))
            o.peer.answer = protocol->AcceptStatus();
    }
    // Each agent that attaches gets its start-up answers, whatever the
    // script is doing.
    o.peer.startupAnswers = true;
    // Before the peer's threads start, so that none of them takes the signals.
    sigset_t ending;
    sigemptyset(&ending);
    sigaddset(&ending, SIGTERM);
    sigaddset(&ending, SIGINT);
    sigaddset(&ending, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &ending, nullptr);
    std::thread(TakeEndingSignals, ending).detach();

    const bool verbose = o.verbose;
    mirel::sim::ScriptedSoftphone peer;
    peer.onEvent = [&peer, verbose](const mirel::sim::PeerEvent& e) {
        if (e.keepAlive && !verbose) return;
        if (e.kind == mirel::sim::PeerEvent::kDiscover) {
            const std::optional<uint32_t> answer = peer.Answer();
            std::printf("discover %s from %u: %s\n", e.text.c_str(), e.from,
                        answer ? ("answered with attach " + std::to_string(*answer)).c_str()
                               : "not answered");
        } else {
            std::printf("< %s\n", PrintableText(e.text).c_str());
        }
        std::fflush(stdout);
    };
    peer.onViolation = [](const std::string& text) {
        std::printf("! %s\n", PrintableText(text).c_str());
        std::fflush(stdout);
    };
    peer.onAnswer = [verbose](const std::string& text, bool keepAlive) {
        if (keepAlive && !verbose) return;
        std::printf("> %s\n", PrintableText(text).c_str());
        std::fflush(stdout);
    };
    // The agent attaches to one softphone of a kind: with two on the
    // desktop that answer, either could take what it says. One that is
    // stopped answers nothing until it goes on: a second may run beside it.
    if (const auto protocol = mirel::sim::MakeSoftphoneProtocol(o.protocol)) {
        if (const HWND other = AnsweringWindowOfClass(protocol->WindowClass())) {
            std::fprintf(stderr,
                         "mirel-softphone: a %s stand-in runs on this desktop already (window "
                         "%u): end it first\n",
                         protocol->Name(), other);
            return 1;
        }
    }
    if (!peer.Start(o.protocol, o.peer, error)) {
        std::fprintf(stderr, "mirel-softphone: %s\n", error.c_str());
        return 1;
    }
    // Armed before it says it is ready: an ending signal from then on takes
    // its files away.
    g_quit.Arm(&peer);
    std::printf("ready %u\n", peer.Window());
    // A client that was there first learns of it now (QQ, EyeBeam).
    if (peer.Announce()) std::printf("> available\n");
    std::fflush(stdout);

    // A step's time runs only while the program does: stopped (Ctrl-Z) and
    // let go on, it finds its time and what arrived meanwhile.
    mirel::sim::StoppedTime stopped;
    mirel::sim::PeerScriptRunner runner(peer, stdout, [&stopped] { return stopped.Ns(); });
    const bool ok = o.script.empty() ? RunTypedSteps(runner) : runner.RunAll(steps);
    g_quit.Say();
    // Disarmed only once the peer has taken its files away: an ending
    // signal that comes meanwhile (SIGHUP as its terminal closes, which
    // also ended the input) may end the program before Stop has.
    peer.Stop();
    g_quit.Disarm();
    return ok && peer.Violations().empty() ? 0 : 1;
}
