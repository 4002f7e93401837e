// The windows a process published for the others (s<slot>.windows in the
// desktop directory), as a process left the file: the input is byte 0, then
// the file's bytes. With bit 0 of byte 0 set, the pid and start in a whole
// header are made those of the slot's holder, so that the records are read
// too. The slot's holder is a child of the target that is stopped, as the
// desktop's look at a stopped process finds it; the file is placed for that
// slot and the slot's windows are looked at.
//
// Checked: a file that decodes encodes to a whole file that decodes to the
// same pid, start, generation and records; the look shows the file's
// windows exactly when the file is the holder's, its records decode and
// every one names a window of that slot, and shows none otherwise.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "platform/desktop/desktop_frame.h"
#include "platform/desktop/desktop_link.h"
#include "platform/win32/process_stat.h"

using namespace mirel::desktop;

namespace {

constexpr uint32_t kSlot = 1;

// A stopped process holding slot kSlot, as its lock file names it; killed
// when the target ends, however it ends.
struct Holder {
    pid_t pid = 0;
    uint64_t start = 0;
    std::string dir;
};

pid_t g_holder = 0;

void KillHolder() {
    if (g_holder > 0) {
        kill(g_holder, SIGKILL);
        waitpid(g_holder, nullptr, 0);
    }
}

const Holder& TheHolder() {
    static const Holder* holder = [] {
        mirel::fuzz::UsePrivateEnvironment();
        auto* h = new Holder;
        h->dir = std::string(std::getenv("MIREL_PIPE_DIR")) + "/desktop";
        std::filesystem::create_directories(h->dir);
        const pid_t parent = getpid();
        h->pid = fork();
        MIREL_FUZZ_CHECK(h->pid >= 0);
        if (h->pid == 0) {
            // Killed with the target, which is why it stops itself only
            // once that is settled.
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (getppid() != parent) _exit(0);
            raise(SIGSTOP);
            for (;;) pause();
        }
        g_holder = h->pid;
        std::atexit(KillHolder);
        siginfo_t info{};
        MIREL_FUZZ_CHECK(waitid(P_PID, static_cast<id_t>(h->pid), &info, WSTOPPED) == 0);
        mirel::win32::ProcessStat stat;
        MIREL_FUZZ_CHECK(mirel::win32::ReadProcessStat(static_cast<uint32_t>(h->pid), &stat));
        h->start = stat.start;
        const std::string lock = FormatSlotLock(SlotLock{h->pid, h->start, 0, 0});
        const std::string path = h->dir + "/s" + std::to_string(kSlot) + ".lock";
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        MIREL_FUZZ_CHECK(fd >= 0);
        MIREL_FUZZ_CHECK(write(fd, lock.data(), lock.size()) == static_cast<ssize_t>(lock.size()));
        close(fd);
        return h;
    }();
    return *holder;
}

void Put32(std::vector<uint8_t>* bytes, size_t at, uint32_t value) {
    for (int i = 0; i < 4; ++i) (*bytes)[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t input_size) {
    if (input_size < 1) return 0;
    const Holder& holder = TheHolder();
    std::vector<uint8_t> bytes(input + 1, input + input_size);
    if ((input[0] & 1) != 0 && bytes.size() >= kWindowFileHeaderSize) {
        Put32(&bytes, 4, static_cast<uint32_t>(holder.pid));
        Put32(&bytes, 8, static_cast<uint32_t>(holder.start));
        Put32(&bytes, 12, static_cast<uint32_t>(holder.start >> 32));
    }

    WindowFile file;
    const bool decodes = DecodeWindowFile(bytes.data(), bytes.size(), &file);
    if (decodes) {
        std::string again;
        MIREL_FUZZ_CHECK(EncodeWindowFile(file, &again));
        MIREL_FUZZ_CHECK(again.size() == kWindowFileSize);
        WindowFile back;
        MIREL_FUZZ_CHECK(
            DecodeWindowFile(reinterpret_cast<const uint8_t*>(again.data()), again.size(), &back));
        MIREL_FUZZ_CHECK(back.pid == file.pid && back.start == file.start &&
                         back.generation == file.generation && back.records == file.records);
    }
    std::vector<WindowRecord> expected;
    bool shows = decodes && file.pid == holder.pid && file.start == holder.start &&
                 DecodeWindowList(file.records, &expected);
    for (const WindowRecord& w : expected) {
        const uint32_t n = w.hwnd & 0xFFFF;
        shows = shows && (w.hwnd >> 16) == kSlot && n >= 1 && n <= kMaxWindowNumber;
    }

    const std::string path = holder.dir + "/s" + std::to_string(kSlot) + ".windows";
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    MIREL_FUZZ_CHECK(fd >= 0);
    MIREL_FUZZ_CHECK(bytes.empty() ||
                     write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()));
    close(fd);
    std::vector<WindowRecord> windows;
    const DesktopLink::Listing listing = DesktopLink::ListSlot(holder.dir, kSlot, &windows);
    if (shows) {
        MIREL_FUZZ_CHECK(listing == DesktopLink::Listing::kPublished);
        MIREL_FUZZ_CHECK(windows.size() == expected.size());
        for (size_t i = 0; i < windows.size(); ++i) {
            MIREL_FUZZ_CHECK(
                windows[i].hwnd == expected[i].hwnd && windows[i].parent == expected[i].parent &&
                windows[i].flags == expected[i].flags && windows[i].thread == expected[i].thread &&
                windows[i].class_name == expected[i].class_name &&
                windows[i].title == expected[i].title);
        }
    } else {
        MIREL_FUZZ_CHECK(listing == DesktopLink::Listing::kNotAnswering);
        MIREL_FUZZ_CHECK(windows.empty());
    }
    return 0;
}
