/*
 * Serves the control socket that the library in the agent connects to, turns the agent's calls
 * into events for the peer and carries lines the other way. One thread accepts a connection and
 * reads it to its end before it accepts the next, so one library is served at a time. Notify sends
 * from its caller's thread and sleeps until the reading thread has stored the matching answer;
 * both work on the connection and the answers under mutex_. Started has to run before lines can go
 * out, while installing a copy of the library needs no socket.
 */
#include "sim/softphones/teltel_protocol.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <vector>

#include "platform/win32/file_system.h"
#include "platform/win32/path_problem.h"
#include "platform/win32/pipe_path.h"
#include "sim/softphones/line_reader.h"
#include "sim/softphones/scripted_softphone.h"

namespace mirel::sim {

const char* TelTelLibraryFile() {
    const char* forced = std::getenv("MIREL_TELTEL_LIBRARY");
    return forced != nullptr && *forced != '\0' ? forced : MIREL_TELTEL_LIBRARY;
}

TelTelProtocol::~TelTelProtocol() {
    // A std::thread destroyed while joinable ends the process, so the thread is joined here at the
    // latest; after an earlier Stopped there is nothing left to join.
    Stopped();
}

void TelTelProtocol::Started(ScriptedSoftphone& peer) {
    std::string dir;
    DWORD error = 0;
    if (!mirel::win32::PipeDirectory(&dir, &error)) {
        peer.Violation("no pipe folder for TELTEL.CONTROL");
        return;
    }
    path_ = dir + "/TELTEL.CONTROL";
    const std::string too_long = mirel::win32::SocketPathProblem(dir, "TELTEL.CONTROL");
    if (!too_long.empty()) {
        peer.Violation("cannot serve " + path_ + ": the pipe folder " + dir + " " + too_long);
        return;
    }
    listen_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (listen_ < 0) {
        peer.Violation("cannot serve " + path_);
        return;
    }
    std::memcpy(address.sun_path, path_.c_str(), path_.size() + 1);
    // bind fails when the path exists, even as a socket that an earlier run left behind.
    unlink(path_.c_str());
    if (bind(listen_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listen_, 4) != 0) {
        peer.Violation("cannot serve " + path_);
        return;
    }
    chmod(path_.c_str(), 0600);
    {
        // Set only once the socket listens: after a failed start RemoveFiles finds it empty and
        // unlinks nothing.
        std::lock_guard<std::mutex> lock(mutex_);
        served_ = path_;
    }
    acceptor_ = std::thread(&TelTelProtocol::AcceptLoop, this, &peer);
}

void TelTelProtocol::Stopped() {
    // The flag comes before the shutdowns, which wake the acceptor from accept4 or from its
    // reading. listen_ is closed only after the join, when the acceptor can no longer be using its
    // number.
    stopping_ = true;
    if (listen_ >= 0) shutdown(listen_, SHUT_RDWR);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (connection_ >= 0) shutdown(connection_, SHUT_RDWR);
    }
    if (acceptor_.joinable()) acceptor_.join();
    if (listen_ >= 0) close(listen_);
    listen_ = -1;
    RemoveFiles();
}

void TelTelProtocol::RemoveFiles() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!served_.empty()) unlink(served_.c_str());
    // Once this is cleared, a second call cannot unlink a socket that another peer has since made
    // at the same path.
    served_.clear();
}

void TelTelProtocol::AcceptLoop(ScriptedSoftphone* peer) {
    while (!stopping_.load()) {
        const int fd = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) break;
        ucred cred{};
        socklen_t len = sizeof cred;
        if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != getuid()) {
            close(fd);
            continue;
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (connection_ >= 0) close(connection_);
            connection_ = fd;
            unasked_.clear();
            // A new agent's library: TelTel tells it that it is ready, as
            // it told the one before.
            if (ready_ == 1 && !quit_ && peer->StartupAnswers()) {
                static const std::string kReady = "ready 1";
                if (send(fd, (kReady + "\n").data(), kReady.size() + 1, MSG_NOSIGNAL) > 0)
                    unasked_.push_back(kReady);
            }
        }
        // Stopped may have looked at connection_ just before this one was stored and so not shut
        // it down; without this test the reading would hold up its join.
        if (stopping_.load()) break;
        ReadLines(fd, [this, peer, fd](const std::string& line) {
            const bool answer = line.rfind("> ", 0) == 0 || line.rfind("? ", 0) == 0;
            peer->Later([peer, line] {
                if (line.rfind("? ", 0) == 0) {
                    peer->Violation("the library did not understand: " + line.substr(2));
                    return;
                }
                PeerEvent event;
                event.kind = PeerEvent::kCommand;
                event.text = line;
                event.bytes = line;
                event.keepAlive = line == "TelTel_IsTelTelReady";
                peer->Record(event);
            });
            if (answer) {
                // The answer to a line of ours: Notify waits for it, unless
                // the peer sent the line by itself.
                std::lock_guard<std::mutex> lock(mutex_);
                // One entry is used up per answer: if "ready 1" went out on connecting and again
                // from Notify, the first "> ready 1" clears unasked_ and the second wakes Notify.
                const auto mine = std::find(unasked_.begin(), unasked_.end(), line.substr(2));
                if (mine != unasked_.end()) {
                    unasked_.erase(mine);
                    peer->Later([peer, said = line.substr(2)] { peer->Answered(said, false); });
                } else {
                    answers_.push_back(line.substr(2));
                    answered_.notify_all();
                }
            } else {
                // An entry point: taken (queued for the peer's thread)
                // before the agent's call returns.
                send(fd, "ok\n", 3, MSG_NOSIGNAL);
            }
        });
        std::lock_guard<std::mutex> lock(mutex_);
        // Closed and reset under mutex_, so Notify cannot send on a number that is no longer this
        // connection; the wake-up that follows ends a waiting Notify at once, not after its 5 s.
        if (connection_ == fd) {
            close(fd);
            connection_ = -1;
        }
        answered_.notify_all();
    }
}

bool TelTelProtocol::OnMessage(ScriptedSoftphone&, UINT, WPARAM, LPARAM, bool, LRESULT*) {
    return false;
}

LRESULT TelTelProtocol::OnCopyData(ScriptedSoftphone& peer, HWND, const COPYDATASTRUCT&) {
    peer.Violation("TelTel's clients send no WM_COPYDATA");
    return 0;
}

bool TelTelProtocol::Attach(ScriptedSoftphone& peer, uint32_t status, std::string& error) {
    return Notify(peer, "ready " + std::to_string(status), error);
}

namespace {

// Why nothing could be written in folder (error: the attempt's errno), for a
// person: drive C's folder that is no folder, else what keeps a file from
// being made there, else the system's reason.
std::string NotWritable(const std::string& folder, int error) {
    std::string drive;
    struct stat st;
    // The added slash keeps out neighbours: with C: at /a/c, the folder /a/cd/x does not match.
    if (mirel::win32::MapPath("C:", &drive) && folder.rfind(drive + "/", 0) == 0 &&
        stat(drive.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
        return "cannot write in " + folder + " (" + mirel::win32::DriveCFolderWords(drive) +
               " is not a folder): name a folder of your own in MIREL_DRIVE_C";
    }
    const std::string why = mirel::win32::MakePathProblem(folder + "/TelTelAPI.so", false, error);
    return "cannot write in " + folder + " (" + (why.empty() ? std::strerror(error) : why) + ")";
}

}  // namespace

bool TelTelProtocol::Install(const std::string& text, std::string& error) {
    std::istringstream in(text);
    std::vector<std::string> words;
    for (std::string w; in >> w;) words.push_back(w);
    if (words.size() < 2)
        return error = "install FOLDER [owner=UID] [mode=OCTAL] [folder-mode=OCTAL]", false;
    std::string folder;
    if (!mirel::win32::MapPath(words[1].c_str(), &folder))
        return error = "no such folder here: " + words[1], false;
    long owner = -1;
    mode_t mode = 0755, folder_mode = 0755;
    for (size_t i = 2; i < words.size(); ++i) {
        const std::string& w = words[i];
        const size_t eq = w.find('=');
        const std::string name = w.substr(0, eq == std::string::npos ? w.size() : eq);
        const std::string value = eq == std::string::npos ? "" : w.substr(eq + 1);
        char* end = nullptr;
        // owner is read as decimal, the modes as octal: mode=640 gives 0640, but mode=680 stops at
        // the 8 and is refused.
        const long v = std::strtol(value.c_str(), &end, name == "owner" ? 10 : 8);
        if (value.empty() || *end != '\0' || v < 0) return error = "bad option " + w, false;
        if (name == "owner") {
            owner = v;
        } else if (name == "mode") {
            mode = static_cast<mode_t>(v);
        } else if (name == "folder-mode") {
            folder_mode = static_cast<mode_t>(v);
        } else {
            return error = "unknown option " + w, false;
        }
    }
    std::error_code ec;
    // ec is not looked at here: if the folder could not be made, mkstemp fails next and
    // NotWritable words the reason.
    std::filesystem::create_directories(folder, ec);
    // As an installer does: the new file is written beside the old one and
    // renamed over it, so an agent that has the old one loaded keeps it
    // whole (a copy over it would change the pages it runs).
    const std::string file = folder + "/TelTelAPI.so";
    std::string temporary = folder + "/.TelTelAPI.so.XXXXXX";
    const int fd = mkstemp(temporary.data());
    if (fd < 0) return error = NotWritable(folder, errno), false;
    close(fd);
    // mkstemp has already made the file, so the copy has to be allowed to overwrite it.
    std::filesystem::copy_file(TelTelLibraryFile(), temporary,
                               std::filesystem::copy_options::overwrite_existing, ec);
    if (ec) {
        unlink(temporary.c_str());
        return error = "cannot copy " + std::string(TelTelLibraryFile()) + ": " + ec.message(),
               false;
    }
    // Done before the rename, so the new library does not appear under its final name with another
    // mode or owner. A group of -1 leaves the group as it is.
    if (chmod(temporary.c_str(), mode) != 0 ||
        (owner >= 0 &&
         chown(temporary.c_str(), static_cast<uid_t>(owner), static_cast<gid_t>(-1)) != 0)) {
        unlink(temporary.c_str());
        return error = "cannot set the owner or mode of " + file, false;
    }
    if (rename(temporary.c_str(), file.c_str()) != 0) {
        unlink(temporary.c_str());
        return error = "cannot put the library in place as " + file, false;
    }
    // Last, since a folder-mode such as 0555 would keep an ordinary user from making and renaming
    // files in the folder. It also applies to a folder that was there before.
    if (chmod(folder.c_str(), folder_mode) != 0)
        return error = "cannot set the mode of " + folder, false;
    return true;
}

bool TelTelProtocol::Notify(ScriptedSoftphone&, const std::string& text, std::string& error) {
    if (text.rfind("install", 0) == 0) return Install(text, error);
    std::unique_lock<std::mutex> lock(mutex_);
    if (connection_ < 0) return error = "the TelTel library is not connected", false;
    const std::string line = text + "\n";
    if (send(connection_, line.data(), line.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(line.size()))
        return error = "the TelTel library went away", false;
    // Returns once the library has acted on it (its callback returned).
    auto it = answers_.end();
    // The wait lets go of mutex_ so the reading thread can add answers; adding invalidates
    // iterators into the deque, so each check searches afresh. For "ring start 3" the library's ">
    // ring start 3" is stored without its mark and equals text.
    const bool answered = answered_.wait_for(lock, std::chrono::seconds(5), [&] {
        it = std::find(answers_.begin(), answers_.end(), text);
        return it != answers_.end() || connection_ < 0;
    });
    // A lost connection also ends the wait as answered, but with it at the end, which must not be
    // erased.
    if (!answered || it == answers_.end())
        return error = "the TelTel library did not answer", false;
    answers_.erase(it);
    if (text.rfind("ready ", 0) == 0) ready_ = std::atoi(text.c_str() + 6);
    return true;
}

QuitWord TelTelProtocol::Quit(ScriptedSoftphone& peer, std::string& said) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Set even with no library connected, so that one connecting later is not told "ready 1".
        // The lock is given up before Notify, which takes the same mutex.
        quit_ = true;
        if (connection_ < 0) return QuitWord::kNone;
    }
    said = "ready 0";
    std::string error;
    return Notify(peer, said, error) ? QuitWord::kTaken : QuitWord::kNotTaken;
}

}  // namespace mirel::sim
