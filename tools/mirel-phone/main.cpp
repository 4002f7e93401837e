// mirel-phone: the telephone (and the line) at a running vadov's simulated
// adapter, from a terminal (mirel-phone --help).
//
// Each run sends one command to vadov's world (the pipe VADOV\WORLD,
// host/world_control.h) and prints its answer. "hook" and "dial" return once
// the adapter has taken them, as a person at the telephone waits for the
// line to answer: the state machine reports every confirmed hook change and
// every key it heard to its clients, and mirel-phone watches them as the I/O
// manager's client 2 (the tester's). "wait ringing|quiet" waits for the bell.
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/ioman_client.h"
#include "common/start_checks.h"
#include "platform/win32/pipe_path.h"
#include "protocol/imm_codes.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kTesterClient = 2;
// How long the adapter may take to confirm a hook change (its debounce is
// one second by default) or a key (after its tone has ended).
constexpr auto kConfirmLimit = std::chrono::seconds(10);
// How long vadov may take to answer a line (a stopped vadov answers never).
constexpr auto kAnswerLimit = std::chrono::seconds(10);
// The longest line vadov's world takes (host/world_control.h).
constexpr size_t kMaxLine = 1024;
// The longest answer taken from it: far more than any (its figures are the
// longest), so that a line without an end is not read for ever.
constexpr size_t kMaxAnswer = 65536;

void PrintUsage(std::FILE* out, bool full) {
    std::fputs("usage: mirel-phone [--wait SECONDS] COMMAND [WORDS...]\n", out);
    if (!full) {
        std::fputs("mirel-phone --help lists the commands\n", out);
        return;
    }
    std::fputs(
        "Works the telephone and the line of a running vadov (found in the pipe folder:\n"
        "MIREL_PIPE_DIR, else $XDG_RUNTIME_DIR/mirel, else /tmp/mirel-<uid>).\n"
        "--wait: looks for vadov that long first (for a script that has just started it).\n"
        "Each answer of vadov is waited for at most 10 s (a stopped vadov answers never).\n"
        "The telephone:\n"
        "  hook off | hook on        lifts or hangs up the handset; returns once the\n"
        "                            adapter has taken it\n"
        "  dial DIGITS [on=MS] [off=MS]  presses keys (0-9 * #, A-D) as DTMF, 100 ms each\n"
        "                            by default; returns once the adapter heard each\n"
        "                            of 0-9 * #\n"
        "  talk HZ [LEVEL]           speaks a steady tone into the mouthpiece (0: quiet)\n"
        "  ear FILE.wav | ear off    records what the telephone hears (9600 Hz); a\n"
        "                            relative FILE is from the current folder; a\n"
        "                            file there that is not a WAV file is kept\n"
        "  state                     \"ok ringing=1\" while the bell rings, else ringing=0\n"
        "  wait ringing|quiet [SECONDS]  waits until the bell rings or is quiet\n"
        "                            (default 60 s)\n"
        "The line:\n"
        "  line present|absent|active|parallel   what the line's pins show\n"
        "  ring                      one ring on the line\n"
        "The adapter's faults:\n"
        "  adapter unplug | adapter plug   pulls the adapter out, puts it back\n"
        "  drop in|out N             loses the next N packets of the codec's input\n"
        "                            or output (1 to 100000)\n"
        "  delay MS                  holds the bus's completions MS ms (1 to 10000)\n"
        "vadov's figures:\n"
        "  health                    its driver's ticks, the bus and the audio streams\n"
        "Any other command goes to vadov as it is. Prints vadov's answer (\"ok ...\");\n"
        "exit status 0 done, 1 refused or not confirmed (reason on standard error),\n"
        "2 usage.\n",
        out);
}

// What keeps mirel-phone from vadov (the pipe folder, no vadov, the
// open-file limit), or otherwise when nothing does.
std::string ServiceProblemOr(const std::string& otherwise) {
    const std::string problem = mirel::AdapterServiceProblem();
    return problem.empty() ? otherwise : problem;
}

// The world's control socket: one line out, one line back, within
// kAnswerLimit.
class World {
  public:
    ~World() {
        if (fd_ >= 0) close(fd_);
    }

    // Looks for vadov until deadline (at least once).
    bool Connect(Clock::time_point deadline, std::string& error) {
        std::string dir;
        DWORD code = 0;
        mirel::win32::PipeDirectory(&dir, &code);
        const std::string path = dir + "/VADOV.WORLD";
        if (!mirel::win32::SocketPathProblem(dir, "VADOV.WORLD").empty()) {
            error = mirel::AdapterServiceProblem();  // the folder, and what to do
            return false;
        }
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
        // A vadov that takes no connection (stopped, its backlog full) keeps
        // a connect waiting at most that long.
        const auto limit = std::chrono::duration_cast<std::chrono::seconds>(kAnswerLimit);
        const timeval bound{static_cast<time_t>(limit.count()), 0};
        for (;;) {
            fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (fd_ >= 0 && setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound) == 0 &&
                connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
                return true;
            if (fd_ >= 0) close(fd_);
            fd_ = -1;
            if (Clock::now() >= deadline) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        error = ServiceProblemOr("vadov's world " + path + " does not answer");
        return false;
    }

    // The answer, or "" when vadov went or did not answer in time
    // (Problem() says which).
    std::string Send(const std::string& line) {
        const std::string out = line + "\n";
        const auto deadline = Clock::now() + kAnswerLimit;
        problem_ = "vadov ended the connection";
        if (send(fd_, out.data(), out.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(out.size())) {
            if (errno == EAGAIN || errno == EWOULDBLOCK) NoAnswer(line);
            return "";
        }
        std::string answer;
        for (;;) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
            pollfd p{fd_, POLLIN, 0};
            const int ready = poll(&p, 1, static_cast<int>(std::max<int64_t>(left.count(), 0)));
            if (ready < 0 && errno == EINTR) continue;
            if (ready == 0) {
                NoAnswer(line);
                return "";
            }
            char c = 0;
            if (ready < 0 || recv(fd_, &c, 1, 0) != 1) return "";
            if (c == '\n') return answer;
            if (answer.size() == kMaxAnswer) {
                problem_ = "vadov's answer to \"" + line + "\" runs past " +
                           std::to_string(kMaxAnswer) + " characters, longer than any";
                return "";
            }
            answer.push_back(c);
        }
    }
    // Why the last Send got no answer.
    const std::string& Problem() const { return problem_; }

  private:
    void NoAnswer(const std::string& line) {
        const auto limit = std::chrono::duration_cast<std::chrono::seconds>(kAnswerLimit);
        problem_ = "vadov does not answer (no answer to \"" + line + "\" within " +
                   std::to_string(limit.count()) + " s)";
        // The line waits in the connection: a vadov that was only stopped
        // or busy reads it when it goes on.
        if (line != "state" && line != "health")
            problem_ += ": stopped or busy, it may still carry it out when it goes on";
    }

    int fd_ = -1;
    std::string problem_;
};

// What the state machine tells its clients, as client 2 receives it.
class AdapterEvents {
  public:
    ~AdapterEvents() { client_.Stop(); }

    // Registered with the adapter, and the state machine's own report of the
    // hook (sent to every new client) received: that state in *hook.
    bool Start(uint32_t* hook, std::string& error) {
        if (!client_.Start(&AdapterEvents::OnImm, kTesterClient, this))
            return error = ServiceProblemOr("cannot reach vadov's I/O manager"), false;
        const auto deadline = Clock::now() + kConfirmLimit;
        if (!WaitFor(NOTIFY_OPEN_DEVICE, deadline, nullptr))
            return error = ServiceProblemOr("vadov's adapter did not open for mirel-phone"), false;
        if (!WaitFor(NOTIFY_HOOK_STATE, deadline, hook)) *hook = ~0u;
        return true;
    }

    // Waits for the state machine's next report of message (a hardware
    // event) until deadline; its info in *info.
    bool WaitFor(uint32_t message, Clock::time_point deadline, uint32_t* info) {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            while (!events_.empty()) {
                const IMM imm = events_.front();
                events_.pop_front();
                if (imm.Type != MSG_TYPE_HW_EVENT || imm.Message != message) continue;
                if (info != nullptr) *info = imm.Info;
                return true;
            }
            if (changed_.wait_until(lock, deadline) == std::cv_status::timeout && events_.empty())
                return false;
        }
    }

  private:
    static void OnImm(IMM* imm, uint32_t, void* user) {
        auto* self = static_cast<AdapterEvents*>(user);
        std::lock_guard<std::mutex> lock(self->mutex_);
        self->events_.push_back(*imm);
        self->changed_.notify_all();
    }

    CIomanClient client_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<IMM> events_;
};

// One command to the world; its answer printed. 0, or 1 after saying why.
int Run(World& world, const std::string& line) {
    const std::string answer = world.Send(line);
    if (answer.empty()) {
        std::fprintf(stderr, "mirel-phone: %s\n", world.Problem().c_str());
        return 1;
    }
    if (answer.rfind("error", 0) == 0) {
        std::fprintf(stderr, "mirel-phone: vadov: %s\n", answer.substr(6).c_str());
        return 1;
    }
    std::printf("%s\n", answer.c_str());
    return 0;
}

std::string Joined(const std::vector<std::string>& words) {
    std::string line;
    for (const std::string& w : words) line += (line.empty() ? "" : " ") + w;
    return line;
}

// The adapter's events for a command that waits for them: false, after
// saying why, when vadov's adapter is pulled out or does not open.
bool StartEvents(World& world, AdapterEvents& events, uint32_t* hook) {
    const std::string health = world.Send("health");
    if (health.empty()) {
        std::fprintf(stderr, "mirel-phone: %s\n", world.Problem().c_str());
        return false;
    }
    if (health.rfind("ok no adapter", 0) == 0) {
        std::fputs(
            "mirel-phone: vadov's adapter is pulled out: put it back first (mirel-phone "
            "adapter plug)\n",
            stderr);
        return false;
    }
    std::string error;
    if (events.Start(hook, error)) return true;
    std::fprintf(stderr, "mirel-phone: %s\n", error.c_str());
    return false;
}

// hook off|on: done once the state machine reports the new hook state.
int Hook(World& world, const std::vector<std::string>& words) {
    const uint32_t wanted = words.size() == 2 && words[1] == "on" ? 1u : 0u;  // HS_OnHook: 1
    AdapterEvents events;
    uint32_t now = 0;
    if (!StartEvents(world, events, &now)) return 1;
    if (const int rc = Run(world, Joined(words)); rc != 0 || now == wanted) return rc;
    uint32_t info = 0;
    const auto deadline = Clock::now() + kConfirmLimit;
    while (events.WaitFor(NOTIFY_HOOK_STATE, deadline, &info)) {
        if (info == wanted) return 0;
    }
    std::fprintf(stderr, "mirel-phone: the adapter did not report the handset %s\n",
                 wanted == 1 ? "on hook" : "off hook");
    return 1;
}

// The milliseconds of an on=MS or off=MS word, else fallback.
long KeyMs(const std::vector<std::string>& words, const std::string& name, long fallback) {
    for (const std::string& w : words) {
        if (w.rfind(name + "=", 0) == 0)
            return std::strtol(w.c_str() + name.size() + 1, nullptr, 10);
    }
    return fallback;
}

// dial DIGITS: done once the state machine reports each key of 0-9 * #.
int Dial(World& world, const std::vector<std::string>& words) {
    AdapterEvents events;
    uint32_t hook = 0;
    if (!StartEvents(world, events, &hook)) return 1;
    if (hook == 1) {
        std::fputs("mirel-phone: the handset is on hook: lift it first (mirel-phone hook off)\n",
                   stderr);
        return 1;
    }
    if (const int rc = Run(world, Joined(words)); rc != 0) return rc;
    const long each = KeyMs(words, "on", 100) + KeyMs(words, "off", 100);
    for (const char key : words.size() > 1 ? words[1] : std::string()) {
        if (std::string("0123456789*#").find(key) == std::string::npos) continue;
        const auto deadline = Clock::now() + std::chrono::milliseconds(each) + kConfirmLimit;
        uint32_t heard = 0;
        while (events.WaitFor(NOTIFY_PHONE_DTMF_KEY, deadline, &heard) && heard != uint32_t(key)) {
        }
        if (heard != static_cast<uint32_t>(key)) {
            std::fprintf(stderr, "mirel-phone: the adapter did not hear the key %c\n", key);
            return 1;
        }
    }
    return 0;
}

// The seconds of wait ringing|quiet [SECONDS]; "" when the words are right,
// else what is wrong with them.
std::string WaitSeconds(const std::vector<std::string>& words, double* seconds) {
    if (words.size() < 2 || words.size() > 3 || (words[1] != "ringing" && words[1] != "quiet"))
        return "wait takes ringing or quiet, then at most seconds up to 86400";
    char* end = nullptr;
    *seconds = words.size() == 3 ? std::strtod(words[2].c_str(), &end) : 60;
    if (end != nullptr && (*end != 0 || !(*seconds > 0) || *seconds > 86400))
        return "wait " + words[1] + " takes seconds above 0 and up to 86400, not " + words[2];
    return "";
}

// wait ringing|quiet [SECONDS]: asks for the bell's state until it is so.
int Wait(World& world, const std::vector<std::string>& words, double seconds) {
    const std::string wanted = words[1] == "ringing" ? "ok ringing=1" : "ok ringing=0";
    const auto deadline = Clock::now() + std::chrono::milliseconds(long(seconds * 1000));
    for (;;) {
        const std::string answer = world.Send("state");
        if (answer == wanted) {
            std::printf("%s\n", answer.c_str());
            return 0;
        }
        if (answer.empty()) {
            std::fprintf(stderr, "mirel-phone: %s\n", world.Problem().c_str());
            return 1;
        }
        if (Clock::now() > deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::fprintf(stderr, "mirel-phone: the bell was not %s within %g s\n", words[1].c_str(),
                 seconds);
    return 1;
}

// A usage error: the message and the usage on standard error, 2.
int UsageError(const std::string& message) {
    std::fprintf(stderr, "mirel-phone: %s\n", message.c_str());
    PrintUsage(stderr, false);
    return 2;
}

// ear FILE: the file as the user means it, from the folder mirel-phone runs
// in (vadov runs in a folder of its own); a Windows path (C:\..., \...) as
// it is, for vadov maps it. False, after saying why, when it cannot be sent.
bool EarFile(std::string& file) {
    const bool windows = file[0] == '\\' || (file.size() >= 2 && file[1] == ':' &&
                                             std::isalpha(static_cast<unsigned char>(file[0])));
    if (file != "off" && file[0] != '/' && !windows) {
        char* here = getcwd(nullptr, 0);
        if (here == nullptr) {
            std::fprintf(stderr,
                         "mirel-phone: cannot tell the folder it runs in (%s): name the "
                         "file from /\n",
                         std::strerror(errno));
            return false;
        }
        file = std::string(here) + "/" + file;
        std::free(here);
    }
    // A WAV file's header is written again as it grows: only a file takes
    // it; a file of another kind is not written over.
    const std::string kept =
        windows || file == "off" ? "" : mirel::OutputFileProblem(file, mirel::OutputKind::kWav);
    if (!kept.empty()) {
        std::fprintf(stderr, "mirel-phone: %s\n", kept.c_str());
        return false;
    }
    if (file.size() + 4 > kMaxLine) {
        std::fprintf(stderr,
                     "mirel-phone: the name %s has %zu characters, too long for vadov: the file it "
                     "records into has at most %zu\n",
                     file.c_str(), file.size(), kMaxLine - 4);
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> words(argv + 1, argv + argc);
    if (words.size() == 1 && (words[0] == "--help" || words[0] == "-h")) {
        PrintUsage(stdout, true);
        return 0;
    }
    // --wait SECONDS: looks for vadov that long (a script that has just started it).
    auto deadline = Clock::now();
    if (words.size() >= 2 && words[0] == "--wait") {
        char* end = nullptr;
        const double seconds = std::strtod(words[1].c_str(), &end);
        if (*end != 0 || !(seconds >= 0) || seconds > 3600)
            return UsageError("--wait takes seconds up to 3600, not " + words[1]);
        deadline += std::chrono::milliseconds(static_cast<long>(seconds * 1000));
        words.erase(words.begin(), words.begin() + 2);
    }
    if (words.empty()) return UsageError("no command");
    if (words[0].rfind("-", 0) == 0) return UsageError("unknown option " + words[0]);
    // vadov takes one command a line.
    for (const std::string& w : words) {
        if (w.find_first_of("\r\n") != std::string::npos)
            return UsageError("a word holds a line break: vadov takes a command on one line");
    }
    // vadov reads a blank as the end of a word: a word holding one (but
    // ear's file, the rest of its line) would reach it as two.
    for (size_t i = 1; i < words.size() && words[0] != "ear"; ++i) {
        if (words[i].find_first_of(" \t") == std::string::npos) continue;
        if (words[0] == "dial" && i == 1)
            return UsageError(
                "dial takes its DIGITS as one word without blanks (0-9 * # A-D), "
                "not '" +
                words[1] + "'");
        return UsageError("the word '" + words[i] + "' holds a blank: vadov takes each word of " +
                          words[0] + " without blanks");
    }
    double seconds = 0;
    if (words[0] == "wait") {
        const std::string wrong = WaitSeconds(words, &seconds);
        if (!wrong.empty()) return UsageError(wrong);
    }
    if (words[0] == "ear" && (words.size() != 2 || words[1].empty()))
        return UsageError("ear takes one FILE.wav (in quotes when it holds blanks) or off");
    if (words[0] == "ear" && !EarFile(words[1])) return 1;
    if (Joined(words).size() > kMaxLine) {
        return UsageError("the command has " + std::to_string(Joined(words).size()) +
                          " characters, too long for vadov: it takes at most " +
                          std::to_string(kMaxLine));
    }
    World world;
    std::string error;
    if (!world.Connect(deadline, error)) {
        std::fprintf(stderr, "mirel-phone: %s\n", error.c_str());
        return 1;
    }
    if (words[0] == "wait") return Wait(world, words, seconds);
    if (words[0] == "hook") return Hook(world, words);
    if (words[0] == "dial") return Dial(world, words);
    return Run(world, Joined(words));
}
