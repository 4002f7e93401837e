// Bus messages as the bridge makes them from pipe frames, converted to the
// IMM the agent and the service read; an IMM that converts must come back
// the same through the compact bus form.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "common/ibus.h"
#include "common/ibus_imm.h"
#include "common/ibus_thread_impl.h"
#include "fuzz/fuzz_support.h"
#include "protocol/ibus_header.h"
#include "protocol/imm_codes.h"

namespace {

iBus* TheBus() {
    static iBus* bus = [] {
        iBusImplementation impl{};
        MIREL_FUZZ_CHECK(iBusThreadImplCreate(&impl, 0) == 0);
        return iBusCreate(impl);
    }();
    return bus;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    iBusMessageHeader header{};
    if (!mirel::protocol::IBusHeaderDecode(data, size, header)) return 0;
    const uint8_t* rest = data + mirel::protocol::kIBusHeaderSize;
    const uint32_t rest_length = static_cast<uint32_t>(size - mirel::protocol::kIBusHeaderSize);

    // The header's own view of its data, as a reader that trusts neither.
    IMM direct{};
    uint32_t direct_extra = 0;
    const int direct_ok =
        iBusInterMessageConvertBusToIMM(&header, rest, rest_length, &direct, &direct_extra);

    // As the bridge builds the message: only a frame whose data are all there.
    if (header.Size < mirel::protocol::kIBusHeaderSize ||
        header.Size - mirel::protocol::kIBusHeaderSize > rest_length) {
        return 0;
    }
    iBus* bus = TheBus();
    iBusMessage* m = iBusMessageCreateFromHeader(bus, &header, rest,
                                                 header.Size - mirel::protocol::kIBusHeaderSize);
    if (m == nullptr) return 0;
    IMM imm{};
    uint32_t extra = 0;
    const int ok = iBusInterMessageConvertBusToIMM(m, &imm, &extra);
    iBusMessageRelease(bus, m);
    if (!ok) return 0;
    (void)direct_ok;

    // Back to the compact form and again to an IMM: the same record.
    const bool has_extra = (header.Param3 & IMM_PART_EXTRA) != 0;
    iBusMessage* back = iBusInterMessageConvertIMMToBus(bus, header.Address, header.Id,
                                                        has_extra ? &extra : nullptr, &imm);
    MIREL_FUZZ_CHECK(back != nullptr);
    IMM again{};
    uint32_t again_extra = 0;
    MIREL_FUZZ_CHECK(iBusInterMessageConvertBusToIMM(back, &again, &again_extra) == 1);
    MIREL_FUZZ_CHECK(std::memcmp(&again, &imm, sizeof(IMM)) == 0);
    MIREL_FUZZ_CHECK(!has_extra || again_extra == extra);
    MIREL_FUZZ_CHECK(back->Header.Size <= kImmBusMaxSize);
    iBusMessageRelease(bus, back);
    return 0;
}
