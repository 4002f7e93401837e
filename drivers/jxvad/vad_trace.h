// The virtual audio driver's trace: each line "AUDIO: " + text, cut to fit
// 512 bytes, goes to the recorder agent's "TRACE" channel through the USB
// driver's audio stream interface (SendRecord). Without the interface
// nothing is written anywhere.
#pragma once

#include "drivers/jxusbvip/hwcard/audio_stream_interface.h"

void VadTrace(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The interface the trace sends through (the one the driver last obtained).
void VadSetTraceInterface(AudioStreamInterface* table);
AudioStreamInterface* VadTraceInterface();
