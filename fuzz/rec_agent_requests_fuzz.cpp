// Device requests of programs to the recorder agent driver, through a handle
// as a program holds one (the driver loaded afresh per input). The input is
// a sequence of requests, each:
//   u8  command: 0-7 picks 0xF001-0xF008, 8 a code the driver does not know,
//       9 a raw buffer whose header need not match its size
//   u8  Param1 (client index; 255 means -1)
//   u16 data length L (little-endian, at most 4096)
//   L   data bytes (for 9: the whole buffer, header included)
// Every read reply must hold whole records within the reply's Length, each
// with a terminated name; a reply's Length never exceeds the room given.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "drivers/MrlRecAgent/mrl_rec_agent_device.h"
#include "drivers/MrlRecAgent/rec_agent_test_handle.h"
#include "fuzz/fuzz_support.h"
#include "platform/kernel/device.h"
#include "protocol/ioctl_request.h"
#include "protocol/le.h"
#include "protocol/rec_agent.h"

namespace {

void CheckRecords(const std::vector<uint8_t>& data, uint32_t length) {
    MIREL_FUZZ_CHECK(length <= data.size());
    const uint8_t* p = data.data();
    size_t left = length;
    RecAgentRecordHeader h;
    const uint8_t* bytes = nullptr;
    while (mirel::protocol::RecAgentNextRecord(p, left, h, bytes)) {
        MIREL_FUZZ_CHECK(std::memchr(h.Name, 0, sizeof h.Name) != nullptr);
        MIREL_FUZZ_CHECK(bytes + h.DataLength <= data.data() + length);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* in, size_t size) {
    PDRIVER_OBJECT driver = nullptr;
    if (!NT_SUCCESS(mirel::kernel::LoadDriver(u"\\Driver\\MrlRecAgent", MrlRecAgentDriverEntry,
                                              nullptr, &driver)))
        return 0;
    {
        mirel::recagent::RecAgentTestHandle handle;
        MIREL_FUZZ_CHECK(handle.IsOpen());
        size_t at = 0;
        while (at + 4 <= size) {
            const uint8_t command = in[at];
            const uint32_t param = in[at + 1] == 255 ? 0xFFFFFFFFu : in[at + 1];
            size_t length = mirel::le::Get16(in + at + 2);
            at += 4;
            if (length > 4096) length = 4096;
            if (length > size - at) length = size - at;
            std::vector<uint8_t> data(in + at, in + at + length);
            at += length;
            if (command % 10 == 9) {
                const auto n = static_cast<ULONG>(data.size());
                handle.Raw(data, n, n);
                continue;
            }
            const uint32_t code =
                command % 10 == 8 ? 0xF009u : RECAGENT_ENABLE_CLIENT + command % 10;
            IoctlRequestHeader reply{};
            const size_t room = data.size();
            const NTSTATUS status = handle.Command(code, data, param, &reply);
            if (NT_SUCCESS(status)) MIREL_FUZZ_CHECK(reply.Length <= room);
            if (code == RECAGENT_READ && NT_SUCCESS(status)) CheckRecords(data, reply.Length);
        }
    }
    MIREL_FUZZ_CHECK(mirel::kernel::UnloadDriver(driver) == STATUS_SUCCESS);
    return 0;
}
