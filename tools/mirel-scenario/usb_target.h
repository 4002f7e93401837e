// The whole adapter driver on the simulated adapter, in the runner's process
// on the virtual clock: the driver loaded, a USB bus with the adapter, the
// telephone and the line at its jacks. `start` plugs the adapter in; a tick
// is one of the driver's state-machine ticks (each 10 ms while it makes
// none); the world's verbs act on the telephone and the line; the programs'
// requests go to the adapter's request entry with the service's header.
// What the adapter shows of the state machine's pin calls is its GPIO_OUT
// writes (hw events "GPIO_OUT" with the new and the old value, in the order
// the driver queues them for the bus).
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "drivers/jxusbvip/device/usb_driver.h"
#include "platform/usb/usb_bus.h"
#include "sim/adapter/sim_adapter.h"
#include "sim/card/sim_streams.h"
#include "sim/phone/usb_world.h"
#include "tools/mirel-scenario/capture_delay.h"
#include "tools/mirel-scenario/client_requests.h"
#include "tools/mirel-scenario/ear_delay.h"
#include "tools/mirel-scenario/registry_config.h"
#include "tools/mirel-scenario/scenario_recordings.h"
#include "tools/mirel-scenario/scenario_target.h"

class BasicUsbDevice;
class VoIPSMWrapper;
class VoIPRingDetector;

namespace mirel::scenario {

class UsbTarget : public ScenarioTarget {
  public:
    UsbTarget();
    ~UsbTarget() override;

    const char* Name() const override { return "usb"; }
    bool Configure(const std::string& name, const std::string& value, std::string& error) override;
    bool ConfigureCard(const std::string& name, uint32_t value, std::string& error) override;
    bool Start(std::string& error) override;
    bool Started() const override { return started_; }
    void Tick(int16_t* ear) override;
    uint32_t EarRate() const override { return 9600; }
    uint32_t EarSamplesPerTick() const override { return 96; }

    void SetHook(uint32_t hookState) override { world_.SetHook(hookState); }
    void SetLine(uint32_t lineState) override;
    bool SetLineChecked(uint32_t lineState, std::string& error) override;
    void SetJacksSwapped(bool swapped) override { world_.SetJacksSwapped(swapped); }
    void Ring() override;
    void NextRing(int64_t ticks) override { nextRing_ = ticks; }
    void Dial(const std::string& digits, uint32_t onMs, uint32_t offMs) override {
        world_.Dial(digits, onMs, offMs);
    }
    bool Talk(uint32_t hz, int32_t level) override {
        world_.Talk(hz, level);
        return true;
    }
    void FromAgent(IMM& msg) override;
    void SetAgentRunning(bool running) override;
    bool Client(const ClientRequest& request, std::string& error) override;
    bool ClientSignalled(uint32_t client) override { return requests_.Signalled(client); }

    bool SetSoftphoneTone(uint32_t freq) override;
    bool Stream(const StreamCommand& command, std::string& error) override;
    bool RecordAudio(const std::string& what, const std::string& path, std::string& error) override;
    bool RecordsPhone() const override { return true; }
    bool LineAudio(const LineAudioCommand& command, std::string& error) override;

    HwCheck HwCheckFor(const std::vector<std::string>& pattern) const override;
    bool SeesPlaybackBlocks() const override { return false; }
    bool Adapter(const std::vector<std::string>& words, std::string& error) override;
    bool AdapterValue(const std::string& what, int64_t& value, std::string& error) override;

  private:
    void Emit(Event e);
    void OnQueueTrace(const std::string& text);  // lock_ held
    void Flush();
    // One millisecond of the world; false once the adapter is gone.
    void StepMs();
    void Unplug();
    // The ring voltage on, for one ring until the detector confirms it.
    void StartRing();
    // The device's ring detector; nullptr before the device has one (its
    // defaults hold then).
    const VoIPRingDetector* RingDetector() const;
    // How long after the ring voltage comes on the detector confirms the ring.
    int64_t RingConfirmMs() const;
    // When the m-th next driver tick comes (m >= 1).
    int64_t TickAtMs(int64_t m) const;
    // The next ring line comes after ticks more ticks: the ring voltage's
    // time to come on, once it falls within the coming tick.
    void ScheduleRing(int64_t ticks);
    // Runs n driver ticks that the runner does not hand out.
    void RunUnseenTicks(int64_t n);
    void Note(const std::string& text);
    BasicUsbDevice* Device() const;
    // The device's wrapper while it holds a state machine, else nullptr.
    VoIPSMWrapper* Wrapper() const;
    static void ToPrograms(PVOID context, IMM* msg, ULONG size);
    // The device's cards make their state machines here: the real one, with
    // the card's callback to the programs passing the runner first (from the
    // card's opening on).
    static StateMachineOps* CreateStateMachine(const HWCardInterface* hw);
    void OnEar(const int16_t* samples, uint32_t n);
    void OnCodec(const int16_t* dac, const int16_t* adc, uint32_t n);
    // Sets the hybrids' echo paths as the scenario asked, their delays
    // counted from the card's position: the adapter's round trip taken out.
    void ApplyEcho();
    // The ear the checks use (the block at the card's position while the
    // card holds a state machine, else what the telephone heard last).
    void EarForChecks(int16_t* ear);

    RegistryConfig registry_;  // first: the scenario's settings outlive the driver
    mirel::sim::SimAdapter adapter_;
    mirel::sim::UsbWorld world_;
    std::unique_ptr<mirel::usb::UsbBus> bus_;
    UsbDriver driver_{&UsbTarget::CreateStateMachine};
    // Where the card's messages to the programs went before the runner took them.
    CallbackToAgentFn forward_ = nullptr;
    PVOID forwardContext_ = nullptr;
    bool loaded_ = false;
    BasicUsbDevice* device_ = nullptr;  // while plugged in
    int port_ = 0;
    bool started_ = false;
    bool plugged_ = false;
    int64_t tick_ = 0;
    uint64_t driverTicks_ = 0;  // the device's ticks counted so far
    uint64_t pending_ = 0;      // device ticks not yet handed out as runner ticks
    int64_t msSinceDriverTick_ = 0;
    int64_t tickMs_[3] = {};  // when the last three driver ticks came (by tick % 3)
    int64_t msSinceTick_ = 0;
    int64_t nowMs_ = 0;
    // The ring: the voltage on until the detector confirms; confirmed ahead
    // of its line (ringHeard_, at ringHeardTick_); the line may ring anew from
    // quietFromMs_ on (the detector takes edges that come sooner for the
    // ring before).
    bool ringing_ = false;
    int64_t ringMs_ = 0;
    int64_t nextRing_ = -1;
    int64_t ringAtMs_ = -1;  // the ring voltage comes on then (-1: not set)
    bool ringHeard_ = false;
    int64_t ringHeardTick_ = 0;
    int64_t quietFromMs_ = 0;
    // Events from the driver's threads wait here until the runner's thread
    // takes them; the ring's confirmation is seen here too.
    std::mutex lock_;
    std::vector<Event> waiting_;
    bool ringConfirmed_ = false;
    bool ringCall_ = false;  // a ring call's GPIO_OUT write comes next
    uint32_t gpioOut_ = 0;   // the last GPIO_OUT written
    // What the telephone heard (the last kEarKept samples), and how late it
    // hears the card's position.
    std::deque<int16_t> ear_;
    uint64_t heard_ = 0;
    EarDelayFinder earDelay_;
    // How late the card's capture position passes what the codec made, and
    // how many samples it made; the round trip from the card's playback
    // position to its capture position (-1 until both are found).
    CaptureDelayFinder captureDelay_;
    uint64_t made_ = 0;
    int64_t roundTrip_ = -1;
    // The echo paths asked for: the line's [0] and the telephone port's [1].
    struct EchoWanted {
        bool on = false;
        LineAudioCommand command{};
    } echo_[2];
    uint32_t softphoneFreq_ = 0;
    uint64_t softphonePhase_ = 0;
    mirel::sim::SimAudioStreams streams_;
    ClientRequests requests_;
    // The streams' captures and the call recording (softphone, ivr, vclog).
    ScenarioRecordings recordings_;
};

}  // namespace mirel::scenario
