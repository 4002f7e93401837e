/*
 * Packs IVR parameters into the 32 bytes of an IMM's Str1 and reads them back.
 */
#include "protocol/ivr.h"

#include <cstring>

#include "protocol/le.h"

namespace mirel::protocol {

void IvrParamsEncode(const IvrParams& params, char str1[kIvrParamsSize]) {
    uint8_t* out = reinterpret_cast<uint8_t*>(str1);
    // The fields fill only bytes 0 to 27, so this clearing is what makes bytes 28 to 31 zero
    // whatever the caller's buffer held.
    std::memset(out, 0, kIvrParamsSize);
    le::Put32(out + kIvrOffCallId, params.CallId);
    le::Put32(out + kIvrOffContext, params.Context);
    std::memcpy(out + kIvrOffArg, params.Arg, kIvrArgSize);
}

IvrParams IvrParamsDecode(const char str1[kIvrParamsSize]) {
    const uint8_t* in = reinterpret_cast<const uint8_t*>(str1);
    IvrParams params{};
    params.CallId = le::Get32(in + kIvrOffCallId);
    params.Context = le::Get32(in + kIvrOffContext);
    std::memcpy(params.Arg, in + kIvrOffArg, kIvrArgSize);
    return params;
}

uint32_t IvrArgFlag(const IvrParams& params) {
    return le::Get32(params.Arg);
}

}  // namespace mirel::protocol
