/*
 * Passes messages both ways between connections and the driver, rewriting Handle as they go.
 * FromClient checks a message, gives its (connection, Handle) pair an id and builds the record;
 * FromDriver looks the id up to find the connection and restore the handle. byOrigin_ and byId_
 * hold the same pairs from two sides and change together under mutex_. The keys of handleCount_
 * are the live connections, so AddConnection must come before a message with a nonzero Handle.
 */
#include "host/callmux_relay.h"

#include <cstring>
#include <vector>

#include "common/log.h"
#include "protocol/callmux.h"
#include "protocol/imm_codes.h"

namespace mirel::host {

using mirel::protocol::kCallmuxHeaderSize;

// 32 + 480 = 512: the largest message fills Data exactly, so checking DataLen against the limit
// bounds the copies in both directions.
static_assert(kCallmuxHeaderSize + kCallmuxRelayMaxData == mirel::protocol::kImmDataSize);

uint32_t CallmuxRelay::AddConnection() {
    std::lock_guard<std::mutex> lock(mutex_);
    uint32_t id = nextConnection_++;
    // Reached when the counter has wrapped round to 0.
    if (id == 0) id = nextConnection_++;
    handleCount_[id] = 0;
    return id;
}

void CallmuxRelay::RemoveConnection(uint32_t connection) {
    std::lock_guard<std::mutex> lock(mutex_);
    handleCount_.erase(connection);
    for (auto it = byOrigin_.begin(); it != byOrigin_.end();) {
        if (it->first.first == connection) {
            // Erased first, because its key is read from the entry that goes next.
            byId_.erase(it->second);
            it = byOrigin_.erase(it);
        } else {
            ++it;
        }
    }
}

uint32_t CallmuxRelay::MappedId(uint32_t connection, uint32_t handle) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = byOrigin_.find({connection, handle});
    return it == byOrigin_.end() ? 0 : it->second;
}

bool CallmuxRelay::FromClient(uint32_t connection, const uint8_t* message, size_t size, IMM& out) {
    CallmuxHeader header;
    if (!mirel::protocol::CallmuxHeaderDecode(message, size, header)) {
        LogMessage("VADOV: CALLMUX: message with a cut header refused; connection closed");
        return false;
    }
    if (header.DataLen > kCallmuxRelayMaxData || size != kCallmuxHeaderSize + header.DataLen) {
        LogMessage("VADOV: CALLMUX: message Cmd=%u with DataLen %u refused; connection closed",
                   header.Cmd, header.DataLen);
        return false;
    }
    if (header.Handle != 0) {
        std::lock_guard<std::mutex> lock(mutex_);
        auto count = handleCount_.find(connection);
        if (count == handleCount_.end()) return false;
        auto it = byOrigin_.find({connection, header.Handle});
        if (it == byOrigin_.end()) {
            if (count->second >= kMaxHandlesPerConnection) {
                LogMessage("VADOV: CALLMUX: a client uses more than %u handles; connection closed",
                           kMaxHandlesPerConnection);
                return false;
            }
            // Ids stay taken until their connection is removed, so once nextId_ has wrapped some
            // may still be in use; those and 0 are passed over.
            uint32_t id = 0;
            while (id == 0 || byId_.count(id) != 0) id = nextId_++;
            it = byOrigin_.emplace(std::pair{connection, header.Handle}, id).first;
            byId_[id] = Origin{connection, header.Handle};
            ++count->second;
        }
        header.Handle = it->second;
    }
    // Clears whatever the caller's record held before, so no old bytes follow a short message.
    out = IMM{};
    out.Type = MSG_TYPE_API_SM;
    mirel::protocol::CallmuxHeaderEncode(header, out.Data);
    if (header.DataLen > 0)
        std::memcpy(out.Data + kCallmuxHeaderSize, message + kCallmuxHeaderSize, header.DataLen);
    return true;
}

void CallmuxRelay::FromDriver(const IMM& imm) {
    if (imm.Type != MSG_TYPE_API_SM) return;
    CallmuxHeader header;
    mirel::protocol::CallmuxHeaderDecode(imm.Data, sizeof imm.Data, header);
    if (header.DataLen > kCallmuxRelayMaxData) {
        LogMessage("VADOV: CALLMUX: driver message Cmd=%u with DataLen %u dropped", header.Cmd,
                   header.DataLen);
        return;
    }
    // Recipients are gathered under the lock and served after its release, so deliver_ may call
    // back into the relay; it may also be handed a connection removed in between.
    std::vector<uint32_t> to;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (header.Kind == CALLMUX_KIND_NOTIFY) {
            for (const auto& [connection, count] : handleCount_) to.push_back(connection);
        } else {
            // The entry stays after a reply, so a later one with the same id still finds its way.
            // A reply with Handle 0 is dropped here, as 0 is never given out.
            auto it = byId_.find(header.Handle);
            if (it == byId_.end()) {
                LogMessage("VADOV: CALLMUX: reply Cmd=%u for no known request dropped", header.Cmd);
                return;
            }
            to.push_back(it->second.connection);
            header.Handle = it->second.handle;
        }
    }
    uint8_t message[kCallmuxHeaderSize + kCallmuxRelayMaxData];
    mirel::protocol::CallmuxHeaderEncode(header, message);
    std::memcpy(message + kCallmuxHeaderSize, imm.Data + kCallmuxHeaderSize, header.DataLen);
    for (uint32_t connection : to)
        deliver_(connection, message, kCallmuxHeaderSize + header.DataLen);
}

}  // namespace mirel::host
