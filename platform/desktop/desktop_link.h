// The process's end of the desktop: one listening socket per process with
// windows, connections to the other processes' sockets, and the thread that
// reads them (see README.md).
//
// Every socket lives in the desktop directory as s<slot>; the slot (1 to
// kMaxSlots) is held by an flock on s<slot>.lock for the life of the
// process, so a dead process's slot and socket are taken over by the next
// one. Window handles carry the slot in their upper 16 bits. Only peers of
// the same user are served or connected to.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/desktop/desktop_frame.h"
#include "platform/winbase/windows_types.h"

namespace mirel::desktop {

constexpr uint32_t kMaxSlots = 0x7FFF;

class DesktopLink {
  public:
    // On the reading thread: a frame of kind send, post or reply.
    using FrameHandler = std::function<void(Frame&& frame)>;
    // On the reading thread: the data of this process's kWindowList.
    using ListHandler = std::function<std::string()>;
    // On the reading thread: the process behind slot has gone away.
    using PeerGone = std::function<void(uint32_t slot)>;

    DesktopLink() = default;
    ~DesktopLink();
    DesktopLink(const DesktopLink&) = delete;
    DesktopLink& operator=(const DesktopLink&) = delete;

    // Takes a slot, listens and starts the reading thread; false with the
    // Win32 error when the directory or the socket cannot be had.
    bool Start(FrameHandler on_frame, ListHandler on_list, PeerGone on_gone, DWORD* error);
    void Stop();
    uint32_t Slot() const { return slot_; }
    // The desktop directory the link was started in; the process stays on
    // that desktop for its life, whatever MIREL_PIPE_DIR says later.
    const std::string& Directory() const { return dir_; }

    // Sends one frame to the process behind slot, connecting on first use
    // and once more when the process last connected to has ended (its slot
    // taken over by another); false when no process behind slot can be
    // reached (gone, not the same user).
    bool SendTo(uint32_t slot, const Frame& frame);

    // The windows of the process behind slot in the desktop directory dir,
    // asked directly on a new connection (no slot of our own needed); false
    // when it cannot be asked.
    static bool ListSlot(const std::string& dir, uint32_t slot, std::vector<WindowRecord>* out);
    // The slots whose socket exists in the desktop directory dir, in order.
    static std::vector<uint32_t> Slots(const std::string& dir);

  private:
    void Run();
    void Wake();
    void ClosePeer(uint32_t slot, int fd);
    // Drops a connection whose send failed; its socket is closed on the
    // reading thread. Called with mutex_ held.
    void Retire(std::map<uint32_t, int>::iterator it);

    FrameHandler on_frame_;
    ListHandler on_list_;
    PeerGone on_gone_;
    std::string dir_;
    uint32_t slot_ = 0;
    int lock_fd_ = -1;
    int listen_fd_ = -1;
    int wake_fd_ = -1;
    bool stopping_ = false;
    std::thread thread_;

    std::mutex mutex_;
    std::map<uint32_t, int> outbound_;  // slot -> connected socket
    std::vector<int> doomed_;           // sockets to close on the reading thread
};

}  // namespace mirel::desktop
