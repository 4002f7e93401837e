// The scripted TelTel library, "TelTelAPI.so": TelTel's thirteen entry
// points with C linkage, for the agent's TelTel client to load.
//
// It is worked through a control socket, TELTEL.CONTROL in the pipe folder
// ($MIREL_PIPE_DIR, else $XDG_RUNTIME_DIR/mirel, else /tmp/mirel-<uid>),
// where a scripted TelTel peer listens (sim/softphones/teltel_protocol.h).
// The library connects on its first entry point and again on any later one
// while it is not connected; lines it could not send yet wait (at most 256).
// A TelTel started again after the one it knew has gone (a new peer) first
// hears what the agent registered: TelTel_Register and the two callback
// registrations as the agent last called them, unless they still wait.
//
// To the peer, one line per entry point called (the call returns once the
// peer answers "ok", at most 5 s later): its name and arguments
// ("TelTel_RegisterAudioDevices2 "Mirel Virtual Audio Device" ...", numbers
// in decimal, callbacks as "set" or "null"), "> LINE" once a line from the
// peer has taken effect (its callback returned), and "? LINE" for a line it
// did not understand. From the peer: "ready 1|0" (what TelTel_IsTelTelReady
// answers while the peer is connected; 0 at first, and 0 once the connection
// has ended: a TelTel that is gone is not ready), "ring start|stop [N]",
// "call start|end [N]" (the callback, with N, 0 by default, called from the
// library's own thread).
#pragma once

#include <cstdint>

extern "C" {

using TelTelCallback = void (*)(int);

int TelTel_Register(uint32_t window);
int TelTel_RegisterInCallCBV2(TelTelCallback start_call, TelTelCallback end_call);
int TelTel_RegisterIncmingCallCBV2(TelTelCallback ring_start, TelTelCallback ring_stop);
int TelTel_Unregister(uint32_t window);
int TelTel_WndProc(uint32_t message, uintptr_t wparam, intptr_t lparam);
int TelTel_IsTelTelReady();
int TelTel_RegisterAudioDevices2(const char* device1, const char* device2, const char* device3);
int TelTel_UnregisterAudioDevices();
int TelTel_AnswerOrCall();
int TelTel_HangupOrReject();
int TelTel_BringToTop();
int TelTel_Mute();
int TelTel_Unmute();
}
