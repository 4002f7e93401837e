// The world behind the simulated adapter as a scenario moves it: the
// telephone and the line at the adapter's jacks, driven by the scenario
// runner's world verbs (hook, line, jacks, ring, key, talk, record) for the
// target that runs the whole driver on the simulated adapter. Values are the
// runner's: hook states HS_OffHook 0 / HS_OnHook 1, line states LS_Error 0,
// LS_PstnLinePresent 1, LS_PstnLineNotPresent 2, LS_PstnLineActive 3,
// LS_PstnParallelPhoneActive 4.
#pragma once

#include <cstdint>
#include <string>

#include "sim/adapter/sim_adapter.h"
#include "sim/line/sim_line.h"
#include "sim/phone/sim_phone.h"

namespace mirel::sim {

class UsbWorld {
  public:
    // One ring: the line's ring voltage for this long, then the pause.
    static constexpr uint32_t kRingOnMs = 2000;
    static constexpr uint32_t kRingOffMs = 4000;

    UsbWorld() : phone_(&line_) {}
    // Puts the telephone and the line at adapter's jacks.
    void PlugInto(SimAdapter& adapter) { adapter.SetWorld(&phone_); }

    // hook on|off.
    void SetHook(uint32_t hook_state) { phone_.SetOffHook(hook_state == 0); }
    // line present|absent|active|parallel; false with a reason for a state the
    // line's pins cannot show (error).
    bool SetLine(uint32_t line_state, std::string& error);
    // jacks swapped|normal.
    void SetJacksSwapped(bool swapped) { phone_.SetJacksSwapped(swapped); }
    // ring: one cadenced ring (ring voltage, then the pause); a ring while
    // others are under way comes after them.
    void Ring();
    // key: DTMF into the telephone's mouthpiece.
    void Dial(const std::string& digits, uint32_t on_ms, uint32_t off_ms) {
        phone_.PressKeys(digits, on_ms, off_ms);
    }
    // talk: a steady tone into the mouthpiece (0 Hz: quiet).
    void Talk(uint32_t hz, int32_t level);
    // The record button, held down or let go.
    void SetRecordButton(bool down) { phone_.SetRecordButton(down); }
    // record phone|line|echo <file.wav>: what the telephone's ear hears, what
    // the codec sends onto the line, the echo a hybrid returns, at rate.
    bool Record(const std::string& what, const std::string& path, uint32_t rate,
                std::string& error);

    SimPhone& Phone() { return phone_; }
    SimLine& Line() { return line_; }

  private:
    SimLine line_;
    SimPhone phone_;
};

}  // namespace mirel::sim
