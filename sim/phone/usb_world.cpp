/*
 * Turns scenario verbs into settings on the simulated telephone and line. The setters only change
 * state; it shows when the adapter next reads the pins, ticks or asks for audio. Verbs that can
 * fail return false with a reason in error.
 */
#include "sim/phone/usb_world.h"

#include <algorithm>

namespace mirel::sim {

// Each accepted state sets both flags, so nothing lingers from the one before. States 3 and 4 give
// the same pins: voltage present, idle bit clear. A refused state, such as 0, changes nothing.
bool UsbWorld::SetLine(uint32_t line_state, std::string& error) {
    switch (line_state) {
        case 1:  // present, idle
            line_.SetPresent(true);
            line_.SetParallelOffHook(false);
            return true;
        case 2:
            line_.SetPresent(false);
            line_.SetParallelOffHook(false);
            return true;
        case 3:  // in use: the pins show it as a telephone in use on the line
        case 4:
            line_.SetPresent(true);
            line_.SetParallelOffHook(true);
            return true;
        default:
            error = "the adapter's line pins cannot show line state " + std::to_string(line_state);
            return false;
    }
}

void UsbWorld::Ring() {
    if (line_.Ringing())
        line_.AddRings(1);
    else
        line_.StartRinging(kRingOnMs, kRingOffMs, 1);
}

void UsbWorld::Talk(uint32_t hz, int32_t level) {
    // Clamped before narrowing, so 40000 becomes 32767 instead of wrapping negative, and -5
    // becomes silence.
    const auto amplitude = static_cast<int16_t>(std::clamp(level, 0, 32767));
    phone_.SetMouthTone(hz, hz == 0 ? int16_t{0} : amplitude);
}

bool UsbWorld::Record(const std::string& what, const std::string& path, uint32_t rate,
                      std::string& error) {
    bool opened = false;
    if (what == "phone") {
        opened = phone_.RecordEar(path, rate);
    } else if (what == "line") {
        opened = phone_.RecordLine(path, rate);
    } else if (what == "echo") {
        opened = phone_.RecordEcho(path, rate);
    } else {
        error =
            "the adapter's world records the telephone's ear, the line and the echo (record "
            "phone|line|echo)";
        return false;
    }
    if (!opened) error = "cannot write " + path;
    return opened;
}

}  // namespace mirel::sim
