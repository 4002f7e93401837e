/*
 * Runs scenarios against the real programs, started as child processes, on the real clock. Start
 * brings up vadov, registers the runner as a client of the I/O manager, makes a window and then
 * starts the agent or its monitor. Commands go to vadov as single lines over a Unix socket, each
 * answered by one line. A reader thread for each child collects its output under a mutex, and
 * Drain, called from Tick and after many commands, turns new lines, messages and ring changes into
 * events. Settings must come before Start, while most of the commands need it done.
 */
#include "tools/mirel-scenario/stack_target.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "common/ioman_client.h"
#include "common/softphone_type.h"
#include "drivers/jxusbvip/statemachine/sm_types.h"
#include "platform/clock/clock.h"
#include "platform/desktop/window.h"
#include "platform/win32/registry.h"
#include "protocol/imm_codes.h"
#include "tools/mirel-scenario/runner_pipe_dir.h"
#include "tools/mirel-scenario/scenario_words.h"

// Handed to posix_spawn, so the children inherit this process's environment, with the
// MIREL_DRIVE_C that StackTarget sets.
extern char** environ;

namespace mirel::scenario {

namespace {

constexpr int64_t kMs = 1'000'000;
// How long vadov may take to serve its pipes, and a program to end.
constexpr int64_t kStartLimitNs = 30'000 * kMs;
constexpr int64_t kStopLimitNs = 10'000 * kMs;
// A tick this long after the one before is noted in the event log.
constexpr int64_t kLateTickNs = 200 * kMs;
// The least time between two health checks in WatchTick.
constexpr int64_t kTickWatchNs = 1000 * kMs;

// The folder of the running program (vadov and MirelAgent are built beside it).
std::string ProgramDir() {
    // The link names the running binary itself, so the result does not depend on the working
    // directory. If it cannot be read, the current folder is used.
    std::error_code ec;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::string(".") : self.parent_path().string();
}

// Opens the key or creates it if it is not there, and writes one value. For REG_SZ the size has to
// count the ending null.
bool WriteValue(const char* key, const char* name, DWORD type, const BYTE* data, DWORD size) {
    HKEY k = nullptr;
    if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, key, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k,
                        nullptr) != ERROR_SUCCESS)
        return false;
    const bool ok = RegSetValueExA(k, name, 0, type, data, size) == ERROR_SUCCESS;
    RegCloseKey(k);
    return ok;
}

}  // namespace

// ---- StackProcess ----

bool StackProcess::Start(const std::vector<std::string>& argv, std::string& error, bool output) {
    // Assigning to a std::thread that is still joinable ends the program, so the old reader is
    // joined before reader_ is set again. lines_ is not cleared here: indices taken in an earlier
    // run stay valid.
    if (reader_.joinable()) reader_.join();  // the last run's
    int fds[2];
    // O_CLOEXEC keeps both ends out of other children. A write end inherited by one of them would
    // hold the pipe open, and this reader would not see the end of its own child. The comma sets
    // the error first and then returns false, as in many places below.
    if (pipe2(fds, O_CLOEXEC) != 0) return error = "no pipe for " + argv[0], false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The copy made by dup2 does not carry the close-on-exec flag, so the child keeps it. Standard
    // error is collected in each case, standard output only when output is set.
    posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    if (output)
        posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    else
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    std::vector<char*> args;
    // The pointers borrow the strings of argv, which live until posix_spawn has returned; the list
    // must end with a null.
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const int rc = posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent has to give up its write end, or read would never return 0 once the child is
    // gone.
    close(fds[1]);
    if (rc != 0) {
        pid_ = -1;
        close(fds[0]);
        return error = "cannot start " + argv[0] + ": " + std::strerror(rc), false;
    }
    fd_ = fds[0];
    {
        // Reset before the thread exists: done later, it could overwrite the true that the reader
        // of a short-lived child has already set.
        std::lock_guard<std::mutex> lock(mutex_);
        ended_ = false;
    }
    reader_ = std::thread([this] {
        // Holds the start of a line until its end arrives. If a read brings "ab\ncd", "ab" is
        // stored and "cd" waits for the next read.
        std::string partial;
        char buffer[4096];
        for (;;) {
            const ssize_t n = read(fd_, buffer, sizeof buffer);
            if (n <= 0) break;
            partial.append(buffer, static_cast<size_t>(n));
            size_t nl;
            while ((nl = partial.find('\n')) != std::string::npos) {
                std::lock_guard<std::mutex> lock(mutex_);
                lines_.push_back(partial.substr(0, nl));
                partial.erase(0, nl + 1);
            }
        }
        std::lock_guard<std::mutex> lock(mutex_);
        // Last words without a line end still count as a line. They are stored under the same lock
        // that sets ended_, so whoever sees ended_ also sees them.
        if (!partial.empty()) lines_.push_back(partial);
        ended_ = true;
    });
    return true;
}

// SIGSTOP freezes the process but leaves it alive with its pipes open; Reap wakes it again when it
// is to end.
void StackProcess::Pause() {
    if (pid_ > 0) kill(pid_, SIGSTOP);
}

void StackProcess::Stop() {
    Reap(SIGTERM);
}

void StackProcess::Kill() {
    Reap(SIGKILL);
}

// Ends the child, collects its exit status and then its reader. After the reader is joined, lines_
// holds all that was read, so a Drain that follows a stop misses nothing. A second call finds pid_
// at -1, no thread to join and fd_ at -1, and does nothing.
void StackProcess::Reap(int signal) {
    if (pid_ > 0) {
        kill(pid_, signal);
        // A process stopped by Pause acts on SIGTERM only once it is continued.
        kill(pid_, SIGCONT);
        const int64_t deadline = mirel::clock::NowNs() + kStopLimitNs;
        int status = 0;
        // waitpid returns 0 while the child still runs. It is asked every 10 ms, and after 10
        // seconds SIGKILL is sent and the wait has no limit.
        while (waitpid(pid_, &status, WNOHANG) == 0) {
            if (mirel::clock::NowNs() > deadline) {
                kill(pid_, SIGKILL);
                waitpid(pid_, &status, 0);
                break;
            }
            mirel::clock::SleepNs(10 * kMs);
        }
        pid_ = -1;
    }
    // The thread reads from fd_, so the descriptor is closed only after it has finished.
    if (reader_.joinable()) reader_.join();
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
}

size_t StackProcess::LineCount() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_.size();
}

// Returns the index of the first line at or after from that contains text, or -1 when the time is
// up or the process has ended.
long StackProcess::WaitForLine(const std::string& text, int64_t deadline_ns, size_t from) {
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            for (size_t i = from; i < lines_.size(); ++i) {
                if (lines_[i].find(text) != std::string::npos) return static_cast<long>(i);
            }
            // Tested after the search and under the same lock, so a match in the last line of an
            // ended process is still found.
            if (ended_) return -1;
        }
        if (mirel::clock::NowNs() > deadline_ns) return -1;
        mirel::clock::SleepNs(10 * kMs);
    }
}

// Returns a copy, so the caller can emit the lines without holding up the reader on the mutex.
std::vector<std::string> StackProcess::LinesFrom(size_t from) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (from >= lines_.size()) return {};
    return std::vector<std::string>(lines_.begin() + static_cast<long>(from), lines_.end());
}

// ---- StackTarget ----

StackTarget::StackTarget() {
    // The children run in real time, so the waits and limits here must too. The destructor goes
    // back to the virtual clock.
    mirel::clock::UseReal();
    RunnerPipeDir();
    // mkdtemp writes the folder's name over the X's, so this has to be an array that can be
    // changed.
    char pattern[] = "/tmp/mirel-stack-c-XXXXXX";
    const char* made = mkdtemp(pattern);
    dir_ = made != nullptr ? made : "/tmp";
    setenv("MIREL_DRIVE_C", dir_.c_str(), 1);
}

StackTarget::~StackTarget() {
    // Said on the runner's output, where a check that judges the audio after
    // a passing run shows it.
    if (started_ && verbose) {
        // Asked before anything is stopped, while vadov can still answer.
        const std::string health = Health();
        if (!health.empty()) std::printf("stack: at the end, %s\n", health.c_str());
    }
    if (tickWatch_.stops != 0) {
        // A stop that has not ended is counted up to the last tick: stopped at 5 s with the last
        // tick at 8 s gives 3000 ms, which is then compared with the longest finished one.
        const int64_t open = tickWatch_.stoppedNs != 0 ? lastTickNs_ - tickWatch_.stoppedNs : 0;
        std::printf(
            "stack: vadov's driver tick stopped %d times while the bus ran, the longest "
            "about %lld ms%s\n",
            tickWatch_.stops, static_cast<long long>(std::max(tickWatch_.longestNs, open) / kMs),
            tickWatch_.stoppedNs != 0 ? " (stopped at the end)" : "");
        std::fflush(stdout);
    }
    endpointAudio_.Stop();
    recAgents_.clear();
    callmuxes_.clear();
    // Needs the world connection, so it comes before the close below.
    if (recordingPhone_) World("ear off");
    peer_.Stop();
    // The monitor stops the agent on its way out.
    monitorProcess_.Stop();
    agent_.Stop();
    window_.reset();
    if (watcher_) watcher_->Stop();
    watcher_.reset();
    if (world_ >= 0) close(world_);
    vadov_.Stop();
    std::error_code ec;
    if (!keepDriveC_) std::filesystem::remove_all(dir_, ec);
    // Reap measures its time limit with this clock, so the change waits until the stops above are
    // done.
    mirel::clock::UseVirtual();
}

// Fills in the tick, which is why the callers pass 0 for it.
void StackTarget::Emit(Event e) {
    e.tick = tick_;
    if (sink) sink(std::move(e));
}

// Takes the names that belong to the stack itself and passes the others to the registry. Nothing
// is accepted after Start, since the programs would not read it.
bool StackTarget::Configure(const std::string& name, const std::string& value, std::string& error) {
    if (started_) return error = "config after start: the stack's programs read it at start", false;
    if (name == "SoftPhoneType") {
        char* end = nullptr;
        const long index = std::strtol(value.c_str(), &end, 10);
        // strtol gives 0 for an empty text and stops at the first character that is no digit, so
        // both are checked: "3x" leaves end at the "x". A number too large for long comes back as
        // its limit and fails the range check.
        if (value.empty() || *end != '\0' || index < 0 || index >= long{SOFTPHONE_INDEX_NONE})
            return error = "SoftPhoneType takes a softphone index, 0 to 10", false;
        softphoneType_ = static_cast<int>(index);
        return true;
    }
    if (name == "DriveC") {
        // A folder of the file's choosing, kept after the run (what the
        // programs wrote there is judged afterwards).
        std::error_code ec;
        // create_directories returns true only if it made a folder, so one that already exists is
        // refused, and no older files can be taken for results of this run.
        if (value.empty() || value[0] != '/' || !std::filesystem::create_directories(value, ec))
            return error = "DriveC takes an absolute folder that does not exist yet", false;
        std::filesystem::remove_all(dir_, ec);
        dir_ = value;
        keepDriveC_ = true;
        setenv("MIREL_DRIVE_C", dir_.c_str(), 1);
        return true;
    }
    if (name == "SoftwareInstallationFolder") {
        if (value.empty()) return error = "SoftwareInstallationFolder takes a folder", false;
        installFolder_ = value;
        return true;
    }
    if (name == "Monitor") {
        if (value != "0" && value != "1") return error = "Monitor takes 0 or 1", false;
        monitor_ = value == "1";
        return true;
    }
    return registry_.Write(name, value, error);
}

bool StackTarget::ConfigureCard(const std::string&, uint32_t, std::string& error) {
    error = "the stack's card is vadov's";
    return false;
}

// The order matters: the registry is written before any program starts, vadov serves its pipes
// before the runner connects to it, and the watcher and the window exist before the agent can send
// them anything. Only a run through all the steps sets started_.
bool StackTarget::Start(std::string& error) {
    if (started_) return error = "start twice", false;
    if (!registry_.Prepare(error)) return false;
    // The agent's log lines on its standard error.
    const DWORD debugType = 2;
    WriteValue("Software\\Quarnel\\Ostrel", "DebugType", REG_DWORD,
               reinterpret_cast<const BYTE*>(&debugType), sizeof debugType);
    // The scenario gives an index, but the registry value is a mask of SOFTPHONE_TYPE_SIZE bytes,
    // so the index is selected in an empty mask first. Below 0 no value is written.
    if (softphoneType_ >= 0) {
        uint8_t mask[SOFTPHONE_TYPE_SIZE] = {};
        CSoftPhoneTypeMask(mask).Select(static_cast<DWORD>(softphoneType_));
        const std::string key = std::string(RegistryConfig::kAdapterKey) + "\\Config\\General";
        if (!WriteValue(key.c_str(), "SoftPhoneType", REG_BINARY, mask, sizeof mask))
            return error = "cannot write SoftPhoneType", false;
    }
    const std::string bin = ProgramDir();
    // The programs' folder, where the agent's IVR finds IVR\<language>,
    // unless the file names another.
    const std::string install = installFolder_.empty() ? bin : installFolder_;
    if (!WriteValue(RegistryConfig::kAdapterKey, "SoftwareInstallationFolder", REG_SZ,
                    reinterpret_cast<const BYTE*>(install.c_str()),
                    static_cast<DWORD>(install.size() + 1)))
        return error = "cannot write SoftwareInstallationFolder", false;
    if (!StartVadov(error)) return false;
    watcher_ = std::make_unique<CIomanClient>();
    if (!watcher_->Start(&StackTarget::OnImm, 4, this))
        return error = "cannot watch as the I/O manager's client 4", false;
    // The driver copies the agent's messages to client 4 only once it is
    // registered: an agent started earlier may send its start-up statuses
    // before, and they never reach the file's checks.
    if (!imms_.WaitFor(MSG_TYPE_HW_EVENT, NOTIFY_OPEN_DEVICE,
                       std::chrono::nanoseconds(kStartLimitNs)))
        return error = "the I/O manager did not register the runner as client 4", false;
    window_ = std::make_unique<RunnerWindow>([this](const std::string& line) { TraceLine(line); });
    if (window_->Handle() == 0) return error = "cannot make the runner's window", false;
    if (!AgentsProgram().Start({bin + (monitor_ ? "/MirelMonitor" : "/MirelAgent")}, error))
        return false;
    // Set before Drain, which would otherwise handle only the peer's events and leave the first
    // output of the programs for later.
    started_ = true;
    Drain();
    return true;
}

// Used by Start and again by "vadov start". It returns true only when vadov has said it is ready
// and the world socket is connected.
bool StackTarget::StartVadov(std::string& error) {
    // After a restart the lines of the earlier run are still there, its ready line among them. If
    // that run left 40 lines, the search starts at index 40 and cannot find the old one.
    const size_t from = vadov_.LineCount();
    if (!vadov_.Start({ProgramDir() + "/vadov", "--trace", "-"}, error)) return false;
    if (vadov_.WaitForLine("VADOV: ready", mirel::clock::NowNs() + kStartLimitNs, from) < 0) {
        // What it said last tells why (a vadov that ended says so).
        const std::vector<std::string> said = vadov_.LinesFrom(from);
        error = "vadov did not serve its pipes";
        if (!said.empty()) error += ": it said last \"" + said.back() + "\"";
        return false;
    }
    world_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = RunnerPipeDir() + "/VADOV.WORLD";
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    if (world_ < 0 || connect(world_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        return error = "cannot reach vadov's world at " + path, false;
    return true;
}

// user is the target given to watcher_->Start. The message is only posted here; Drain takes it
// from imms_ and makes the event, so the sink is not called from the watcher's callback.
void StackTarget::OnImm(IMM* imm, uint32_t, void* user) {
    static_cast<StackTarget*>(user)->imms_.Post(*imm);
}

// Sends one command and waits for its answer, returned without the line end. An empty result means
// there is no connection, the send failed or no whole line came.
std::string StackTarget::World(const std::string& line) {
    if (world_ < 0) return "";
    const std::string out = line + "\n";
    // MSG_NOSIGNAL turns a write to a closed connection into an error; without it SIGPIPE would
    // end the runner.
    if (send(world_, out.data(), out.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(out.size()))
        return "";
    // A line is read up to a bound far above any answer of vadov's world:
    // one without an end is not read for ever.
    constexpr size_t kMaxAnswer = 65536;
    std::string answer;
    char c = 0;
    // Read byte by byte, so that nothing after the line end is taken from the socket.
    while (answer.size() < kMaxAnswer && recv(world_, &c, 1, 0) == 1) {
        if (c == '\n') return answer;
        answer.push_back(c);
    }
    return "";
}

void StackTarget::TraceLine(const std::string& line) {
    Emit(Event{Event::kTrace, 0, mirel::protocol::ImmZero(), line, {}});
}

// For the commands that return nothing to the scenario: a refusal shows up as a trace event
// instead.
void StackTarget::WorldOrTrace(const std::string& line) {
    const std::string answer = World(line);
    if (answer != "ok") {
        TraceLine("stack: world \"" + line + "\": " + (answer.empty() ? "no vadov" : answer));
    }
}

void StackTarget::Tick(int16_t* ear) {
    // The phone's sound is not brought into the runner, so the caller gets silence; "record phone"
    // has vadov write it to a file.
    std::memset(ear, 0, EarSamplesPerTick() * sizeof(int16_t));
    mirel::clock::SleepNs(10 * kMs);
    ++tick_;
    // A runner held up for long sees what happened meanwhile as one tick's
    // events: said in the event log, so that a failure shows it.
    const int64_t now = mirel::clock::NowNs();
    // On the first tick lastTickNs_ is 0 and there is nothing to compare. Later a gap of 350 ms,
    // for example, is over the limit of 200 and is noted.
    if (lastTickNs_ != 0 && now - lastTickNs_ > kLateTickNs) {
        TraceLine("stack: this tick came " + std::to_string((now - lastTickNs_) / kMs) +
                  " ms after the one before");
    }
    lastTickNs_ = now;
    WatchTick();
    Drain();
}

std::string StackTarget::Health() {
    const std::string answer = World("health");
    // Replaces the leading "ok " by "vadov ", so "ok ticks=5" becomes "vadov ticks=5". Any other
    // answer gives an empty string.
    return answer.rfind("ok ", 0) == 0 ? "vadov " + answer.substr(3) : "";
}

namespace {

// The number after " name=" in a health line (0 when absent).
uint64_t HealthFigure(const std::string& line, const char* name) {
    // The space in front keeps a name from matching the end of a longer one, and the line gets a
    // space too, so that its first figure can match. For "vadov ticks=5" the key " ticks=" has 7
    // characters and is found at 6, so the number starts at 6 + 7 - 1 = 12 of the line itself.
    const std::string key = std::string(" ") + name + "=";
    const size_t at = (" " + line).find(key);
    return at == std::string::npos ? 0
                                   : std::strtoull(line.c_str() + at + key.size() - 1, nullptr, 10);
}

}  // namespace

// Compares vadov's counters with those of the last check, at least a second before, and keeps
// track of one open stop at a time; stoppedNs is 0 when there is none.
void StackTarget::WatchTick() {
    TickWatch& w = tickWatch_;
    const int64_t now = mirel::clock::NowNs();
    if (!started_ || now - w.atNs < kTickWatchNs) return;
    const std::string health = Health();
    // Without an answer the old figures stay, and the next comparison spans a longer time.
    if (health.empty()) return;
    const uint64_t ticks = HealthFigure(health, "ticks");
    const uint64_t frames = HealthFigure(health, "frames");
    // Stopped: the bus ran half the time's frames and the driver, which
    // ticked before, not once. (A process held up stops both.)
    const bool stopped =
        ticks != 0 && ticks == w.ticks && frames - w.frames >= kTickWatchNs / kMs / 2;
    if (stopped && w.stoppedNs == 0) {
        // The count was already the same at the last check, so the stop is dated from there and
        // not from now.
        w.stoppedNs = w.atNs;
        ++w.stops;
        TraceLine("stack: vadov's driver tick stopped while the bus ran: " + health);
    } else if (!stopped && ticks != w.ticks && w.stoppedNs != 0) {
        const int64_t took = now - w.stoppedNs;
        w.longestNs = std::max(w.longestNs, took);
        w.stoppedNs = 0;
        TraceLine("stack: vadov's driver tick moves again after about " +
                  std::to_string(took / kMs) + " ms: " + health);
    }
    w.atNs = now;
    w.ticks = ticks;
    w.frames = frames;
}

// Passes on what has come in since the last call, source by source, all under the current tick.
// The order of events within a tick is therefore the order of the blocks below, not the order in
// which things happened.
void StackTarget::Drain() {
    if (!started_) {
        peer_.Drain(tick_, sink);
        return;
    }
    // What the agent sent the runner's window meanwhile.
    RunnerWindow::Pump();
    // vadovLines_ counts the lines already passed on. It goes on counting through a restart, as
    // the list of lines does.
    for (const std::string& line : vadov_.LinesFrom(vadovLines_)) {
        ++vadovLines_;
        TraceLine(line);
    }
    for (const std::string& line : AgentsProgram().LinesFrom(agentLines_)) {
        ++agentLines_;
        TraceLine(line);
    }
    for (auto& [id, client] : recAgents_) {
        for (const std::string& line : client.first->LinesFrom(client.second)) {
            ++client.second;
            TraceLine(line);
        }
    }
    for (auto& [id, application] : callmuxes_) {
        for (const std::string& line : application.first->LinesFrom(application.second)) {
            ++application.second;
            // Several of these may run at once, so the label tells their lines apart.
            TraceLine("callmux " + id + ": " + line);
        }
    }
    for (const IMM& imm : imms_.Take()) {
        // Measured once, at the first ringing call after the peer has sent its RINGING, and
        // printed only when verbose.
        if (imm.Type == MSG_TYPE_CALL_EVENT && imm.Message == CALL_STATUS_RINGING &&
            !agentRingReported_ && peer_.RingingSentNs() != 0 && verbose) {
            agentRingReported_ = true;
            std::printf(
                "stack: the peer's RINGING to the agent's ringing call: %lld ms\n",
                static_cast<long long>((mirel::clock::NowNs() - peer_.RingingSentNs()) / kMs));
            std::fflush(stdout);
        }
        Emit(Event{Event::kAgent, 0, imm, {}, {}});
    }
    for (const std::string& line : endpointAudio_.TakeLines()) TraceLine(line);
    peer_.Drain(tick_, sink);
    // The ring is polled, so only a change between two calls gives an event, and a ring that
    // begins and ends in between gives none. With no connection the answer is empty and counts as
    // not ringing.
    const bool ringing = World("state") == "ok ringing=1";
    if (ringing != ringing_) {
        ringing_ = ringing;
        Emit(Event{Event::kHw,
                   0,
                   mirel::protocol::ImmZero(),
                   ringing ? "HW_RingStart" : "HW_RingStop",
                   {}});
        if (ringing && !ringReported_ && peer_.RingingSentNs() != 0 && verbose) {
            ringReported_ = true;
            std::printf(
                "stack: the peer's RINGING to the first ring: %lld ms\n",
                static_cast<long long>((mirel::clock::NowNs() - peer_.RingingSentNs()) / kMs));
            std::fflush(stdout);
        }
    }
}

void StackTarget::SetHook(uint32_t hookState) {
    WorldOrTrace(hookState == HS_OffHook ? "hook off" : "hook on");
}

void StackTarget::SetLine(uint32_t lineState) {
    // Indexed by the line state, so the order must follow its values: 3 sends "line active". A
    // state of 5 or more sends nothing.
    static const char* const kNames[] = {"error", "present", "absent", "active", "parallel"};
    if (lineState < 5) WorldOrTrace(std::string("line ") + kNames[lineState]);
}

void StackTarget::SetJacksSwapped(bool) {
    TraceLine("stack: the jacks cannot be swapped on this target");
}

void StackTarget::Ring() {
    WorldOrTrace("ring");
}

void StackTarget::Dial(const std::string& digits, uint32_t onMs, uint32_t offMs) {
    // For the digits 12 with 80 and 90 ms the line is "dial 12 on=80 off=90".
    WorldOrTrace("dial " + digits + " on=" + std::to_string(onMs) +
                 " off=" + std::to_string(offMs));
}

bool StackTarget::Talk(uint32_t hz, int32_t level) {
    return World("talk " + std::to_string(hz) + " " + std::to_string(level)) == "ok";
}

void StackTarget::FromAgent(IMM& msg) {
    // As a program's message: through the watcher's connection.
    if (watcher_) watcher_->SendToAdapter(0, IOMAN_CODE_SEND, &msg);
}

void StackTarget::SetAgentRunning(bool running) {
    if (monitor_) {
        TraceLine("stack: the monitor starts and stops the agent here (config Monitor 1)");
        return;
    }
    // Nothing is done when the agent is already in the wanted state, so repeated calls do not
    // start a second one.
    if (!started_ || running == agent_.Running()) return;
    std::string error;
    if (!running) {
        agent_.Stop();
    } else if (!agent_.Start({ProgramDir() + "/MirelAgent"}, error)) {
        TraceLine("stack: " + error);
    }
    // Stop has joined the reader by now, so the agent's last lines go out in this tick.
    Drain();
}

bool StackTarget::RecordAudio(const std::string& what, const std::string& path,
                              std::string& error) {
    if (what != "phone") return error = "this target records no " + what, false;
    if (!started_) return error = "record phone after start", false;
    const std::string answer = World("ear " + path);
    if (answer != "ok") return error = "vadov: " + answer, false;
    // Tells the destructor to end the recording with "ear off" before vadov is stopped.
    recordingPhone_ = true;
    return true;
}

bool StackTarget::EndpointAudio(const EndpointAudioCommand& command, std::string& error) {
    if (!started_) return error = "audio after start", false;
    return command.play ? endpointAudio_.Play(command.filter, command.path, error)
                        : endpointAudio_.Record(command.filter, command.path, command.rate, error);
}

bool StackTarget::RecAgent(const RecAgentCommand& command, std::string& error) {
    if (!started_) return error = "recagent after start", false;
    auto found = recAgents_.find(command.id);
    if (command.verb != RecAgentCommand::kStart) {
        if (found == recAgents_.end()) return error = "no recagent " + command.id, false;
        if (command.verb == RecAgentCommand::kPause) {
            // The entry stays in the map, so the same id can be stopped later; Reap continues the
            // frozen process for that.
            found->second.first->Pause();
        } else {
            found->second.first->Stop();
            // Between the stop and the erase: the last lines are complete by now, and they would
            // be lost with the entry.
            Drain();
            recAgents_.erase(found);
        }
        return true;
    }
    if (found != recAgents_.end()) return error = "recagent " + command.id + " runs", false;
    std::vector<std::string> argv = {ProgramDir() + "/mirel-recagent"};
    if (!command.raw.empty()) argv.insert(argv.end(), {"--raw", command.raw});
    argv.insert(argv.end(), command.names.begin(), command.names.end());
    auto process = std::make_unique<StackProcess>();
    if (!process->Start(argv, error)) return false;
    // Its first line says whether it has its client.
    const long at = process->WaitForLine("mirel-recagent: ", mirel::clock::NowNs() + kStartLimitNs);
    // If the awaited line never came, everything the program said is taken, and its first line
    // goes into the error.
    const std::vector<std::string> lines = process->LinesFrom(at < 0 ? 0 : static_cast<size_t>(at));
    if (at < 0 || lines.empty() || lines[0].find(" open") == std::string::npos)
        return error = "mirel-recagent has no client: " + (lines.empty() ? "" : lines[0]), false;
    // The count starts at 0, so the opening line just examined also reaches the event log.
    recAgents_.emplace(command.id, std::make_pair(std::move(process), size_t{0}));
    Drain();
    return true;
}

bool StackTarget::Window(const std::vector<std::string>& words, std::string& error) {
    // The code has to parse as a number; anything else gets the usage text.
    uint32_t code = 0;
    if (words.size() != 3 || words[1] != "recorder" || !ParseNumber(words[2], code))
        return error = "window recorder <code> (target stack)", false;
    if (!started_) return error = "window after start", false;
    // Where the monitor's Call recorder page sends it: the window titled
    // as the agent's main dialog.
    const HWND dialog = FindWindowA(nullptr, "MirelAgent");
    if (dialog == 0) return error = "no window \"MirelAgent\" on the desktop", false;
    window_->SendRecorder(dialog, code);
    Drain();
    return true;
}

bool StackTarget::Adapter(const std::vector<std::string>& w, std::string& error) {
    static const char* const kUsage =
        "adapter unplug | adapter plug | adapter drop in|out <packets> | adapter delay <ms> "
        "(target stack)";
    if (!started_) return error = "adapter after start", false;
    std::string line;
    // Turns the scenario's words into a line for vadov: "adapter drop in 5" is sent as "drop in
    // 5". The numbers are not checked here, so a bad one shows up only in vadov's answer.
    if (w.size() == 2 && (w[1] == "unplug" || w[1] == "plug")) {
        line = "adapter " + w[1];
    } else if (w.size() == 4 && w[1] == "drop" && (w[2] == "in" || w[2] == "out")) {
        line = "drop " + w[2] + " " + w[3];
    } else if (w.size() == 3 && w[1] == "delay") {
        line = "delay " + w[2];
    } else {
        return error = kUsage, false;
    }
    const std::string answer = World(line);
    if (answer != "ok") return error = "vadov: " + (answer.empty() ? "not there" : answer), false;
    Drain();
    return true;
}

bool StackTarget::AdapterValue(const std::string& what, int64_t& value, std::string& error) {
    if (what != "dropped")
        return error = "expect adapter dropped <value> (target stack: packets lost on the wire)",
               false;
    const std::string health = Health();
    if (health.empty()) return error = "no vadov to ask", false;
    // A health line without this figure reads as 0.
    value = static_cast<int64_t>(HealthFigure(health, "dropped"));
    return true;
}

bool StackTarget::Process(const std::vector<std::string>& w, std::string& error) {
    static const char* const kUsage =
        "vadov kill | vadov start | callmux start <label> | callmux stop <label>";
    if (!started_) return error = w[0] + " after start", false;
    if (w.size() == 2 && w[0] == "vadov") {
        if (w[1] == "kill") {
            if (!vadov_.Running()) return error = "vadov does not run", false;
            // Closed and set to -1 before the kill, so that World returns at once with an empty
            // answer until "vadov start" connects again.
            if (world_ >= 0) close(world_);
            world_ = -1;
            vadov_.Kill();
            Drain();
            TraceLine("stack: vadov killed");
            return true;
        }
        if (w[1] == "start") {
            if (vadov_.Running()) return error = "vadov runs", false;
            // Only vadov and the world connection are made anew; the watcher, the window and the
            // agent are left as they are.
            if (!StartVadov(error)) return false;
            Drain();
            return true;
        }
    }
    if (w.size() == 3 && w[0] == "callmux" && (w[1] == "start" || w[1] == "stop")) {
        auto found = callmuxes_.find(w[2]);
        if (w[1] == "stop") {
            if (found == callmuxes_.end()) return error = "no callmux " + w[2], false;
            found->second.first->Stop();
            // Drained before the erase, as for a recagent, or the program's last lines would go
            // with it.
            Drain();
            callmuxes_.erase(found);
            return true;
        }
        if (found != callmuxes_.end()) return error = "callmux " + w[2] + " runs", false;
        auto process = std::make_unique<StackProcess>();
        // Unlike the other programs, this one has its standard output collected too.
        if (!process->Start({ProgramDir() + "/callmux-list"}, error, true)) return false;
        callmuxes_.emplace(w[2], std::make_pair(std::move(process), size_t{0}));
        Drain();
        return true;
    }
    return error = kUsage, false;
}

}  // namespace mirel::scenario
