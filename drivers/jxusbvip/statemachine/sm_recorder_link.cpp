// The recorder agent's channels as the state machine reaches them, and the
// reading of texts out of IMM fields.
#include <cstring>

#include "drivers/jxusbvip/statemachine/state_machine.h"

namespace {
// Driver-wide, like the recorder link itself; set while no state machine runs.
SmRecorderSendFn g_recorderSend = nullptr;
SmRecorderSendFn g_recorderPost = nullptr;
}  // namespace

void SM_SetRecorderLink(SmRecorderSendFn send, SmRecorderSendFn post) {
    g_recorderSend = send;
    g_recorderPost = post;
}

int SmRecorderSend(const char* channel, const void* data, ULONG length) {
    const SmRecorderSendFn send = g_recorderSend;
    return send ? send(channel, data, length) : 0;
}

int SmRecorderPost(const char* channel, const void* data, ULONG length) {
    const SmRecorderSendFn post = g_recorderPost;
    return post ? post(channel, data, length) : 0;
}

ULONG SmFieldText(const void* field, ULONG fieldSize, char* out, ULONG outSize) {
    if (out == nullptr || outSize == 0) return 0;
    ULONG length = 0;
    if (field != nullptr) {
        length = static_cast<ULONG>(strnlen(static_cast<const char*>(field), fieldSize));
        if (length > outSize - 1) length = outSize - 1;
        std::memcpy(out, field, length);
    }
    out[length] = 0;
    return length;
}
