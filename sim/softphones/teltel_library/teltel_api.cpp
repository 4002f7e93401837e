#include "sim/softphones/teltel_library/teltel_api.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "sim/softphones/line_reader.h"

namespace {

constexpr size_t kBacklog = 256;

// The agent's registrations, each kind's latest kept for a TelTel that
// connects later.
enum Registration { kWindow, kCallCallbacks, kRingCallbacks, kRegistrations };

std::string ControlPath() {
    const char* dir = std::getenv("MIREL_PIPE_DIR");
    if (dir != nullptr && *dir != '\0') return std::string(dir) + "/TELTEL.CONTROL";
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime != nullptr && *runtime != '\0')
        return std::string(runtime) + "/mirel/TELTEL.CONTROL";
    return "/tmp/mirel-" + std::to_string(getuid()) + "/TELTEL.CONTROL";
}

std::string Quote(const char* text) {
    if (text == nullptr) return "null";
    std::string out = "\"";
    for (const char* p = text; *p != '\0'; ++p) {
        const unsigned char c = static_cast<unsigned char>(*p);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += *p;
        } else if (c < 0x20 || c >= 0x7F) {
            char esc[5];
            std::snprintf(esc, sizeof esc, "\\x%02x", c);
            out += esc;
        } else {
            out += *p;
        }
    }
    return out + '"';
}

class Control {
  public:
    // The reader thread ends before the library's code goes away.
    ~Control() { Close(); }

    // One line to the peer, connecting first when not connected. An entry
    // point's line returns once the peer has taken it ("ok"), so what the
    // agent called is recorded before the call returns.
    void Report(const std::string& line) {
        std::unique_lock<std::mutex> lock(mutex_);
        if (closing_) return;
        backlog_.push_back(line + "\n");
        if (backlog_.size() > kBacklog) backlog_.pop_front();
        if (fd_ < 0) ConnectLocked();
        while (fd_ >= 0 && !backlog_.empty()) {
            const std::string& out = backlog_.front();
            if (send(fd_, out.data(), out.size(), MSG_NOSIGNAL) !=
                static_cast<ssize_t>(out.size())) {
                DropLocked();
                break;
            }
            if (IsEntryLine(out)) ++sent_;
            backlog_.pop_front();
        }
        if (fd_ < 0 || !IsEntryLine(line) || std::this_thread::get_id() == reader_.get_id()) return;
        const uint64_t wanted = sent_;
        ackCv_.wait_for(lock, std::chrono::seconds(5),
                        [&] { return closing_ || fd_ < 0 || acked_ >= wanted; });
    }

    void SetCallbacks(TelTelCallback a, TelTelCallback b, bool ring) {
        std::lock_guard<std::mutex> lock(mutex_);
        (ring ? ringStart_ : callStart_) = a;
        (ring ? ringStop_ : callEnd_) = b;
    }

    // A registration's line (the entry point's), before it is reported;
    // TelTel_Unregister ends them all.
    void Register(Registration kind, const std::string& line) {
        std::lock_guard<std::mutex> lock(mutex_);
        registered_[kind] = line + "\n";
    }
    void Unregister() {
        std::lock_guard<std::mutex> lock(mutex_);
        for (std::string& line : registered_) line.clear();
    }

    // TelTel's last "ready", while its program is there: a connection that
    // ends (TelTel quit, or was killed) leaves it not ready.
    int Ready() const { return ready_.load(); }

    void Close() {
        std::thread reader;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            closing_ = true;
            ackCv_.notify_all();
            if (fd_ >= 0) shutdown(fd_, SHUT_RDWR);
            reader = std::move(reader_);
        }
        if (reader.joinable()) reader.join();
        std::lock_guard<std::mutex> lock(mutex_);
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
    }

  private:
    void ConnectLocked() {
        const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return;
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::string path = ControlPath();
        if (path.size() >= sizeof address.sun_path ||
            (std::memcpy(address.sun_path, path.c_str(), path.size() + 1),
             connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)) {
            close(fd);
            return;
        }
        if (reader_.joinable()) {
            // The last connection's reader has ended or ends now.
            std::thread old = std::move(reader_);
            mutex_.unlock();
            old.join();
            mutex_.lock();
        }
        // A TelTel started again knows nothing of the agent: it hears first
        // what the agent registered with the one before (what still waits
        // to be sent goes as it is).
        for (int kind = kRegistrations - 1; kind >= 0; --kind) {
            const std::string& line = registered_[kind];
            if (!line.empty() &&
                std::find(backlog_.begin(), backlog_.end(), line) == backlog_.end())
                backlog_.push_front(line);
        }
        fd_ = fd;
        sent_ = acked_ = 0;
        reader_ = std::thread(&Control::ReadLoop, this, fd);
    }

    // Lines the peer acknowledges: not the answers to its own lines.
    static bool IsEntryLine(const std::string& line) {
        return line.rfind("> ", 0) != 0 && line.rfind("? ", 0) != 0;
    }

    void DropLocked() {
        if (fd_ >= 0) shutdown(fd_, SHUT_RDWR);
        fd_ = -1;
        ready_ = 0;
    }

    void ReadLoop(int fd) {
        mirel::sim::ReadLines(fd, [this](const std::string& line) { Command(line); });
        std::lock_guard<std::mutex> lock(mutex_);
        if (fd_ == fd) {
            fd_ = -1;
            ready_ = 0;
        }
        close(fd);
        ackCv_.notify_all();
    }

    void Command(const std::string& line) {
        if (line == "ok") {
            std::lock_guard<std::mutex> lock(mutex_);
            ++acked_;
            ackCv_.notify_all();
            return;
        }
        char verb[16] = {}, what[16] = {};
        int value = 0;
        const int words = std::sscanf(line.c_str(), "%15s %15s %d", verb, what, &value);
        TelTelCallback callback = nullptr;
        bool known = true;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (words >= 2 && std::strcmp(verb, "ready") == 0) {
                ready_ = std::atoi(what);
            } else if (words >= 2 && std::strcmp(verb, "ring") == 0 &&
                       (std::strcmp(what, "start") == 0 || std::strcmp(what, "stop") == 0)) {
                callback = std::strcmp(what, "start") == 0 ? ringStart_ : ringStop_;
            } else if (words >= 2 && std::strcmp(verb, "call") == 0 &&
                       (std::strcmp(what, "start") == 0 || std::strcmp(what, "end") == 0)) {
                callback = std::strcmp(what, "start") == 0 ? callStart_ : callEnd_;
            } else {
                known = false;
            }
        }
        if (!known) {
            Report("? " + line);
            return;
        }
        if (callback != nullptr) callback(value);  // on the library's own thread
        Report("> " + line);
    }

    std::mutex mutex_;
    int fd_ = -1;
    bool closing_ = false;
    std::deque<std::string> backlog_;
    std::thread reader_;
    std::condition_variable ackCv_;
    uint64_t sent_ = 0;   // entry lines sent on this connection
    uint64_t acked_ = 0;  // and taken by the peer
    std::atomic<int> ready_{0};
    std::string registered_[kRegistrations];  // each with its line end; empty: none
    TelTelCallback callStart_ = nullptr, callEnd_ = nullptr;
    TelTelCallback ringStart_ = nullptr, ringStop_ = nullptr;
};

Control& TheControl() {
    static Control control;
    return control;
}

int Reported(const std::string& line, int result) {
    TheControl().Report(line);
    return result;
}

int Registered(Registration kind, const std::string& line) {
    TheControl().Register(kind, line);
    return Reported(line, 0);
}

}  // namespace

extern "C" {

int TelTel_Register(uint32_t window) {
    return Registered(kWindow, "TelTel_Register " + std::to_string(window));
}

int TelTel_RegisterInCallCBV2(TelTelCallback start_call, TelTelCallback end_call) {
    TheControl().SetCallbacks(start_call, end_call, false);
    return Registered(kCallCallbacks, std::string("TelTel_RegisterInCallCBV2 ") +
                                          (start_call ? "set" : "null") + ' ' +
                                          (end_call ? "set" : "null"));
}

int TelTel_RegisterIncmingCallCBV2(TelTelCallback ring_start, TelTelCallback ring_stop) {
    TheControl().SetCallbacks(ring_start, ring_stop, true);
    return Registered(kRingCallbacks, std::string("TelTel_RegisterIncmingCallCBV2 ") +
                                          (ring_start ? "set" : "null") + ' ' +
                                          (ring_stop ? "set" : "null"));
}

int TelTel_Unregister(uint32_t window) {
    TheControl().Unregister();
    return Reported("TelTel_Unregister " + std::to_string(window), 0);
}

int TelTel_WndProc(uint32_t message, uintptr_t wparam, intptr_t lparam) {
    return Reported("TelTel_WndProc " + std::to_string(message) + ' ' + std::to_string(wparam) +
                        ' ' + std::to_string(lparam),
                    0);
}

int TelTel_IsTelTelReady() {
    // Asked of TelTel: a TelTel that is gone is found so (and one started
    // again is connected to) before the answer.
    TheControl().Report("TelTel_IsTelTelReady");
    return TheControl().Ready();
}

int TelTel_RegisterAudioDevices2(const char* device1, const char* device2, const char* device3) {
    return Reported("TelTel_RegisterAudioDevices2 " + Quote(device1) + ' ' + Quote(device2) + ' ' +
                        Quote(device3),
                    0);
}

int TelTel_UnregisterAudioDevices() {
    return Reported("TelTel_UnregisterAudioDevices", 0);
}

int TelTel_AnswerOrCall() {
    return Reported("TelTel_AnswerOrCall", 1);
}

int TelTel_HangupOrReject() {
    return Reported("TelTel_HangupOrReject", 1);
}

int TelTel_BringToTop() {
    return Reported("TelTel_BringToTop", 0);
}

int TelTel_Mute() {
    return Reported("TelTel_Mute", 0);
}

int TelTel_Unmute() {
    return Reported("TelTel_Unmute", 0);
}
}
