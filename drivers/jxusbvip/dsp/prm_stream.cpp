/*
 * Fills a fixed-size parameter record and copies it out as a flat byte record. Creation goes
 * through ResetPrmStream, and the length stored there decides how many value bytes WritePrmRecord
 * copies.
 */
#include "drivers/jxusbvip/dsp/prm_stream.h"

#include <cstring>

#include "drivers/jxusbvip/base/osdep.h"

PrmStream* InitializePrmStream(PrmStream* stream, uint32_t type, uint32_t length,
                               const void* value) {
    SD_TRACE(0, "InitializePrmStream\n");
    if (stream == nullptr) {
        stream = SDNew<PrmStream>();
        if (stream == nullptr) return nullptr;
    }
    ResetPrmStream(stream, type, length, value);
    return stream;
}

void ResetPrmStream(PrmStream* stream, uint32_t type, uint32_t length, const void* value) {
    // The cut comes before the memcpy below, which would otherwise run past data. A null value
    // then forces length 0, so the copy is skipped.
    if (length > kPrmStreamCapacity) length = kPrmStreamCapacity;
    if (value == nullptr) length = 0;
    SD_TRACE(6, "ResetPrmStream with new len = %d", static_cast<int>(length));
    stream->type = type;
    stream->length = length;
    if (length != 0) std::memcpy(stream->data, value, length);
}

uint32_t GetPrmStreamLength(const PrmStream* stream) {
    return stream->length;
}

// The destination needs room for GetPrmStreamLength() + 2 bytes; nothing here checks it.
void WritePrmRecord(const PrmStream* stream, uint8_t* destination) {
    destination[0] = static_cast<uint8_t>(stream->type);
    destination[1] = static_cast<uint8_t>(stream->length);
    if (stream->length != 0) std::memcpy(destination + 2, stream->data, stream->length);
}

void DestroyPrmStream(PrmStream* stream) {
    SD_TRACE(0, "DestroyPrmStream\n");
    SDDelete(stream);
}
