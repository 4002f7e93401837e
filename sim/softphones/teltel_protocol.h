// TelTel for the scripted softphone: TelTel has no window protocol; the
// agent loads TelTel's library, and the scripted library
// (teltel_library/teltel_api.h, built as TelTelAPI.so) connects to this
// peer's control socket TELTEL.CONTROL in the pipe folder. Every entry point
// the agent calls arrives as a command event with its arguments
// ("TelTel_RegisterAudioDevices2 "Mirel Virtual Audio Device" ..."); what
// the peer sends goes to the library:
//
//   ready 1|0                  what TelTel_IsTelTelReady answers from now on
//   ring start|stop [N]        the ring-start or ring-stop callback, with N
//   call start|end [N]         the call-start or call-end callback
//   install FOLDER [owner=UID] [mode=OCTAL] [folder-mode=OCTAL]
//                              (done by the peer itself) places a copy of
//                              the library as FOLDER\TelTelAPI.so (a Windows
//                              folder, as the agent names it:
//                              C:\WINDOWS\SYSTEM32), the file with mode
//                              (default 0755) and owner, the folder made with
//                              folder-mode (default 0755); a file there is
//                              replaced by a rename, never written over, so
//                              an agent that has it loaded keeps it whole
//
// Attach N is "ready N". The library's "? LINE" (a line it did not
// understand) is a violation. A TelTel that quits is no longer ready: it
// says "ready 0"; one that is killed says nothing, and its library, which
// finds the connection gone, is not ready either. With startupAnswers a
// library that connects (a new agent's, or a running one's that knew a
// TelTel before this one) hears "ready 1" at once while the peer is ready.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "sim/softphones/softphone_protocol.h"

namespace mirel::sim {

// Where the scripted library was built (its file is copied from here).
const char* TelTelLibraryFile();

class TelTelProtocol : public SoftphoneProtocol {
  public:
    ~TelTelProtocol() override;
    const char* Name() const override { return "teltel"; }
    const char* WindowClass() const override { return "TelTelPeerWindow"; }
    void Setup() override {}
    void Started(ScriptedSoftphone& peer) override;
    void Stopped() override;
    bool OnMessage(ScriptedSoftphone& peer, UINT message, WPARAM wparam, LPARAM lparam, bool sent,
                   LRESULT* result) override;
    LRESULT OnCopyData(ScriptedSoftphone& peer, HWND from, const COPYDATASTRUCT& data) override;
    bool Attach(ScriptedSoftphone& peer, uint32_t status, std::string& error) override;
    bool Notify(ScriptedSoftphone& peer, const std::string& text, std::string& error) override;
    // "ready 0" to the library that is connected.
    QuitWord Quit(ScriptedSoftphone& peer, std::string& said) override;
    // The socket TELTEL.CONTROL goes from the pipe folder.
    void RemoveFiles() override;

  private:
    void AcceptLoop(ScriptedSoftphone* peer);
    bool Install(const std::string& text, std::string& error);

    std::string path_;
    std::string served_;  // path_ while the socket is there; under mutex_
    int listen_ = -1;
    std::thread acceptor_;
    std::mutex mutex_;
    int connection_ = -1;
    std::condition_variable answered_;
    std::deque<std::string> answers_;  // the library's "> LINE" and "? LINE", without the mark
    std::deque<std::string> unasked_;  // lines sent on a connection by the peer itself
    int ready_ = 0;                    // the last "ready N" the library took
    bool quit_ = false;
    std::atomic<bool> stopping_{false};
};

}  // namespace mirel::sim
