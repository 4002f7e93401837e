// The records that cross between processes, decoded the way their readers
// decode them: the first byte picks the record, the rest is its bytes. Each
// decoder must refuse short input, and a decoded fixed-size record must
// encode back to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "protocol/callmux.h"
#include "protocol/ibus_header.h"
#include "protocol/imm.h"
#include "protocol/imm_names.h"
#include "protocol/ioctl_request.h"
#include "protocol/ivr.h"
#include "protocol/rec_agent.h"

namespace p = mirel::protocol;

namespace {

// A decoder takes at least N bytes (exactly N when exact), refuses the rest.
template <size_t N, typename Record, bool exact = false, typename Decode, typename Encode>
void RoundTrip(const uint8_t* in, size_t len, Decode decode, Encode encode) {
    // Starting from zeros exposes a field the decoder skips: it encodes as zeros, so the
    // comparison below fails unless its input bytes were zero too.
    Record record{};
    const bool ok = decode(in, len, record);
    // The equality works both ways: taking short input fails, and so does refusing input that is
    // long enough. With N + 1 bytes an exact record must be refused, any other accepted.
    MIREL_FUZZ_CHECK(ok == (in != nullptr && (exact ? len == N : len >= N)));
    if (!ok) return;
    // Left unset on purpose of the comparison: the encoder has to write all N bytes itself. Input
    // beyond N is not compared.
    uint8_t out[N];
    encode(record, out);
    MIREL_FUZZ_CHECK(std::memcmp(in, out, N) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    // For a one-byte input this points just past the end with a length of 0, so the decoders meet
    // empty input here but never a null pointer.
    const uint8_t* in = data + 1;
    const size_t len = size - 1;
    // The remainder maps every byte value to a case: 10 gives 4, the recorder agent's header.
    switch (data[0] % 6) {
        case 0: {
            RoundTrip<p::kImmSize, IMM, true>(
                in, len, [](const uint8_t* b, size_t n, IMM& r) { return p::ImmDecode(b, n, r); },
                [](const IMM& r, uint8_t* o) { p::ImmEncode(r, o); });
            IMM imm{};
            // Decoded a second time because RoundTrip keeps its record to itself.
            if (p::ImmDecode(in, len, imm)) {
                // The names a trace or a scenario shows for it.
                (void)p::ImmTypeNameOf(imm.Type);
                (void)p::ImmEventNameOf(imm.Type, imm.Message);
            }
            break;
        }
        case 1: {
            // Not exact: the bytes after the header are its payload, so longer input must still
            // decode.
            RoundTrip<p::kIoctlHeaderSize, IoctlRequestHeader>(
                in, len,
                [](const uint8_t* b, size_t n, IoctlRequestHeader& r) {
                    return p::IoctlHeaderDecode(b, n, r);
                },
                [](const IoctlRequestHeader& r, uint8_t* o) { p::IoctlHeaderEncode(r, o); });
            IoctlRequestHeader h{};
            if (p::IoctlHeaderDecode(in, len, h)) {
                (void)p::IoctlLengthsMatch(h, len, len);
            }
            break;
        }
        case 2: {
            RoundTrip<p::kIBusHeaderSize, iBusMessageHeader>(
                in, len,
                [](const uint8_t* b, size_t n, iBusMessageHeader& r) {
                    return p::IBusHeaderDecode(b, n, r);
                },
                [](const iBusMessageHeader& r, uint8_t* o) { p::IBusHeaderEncode(r, o); });
            break;
        }
        case 3: {
            RoundTrip<p::kCallmuxHeaderSize, CallmuxHeader>(
                in, len,
                [](const uint8_t* b, size_t n, CallmuxHeader& r) {
                    return p::CallmuxHeaderDecode(b, n, r);
                },
                [](const CallmuxHeader& r, uint8_t* o) { p::CallmuxHeaderEncode(r, o); });
            CallmuxHeader h{};
            if (p::CallmuxHeaderDecode(in, len, h)) {
                // The subtraction cannot wrap, since RoundTrip has just checked that this decoder
                // accepts only input of at least the header's size.
                const bool fits = p::CallmuxPayloadFits(h, len - p::kCallmuxHeaderSize);
                // Checked in one direction only: with 10 bytes after the header, a DataLen of 11
                // must not be said to fit, while a refusal of 10 would pass.
                MIREL_FUZZ_CHECK(!fits || h.DataLen <= len - p::kCallmuxHeaderSize);
                (void)p::CallmuxPropertyBlockSize(h.P1);
            }
            break;
        }
        case 4: {
            // The stored form keeps no sender pointer: Data reads back as 0.
            RecAgentRecordHeader h{};
            // RoundTrip does not suit this record, as pointer bytes dropped in decoding cannot be
            // encoded again. Its fields are compared after a second decode instead.
            const bool ok = p::RecAgentHeaderDecode(in, len, h);
            MIREL_FUZZ_CHECK(ok == (len >= p::kRecAgentHeaderSize));
            if (!ok) break;
            MIREL_FUZZ_CHECK(h.Data == nullptr);
            // Must hold whatever the input's name bytes are, or reading Name as a string could run
            // past the array.
            MIREL_FUZZ_CHECK(std::memchr(h.Name, 0, sizeof(h.Name)) != nullptr);
            (void)p::RecAgentNameIs(h, "SMPCAPI");
            uint8_t out[p::kRecAgentHeaderSize];
            p::RecAgentHeaderEncode(h, out);
            RecAgentRecordHeader again{};
            MIREL_FUZZ_CHECK(p::RecAgentHeaderDecode(out, sizeof(out), again));
            // Compares the whole array, so bytes behind the terminator must survive as well.
            MIREL_FUZZ_CHECK(std::memcmp(again.Name, h.Name, sizeof(h.Name)) == 0);
            MIREL_FUZZ_CHECK(again.Kind == h.Kind && again.TimeMs == h.TimeMs &&
                             again.TimeMsHigh == h.TimeMsHigh && again.DataLength == h.DataLength &&
                             again.Irql == h.Irql && again.Reserved[0] == h.Reserved[0] &&
                             again.Reserved[1] == h.Reserved[1]);
            break;
        }
        case 5: {
            // An IVR record lives in an IMM's 32-byte Str1.
            char str1[p::kIvrParamsSize] = {};
            // Short input is padded with the zeros above and long input is cut, so every length
            // gives a record and there is no refusal to check.
            std::memcpy(str1, in, len < sizeof(str1) ? len : sizeof(str1));
            const IvrParams params = p::IvrParamsDecode(str1);
            (void)p::IvrArgFlag(params);
            char again[p::kIvrParamsSize];
            p::IvrParamsEncode(params, again);
            // The last 4 of the 32 bytes are outside this comparison.
            MIREL_FUZZ_CHECK(std::memcmp(again, str1, 28) == 0);
            break;
        }
    }
    return 0;
}
