/*
 * Builds a caller-ID message in place, one parameter record after another, and keeps it complete
 * after each step. ResetStreamGenerator sets up an empty message with its checksum;
 * AddParamsToStream writes records where the old checksum stood, and UpdateLength then stores the
 * new length and checksum. The length is read back from the reversed msgLength byte, so there is
 * no second counter to keep in step.
 */
#include "drivers/jxusbvip/dsp/stream_generator.h"

#include <array>

#include "drivers/jxusbvip/base/osdep.h"

namespace {

constexpr std::array<uint8_t, 256> MakeReverseTable() {
    std::array<uint8_t, 256> table{};
    for (int i = 0; i < 256; ++i) {
        int r = 0;
        for (int b = 0; b < 8; ++b) r |= ((i >> b) & 1) << (7 - b);
        table[i] = static_cast<uint8_t>(r);
    }
    return table;
}
constexpr std::array<uint8_t, 256> kReverse = MakeReverseTable();
static_assert(kReverse[1] == 128 && kReverse[2] == 64 && kReverse[3] == 192);

uint32_t Length(const StreamGenerator* gen) {
    return kReverse[gen->msgLength];
}

// Adds n appended bytes to L, folds the new length into the sum and writes
// the checksum right behind the last record.
void UpdateLength(StreamGenerator* gen, uint32_t added) {
    // The cast loses nothing: AddParamsToStream has already kept the total within 255.
    const uint8_t length = static_cast<uint8_t>(Length(gen) + added);
    gen->msgLength = kReverse[length];
    gen->sum = static_cast<uint8_t>(gen->sum + length);
    // The sum leaves the checksum itself out. A sum of 251 gives 5; a sum of 0 gives 256, which
    // the cast turns into 0.
    gen->body[length] = kReverse[static_cast<uint8_t>(256 - gen->sum)];
}

}  // namespace

uint8_t ReverseBits(uint8_t i) {
    return kReverse[i];
}

StreamGenerator* InitializeStreamGenerator(StreamGenerator* gen) {
    SD_TRACE(0, "InitializeStreamGenerator\n");
    if (gen == nullptr) {
        gen = SDNew<StreamGenerator>();
        if (gen == nullptr) return nullptr;
    }
    ResetStreamGenerator(gen);
    return gen;
}

void ResetStreamGenerator(StreamGenerator* gen) {
    gen->msgLength = 0;
    gen->sum = kMdmfMessageType;
    gen->msgType = kReverse[kMdmfMessageType];
    gen->hasParams = 0;
    UpdateLength(gen, 0);
}

int AddParamsToStream(StreamGenerator* gen, const PrmStream* params, int count) {
    SD_TRACE(0, "AddParamsToStream");
    int all = 1;
    for (int i = 0; i < count; ++i) {
        const PrmStream& p = params[i];
        const uint32_t length = Length(gen);
        // The 2 are the record's type and length bytes. Testing before any write keeps the message
        // intact on refusal.
        if (length + p.length + 2 > kMdmfMaxLength) {
            all = 0;
            break;
        }
        // The old length leaves the sum here because UpdateLength adds the new one; otherwise both
        // would count.
        gen->sum = static_cast<uint8_t>(gen->sum - length);
        uint8_t* record = gen->body + length;
        WritePrmRecord(&p, record);
        for (uint32_t k = 0; k < p.length + 2; ++k) {
            // Summed before the reversal below, since the sum is over plain values.
            gen->sum = static_cast<uint8_t>(gen->sum + record[k]);
            record[k] = kReverse[record[k]];
        }
        UpdateLength(gen, p.length + 2);
        gen->hasParams = 1;
    }
    SD_TRACE(6, "exiting AddParamsToStream with stream length of %d",
             static_cast<int>(GetStreamLength(gen)));
    return all;
}

const uint8_t* GetStream(const StreamGenerator* gen) {
    if (gen->hasParams == 0) return nullptr;
    return reinterpret_cast<const uint8_t*>(gen) + offsetof(StreamGenerator, msgType);
}

uint32_t GetStreamLength(const StreamGenerator* gen) {
    return Length(gen) + 3;
}

void DestroyStreamGenerator(StreamGenerator* gen) {
    SD_TRACE(0, "DestroyStreamGenerator\n");
    SDDelete(gen);
}
