#include "drivers/jxusbvip/dsp/start_stop_encoder.h"

#include "drivers/jxusbvip/base/osdep.h"

namespace {

constexpr int kSeizureBytes = 37;      // 0x55: 296 alternating bits from 0
constexpr uint8_t kSeizureEnd = 0x5F;  // 4 more alternating bits, then 4 marks
constexpr uint32_t kOffHookMarkBits = 80;

// Writes bits most significant first from a running bit position.
struct BitWriter {
    uint8_t* out;
    int bit;  // bits written

    void Put(int value) {
        uint8_t& byte = out[bit / 8];
        const uint8_t mask = static_cast<uint8_t>(0x80 >> (bit % 8));
        byte = value ? static_cast<uint8_t>(byte | mask) : static_cast<uint8_t>(byte & ~mask);
        ++bit;
    }
};

}  // namespace

int StartStopEncoder::process(const uint8_t* message, uint8_t* output, int length, int mode) {
    SD_TRACE(6, "StartStopEncoder::process");
    markBits = mode == CID_MODE_ON_HOOK ? kStartStopMarkBits : kOffHookMarkBits;
    int bytes = 0;
    if (mode == CID_MODE_ON_HOOK) {
        for (int i = 0; i < kSeizureBytes; ++i) output[bytes++] = 0x55;
        output[bytes++] = kSeizureEnd;
        markBits -= 4;
    }
    for (; markBits >= 8; markBits -= 8) output[bytes++] = 0xFF;
    BitWriter w{output, 8 * bytes};
    for (; markBits > 0; --markBits) w.Put(1);  // none at the standard lengths
    for (int i = 0; i < length; ++i) {
        w.Put(0);
        for (int b = 7; b >= 0; --b) w.Put((message[i] >> b) & 1);
        w.Put(1);
    }
    // Mark to the end of the byte, or a whole byte of marks on a boundary.
    do {
        w.Put(1);
    } while (w.bit % 8 != 0);
    bytes = w.bit / 8;
    while (bytes % 3 != 0) output[bytes++] = 0xFF;
    SD_TRACE(6, "exiting StartStopEncoder::process num of output bytes = %d", bytes);
    return bytes;
}

StartStopEncoder* InitializeStartStopEncoder(StartStopEncoder* encoder) {
    SD_TRACE(0, "InitializeStartStopEncoder\n");
    if (encoder == nullptr) {
        encoder = SDNew<StartStopEncoder>();
        if (encoder == nullptr) return nullptr;
    }
    ResetStartStopEncoder(encoder);
    return encoder;
}

void ResetStartStopEncoder(StartStopEncoder* encoder) {
    encoder->markBits = kStartStopMarkBits;
}

void DestroyStartStopEncoder(StartStopEncoder* encoder) {
    SD_TRACE(0, "DestroyStartStopEncoder\n");
    SDDelete(encoder);
}
