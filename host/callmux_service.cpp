#include "host/callmux_service.h"

#include <vector>

#include "common/log.h"
#include "host/pipe_stream.h"
#include "protocol/callmux.h"
#include "protocol/le.h"

namespace mirel::host {

CallmuxService::CallmuxService() : connections_("VADOV\\CALLMUX", &CallmuxService::Serve) {}

void CallmuxService::Serve(NPipe* pipe, HANDLE stop) {
    std::vector<uint8_t> data;
    for (;;) {
        uint8_t header[mirel::protocol::kCallmuxHeaderSize];
        if (PipeReadExact(pipe, header, sizeof header, stop, INFINITE) != PipeWait::kDone) return;
        const uint32_t cmd = le::Get32(header + mirel::protocol::kCallmuxOffCmd);
        const uint32_t kind = le::Get32(header + mirel::protocol::kCallmuxOffKind);
        const uint32_t dataLen = le::Get32(header + mirel::protocol::kCallmuxOffDataLen);
        if (dataLen > kCallmuxMaxData) {
            LogMessage("VADOV: CALLMUX: frame with DataLen %u refused; connection closed", dataLen);
            return;
        }
        data.resize(dataLen);
        if (dataLen > 0 &&
            PipeReadExact(pipe, data.data(), dataLen, stop, INFINITE) != PipeWait::kDone)
            return;
        LogMessage("VADOV: CALLMUX: frame Cmd=%u Kind=%u DataLen=%u dropped (no relay)", cmd, kind,
                   dataLen);
    }
}

}  // namespace mirel::host
