#include "host/usb_adapter_host.h"

#include <cinttypes>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "drivers/jxusbvip/device/basic_usb_device.h"
#include "drivers/jxusbvip/device/iso_bidi_channel.h"
#include "drivers/jxusbvip/device/usb_driver.h"
#include "platform/clock/clock.h"
#include "platform/clock/running_wait.h"
#include "platform/kernel/dispatcher.h"
#include "platform/kernel/pnp.h"
#include "platform/usb/usb_bus.h"
#include "sim/adapter/adapter_registers.h"
#include "sim/adapter/sim_adapter.h"
#include "sim/phone/usb_world.h"

namespace mirel::host {

namespace {

constexpr const char16_t* kAdapterDeviceName = u"\\Device\\BrennoUsb0";
constexpr const char16_t* kDriverService =
    u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\jxusbvip";
// The codec's rate until the driver sets one.
constexpr uint32_t kDefaultEarRate = 9600;

}  // namespace

// The telephone and the line at the adapter's jacks, behind one lock: the
// bus's frames and the world's commands take turns. The telephone answers
// and hangs up on its own when asked to.
class UsbAdapterHost::World final : public mirel::sim::AdapterWorld {
  public:
    explicit World(const TelephoneOptions& options) : options_(options) {}

    uint16_t InputPins(uint16_t gpioOut) override {
        std::lock_guard<std::mutex> lock(mutex_);
        return world_.Phone().InputPins(gpioOut);
    }
    void Tick(uint16_t gpioOut) override {
        std::lock_guard<std::mutex> lock(mutex_);
        world_.Phone().Tick(gpioOut);
        Telephone();
    }
    void Audio(const int16_t* dac, int16_t* adc, uint32_t n, uint32_t rate) override {
        std::lock_guard<std::mutex> lock(mutex_);
        world_.Phone().Audio(dac, adc, n, rate);
        rate_ = rate;
    }

    void Act(const std::function<void(mirel::sim::UsbWorld&)>& fn) {
        std::lock_guard<std::mutex> lock(mutex_);
        fn(world_);
        // A lift or a hang-up by the world restarts the telephone's counting.
        if (world_.Phone().OffHook() != offHook_) {
            offHook_ = !offHook_;
            offHookMs_ = 0;
            ringsEnded_ = 0;
        }
    }
    // The rate of the codec's last audio (0 before any).
    uint32_t Rate() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return rate_;
    }
    bool Ringing() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return ringing_;
    }

  private:
    // Once a millisecond: counts the bell's bursts, lifts after the set
    // number and hangs up after the set time.
    void Telephone() {
        const bool ringing = world_.Phone().Ringing();
        if (ringing_ && !ringing) ++ringsEnded_;
        ringing_ = ringing;
        if (!offHook_) {
            if (options_.answerAfterRings != 0 && ringsEnded_ >= options_.answerAfterRings) {
                world_.SetHook(0);
                offHook_ = true;
                offHookMs_ = 0;
            }
            return;
        }
        ++offHookMs_;
        if (options_.hangupAfterMs != 0 && offHookMs_ >= options_.hangupAfterMs) {
            world_.SetHook(1);
            offHook_ = false;
            ringsEnded_ = 0;
        }
    }

    const TelephoneOptions options_;
    mutable std::mutex mutex_;
    mirel::sim::UsbWorld world_;
    uint32_t rate_ = 0;
    bool ringing_ = false;
    bool offHook_ = false;
    uint32_t offHookMs_ = 0;
    uint32_t ringsEnded_ = 0;
};

struct UsbAdapterHost::Parts {
    explicit Parts(const TelephoneOptions& options) : world(options) {}

    // The driver loaded and registered for the adapter's hardware id.
    bool LoadDriver() {
        if (!NT_SUCCESS(KDriver::Load(&driver, kUsbDriverName, kDriverService))) return false;
        loaded = true;
        mirel::kernel::PnpRegisterDriver(kUsbDriverHardwareId, driver.DriverObject(),
                                         kUsbDriverClass);
        return true;
    }
    // Unloads the driver; it unloads once the last handle of its devices
    // is closed (EndUnload waits for that, for as long as a handle stays
    // open: on the adapter's own thread, see Job).
    void BeginUnload() {
        if (!loaded) return;
        loaded = false;
        mirel::kernel::PnpUnregisterDriver(driver.DriverObject());
        KeInitializeEvent(&unloaded, NotificationEvent, FALSE);
        unloading = mirel::kernel::UnloadDriver(driver.DriverObject(), &unloaded) == STATUS_PENDING;
    }
    void EndUnload() {
        if (unloading) KeWaitForSingleObject(&unloaded, Executive, KernelMode, FALSE, nullptr);
        unloading = false;
    }
    // Plugs the adapter into its port and finds its started device; the
    // figures (under their mutex) see both once Plug and Play is done.
    bool PlugIn(std::mutex& figures) {
        const int plugged = bus->Plug(&adapter);
        mirel::kernel::PnpWaitIdle();
        PDEVICE_OBJECT started = mirel::kernel::FindDevice(kAdapterDeviceName);
        std::lock_guard<std::mutex> lock(figures);
        port = plugged;
        device = started;
        return device != nullptr;
    }
    // The job that pulls the adapter out, as when pulled out: its device and
    // child go (it ends once Plug and Play is done). PulledOut waits for it
    // at most waitMs; true once it has ended, the adapter's state then that
    // of an unplugged one (the figures, under their mutex, see it so), its
    // driver unloading.
    void StartPullOut(std::mutex& figures) {
        {
            std::lock_guard<std::mutex> lock(figures);
            pulling = true;
        }
        job.Start([bus = bus.get(), port = port] {
            bus->Unplug(port);
            mirel::kernel::PnpWaitIdle();
        });
    }
    bool PulledOut(int64_t waitMs, std::mutex& figures) {
        if (!job.Wait(waitMs)) return false;
        {
            std::lock_guard<std::mutex> lock(figures);
            port = 0;
            pulling = false;
            device = nullptr;
        }
        BeginUnload();
        // Its clients close their handles once a request finds the device
        // gone; the driver unloads then, which a plug waits for (Unloaded).
        job.Start([this] { EndUnload(); });
        return true;
    }
    // Whether the driver pulled out with its adapter has unloaded, waiting
    // at most waitMs of the clock for that.
    bool Unloaded(int64_t waitMs) { return job.Wait(waitMs); }
    // The job of a stop: the hold ended, the adapter pulled out (after the
    // job under way, an unplug's), the driver unloaded.
    void StartTakeDown() {
        job.Start([this] {
            delay.End(kUntilEnded);
            if (port != 0 && !pulling) {
                bus->Unplug(port);
                mirel::kernel::PnpWaitIdle();
            }
            port = 0;
            pulling = false;
            device = nullptr;
            BeginUnload();
            EndUnload();
        });
    }

    // Work on the adapter that waits for its completions as long as they
    // run (an unplug, a stop), on a thread of its own so that whoever asked
    // for it waits a bounded time; one job at a time, each after the last.
    struct Job {
        void Start(std::function<void()> work) {
            std::lock_guard<std::mutex> lock(mutex);
            ++pending;
            thread =
                std::thread([this, last = std::move(thread), work = std::move(work)]() mutable {
                    if (last.joinable()) last.join();
                    work();
                    std::lock_guard<std::mutex> ended(mutex);
                    --pending;
                    changed.notify_all();
                });
        }
        // Whether no job runs now, waiting at most waitMs of the clock for
        // those under way.
        bool Wait(int64_t waitMs) {
            std::unique_lock<std::mutex> lock(mutex);
            if (!mirel::clock::WaitRunning(lock, changed, Ns(waitMs),
                                           [this] { return pending == 0; }))
                return false;
            std::thread ending = std::move(thread);
            lock.unlock();
            if (ending.joinable()) ending.join();
            return true;
        }

        std::mutex mutex;
        std::condition_variable changed;
        int pending = 0;
        std::thread thread;  // the last job's, which joins the one before it
    };

    // A hold of the bus's completions under way, and the thread that ends
    // it (which delivers them).
    struct Delay {
        // Starts a hold of ms; false while one is under way (or its thread
        // still delivers after waitMs).
        bool Start(mirel::usb::UsbBus* bus, uint32_t ms, int64_t waitMs) {
            std::unique_lock<std::mutex> lock(mutex);
            if (thread.joinable()) {
                if (!stop ||
                    !mirel::clock::WaitRunning(lock, changed, Ns(waitMs), [this] { return ended; }))
                    return false;
                thread.join();
            }
            stop = false;
            ended = false;
            bus->HoldCompletions(true);
            thread = std::thread([this, bus, ms] {
                std::unique_lock<std::mutex> wait(mutex);
                const int64_t until = mirel::clock::NowNs() + int64_t{ms} * 1'000'000;
                mirel::clock::WaitUntil(wait, changed, until, [this] { return stop; });
                stop = true;
                wait.unlock();
                bus->HoldCompletions(false);
                wait.lock();
                ended = true;
                changed.notify_all();
            });
            return true;
        }
        // Ends a hold under way and waits for its thread, at most waitMs of
        // the clock; false when it still delivers then.
        bool End(int64_t waitMs) {
            std::unique_lock<std::mutex> lock(mutex);
            stop = true;
            changed.notify_all();
            if (!thread.joinable()) return true;
            if (!mirel::clock::WaitRunning(lock, changed, Ns(waitMs), [this] { return ended; }))
                return false;
            std::thread ending = std::move(thread);
            lock.unlock();
            ending.join();
            return true;
        }

        std::mutex mutex;
        std::condition_variable changed;
        bool stop = false;
        bool ended = true;
        std::thread thread;
    };

    // A wait of waitMs in ns (kUntilEnded: without end). Each wait counts
    // the time this process runs: stopped past it (SIGSTOP), it has not
    // waited that long.
    static int64_t Ns(int64_t waitMs) {
        return waitMs == kUntilEnded ? mirel::clock::kForever : waitMs * 1'000'000;
    }
    static constexpr int64_t kUntilEnded = INT64_MAX;

    World world;
    mirel::sim::SimAdapter adapter;
    UsbDriver driver;
    bool loaded = false;
    bool unloading = false;
    KEVENT unloaded;
    std::unique_ptr<mirel::usb::UsbBus> bus;
    int port = 0;
    // Being pulled out (a job under way): its device may be going.
    bool pulling = false;
    PDEVICE_OBJECT device = nullptr;
    // Last: ended before the bus goes.
    Delay delay;
    Job job;
};

UsbAdapterHost::UsbAdapterHost(const TelephoneOptions& options) : options_(options) {}

UsbAdapterHost::~UsbAdapterHost() {
    std::lock_guard<std::mutex> command(commandMutex_);
    StopWaiting(0);
    // What is still given up stays as it is for as long as the process
    // runs: a thread runs in it.
    for (std::unique_ptr<Parts>& parts : givenUp_) static_cast<void>(parts.release());
}

bool UsbAdapterHost::Start(std::string& error) {
    std::lock_guard<std::mutex> command(commandMutex_);
    if (parts_) return error = "the adapter runs already", false;
    auto made = std::make_unique<Parts>(options_);
    Parts& p = *made;
    if (!p.LoadDriver()) return error = "the adapter's driver does not load", false;
    {
        std::lock_guard<std::mutex> lock(plugMutex_);
        parts_ = std::move(made);
    }
    p.bus = std::make_unique<mirel::usb::UsbBus>(u"\\Device\\USBFDO-0");
    if (busLog_) p.bus->SetLog(busLog_);
    if (mirel::clock::IsVirtual())
        p.bus->AttachToClock();
    else
        p.bus->StartFrameThread();
    p.adapter.SetWorld(&p.world);
    if (!p.PlugIn(plugMutex_)) {
        StopWaiting(kStopWaitMs);
        return error = "the adapter's device did not start", false;
    }
    return true;
}

void UsbAdapterHost::Stop() {
    std::lock_guard<std::mutex> command(commandMutex_);
    StopWaiting(kStopWaitMs);
}

void UsbAdapterHost::StopWaiting(int64_t givenUpWaitMs) {
    std::vector<std::unique_ptr<Parts>> ended;
    std::unique_ptr<Parts> stopping;
    {
        // The figures find no adapter from now on.
        std::lock_guard<std::mutex> lock(plugMutex_);
        stopping = std::move(parts_);
    }
    // Given up at an earlier stop: freed once its take-down has ended.
    for (auto it = givenUp_.begin(); it != givenUp_.end();) {
        if (!(*it)->job.Wait(givenUpWaitMs)) {
            ++it;
            continue;
        }
        ended.push_back(std::move(*it));
        it = givenUp_.erase(it);
    }
    if (stopping) {
        stopping->StartTakeDown();
        if (stopping->job.Wait(kStopWaitMs)) {
            ended.push_back(std::move(stopping));
        } else {
            if (busLog_)
                busLog_("adapter: not taken down within " + std::to_string(kStopWaitMs) +
                        " ms (a completion of its device still runs, or a handle of it is "
                        "open): its bus and driver are kept until that has ended");
            givenUp_.push_back(std::move(stopping));
        }
    }
    // The bus's frames stop, then the rest goes.
    for (std::unique_ptr<Parts>& parts : ended) parts->bus.reset();
}

void UsbAdapterHost::SetBusLog(std::function<void(const std::string&)> log) {
    busLog_ = std::move(log);
}

bool UsbAdapterHost::Unplug(std::string& error) {
    std::lock_guard<std::mutex> command(commandMutex_);
    if (!parts_ || !parts_->bus) return error = "the adapter does not run", false;
    Parts& p = *parts_;
    if (p.port == 0) return error = "the adapter is unplugged already", false;
    // As Plug and Play unloads a driver whose last device went: the adapter
    // plugged in again starts it anew (its device is unit 0 again).
    if (!p.pulling) p.StartPullOut(plugMutex_);
    if (!p.PulledOut(kStopWaitMs, plugMutex_)) return error = StillRunning(), false;
    return true;
}

bool UsbAdapterHost::Plug(std::string& error) {
    std::lock_guard<std::mutex> command(commandMutex_);
    if (!parts_ || !parts_->bus) return error = "the adapter does not run", false;
    Parts& p = *parts_;
    if (p.pulling && !p.PulledOut(kStopWaitMs, plugMutex_)) return error = StillRunning(), false;
    if (p.port != 0) return error = "the adapter is plugged in already", false;
    if (!p.Unloaded(kStopWaitMs)) {
        return error = "the adapter is out, but its driver has not unloaded after " +
                       std::to_string(kStopWaitMs) +
                       " ms: a handle of its old device is still open; plug it in once that "
                       "has been closed",
               false;
    }
    if (!p.LoadDriver()) return error = "the adapter's driver does not load", false;
    if (!p.PlugIn(plugMutex_)) return error = "the adapter's device did not start", false;
    return true;
}

std::string UsbAdapterHost::StillRunning() {
    return "the adapter is out, but a completion of its device still runs after " +
           std::to_string(kStopWaitMs) + " ms: its device goes once that has ended";
}

bool UsbAdapterHost::Plugged() const {
    std::lock_guard<std::mutex> lock(plugMutex_);
    return parts_ && parts_->port != 0 && !parts_->pulling;
}

void UsbAdapterHost::DropPackets(bool in, uint32_t count) {
    std::lock_guard<std::mutex> lock(plugMutex_);
    if (!parts_ || !parts_->bus || parts_->port == 0 || parts_->pulling) return;
    parts_->bus->DropPackets(parts_->port,
                             in ? mirel::sim::ep::kCodecIn : mirel::sim::ep::kCodecOut, count);
}

bool UsbAdapterHost::DelayCompletions(uint32_t ms, std::string& error) {
    std::lock_guard<std::mutex> command(commandMutex_);
    if (!parts_ || !parts_->bus) return error = "the adapter does not run", false;
    if (!parts_->delay.Start(parts_->bus.get(), ms, kStopWaitMs))
        return error = "a delay is under way", false;
    return true;
}

bool UsbAdapterHost::EndDelay() {
    std::lock_guard<std::mutex> command(commandMutex_);
    return !parts_ || parts_->delay.End(kStopWaitMs);
}

void UsbAdapterHost::Act(const std::function<void(mirel::sim::UsbWorld&)>& fn) {
    if (parts_) parts_->world.Act(fn);
}

bool UsbAdapterHost::RecordEar(const std::string& path, int* error) {
    if (error != nullptr) *error = 0;
    if (!parts_) return false;
    const uint32_t codec = parts_->world.Rate();
    const uint32_t rate = codec != 0 ? codec : kDefaultEarRate;
    bool ok = true;
    parts_->world.Act([&](mirel::sim::UsbWorld& world) {
        world.Phone().StopEarRecording();
        if (!path.empty()) ok = world.Phone().RecordEar(path, rate);
        if (!ok && error != nullptr) *error = world.Phone().EarError();
    });
    return ok;
}

bool UsbAdapterHost::Ringing() const {
    return parts_ && parts_->world.Ringing();
}

uint64_t UsbAdapterHost::Ticks() const {
    std::lock_guard<std::mutex> lock(plugMutex_);
    const BasicUsbDevice* device = Device();
    return device != nullptr ? device->m_Ticks.Ticks() : 0;
}

std::string UsbAdapterHost::Health() const {
    std::lock_guard<std::mutex> lock(plugMutex_);
    if (!parts_) return "no adapter";
    const BasicUsbDevice* device = Device();
    char line[700];
    int n = device == nullptr
                ? std::snprintf(line, sizeof line, "no adapter")
                : std::snprintf(line, sizeof line,
                                "ticks=%" PRIu64 " bodies=%" PRIu64
                                " overlaps=%lu now=%lld tick_gap=%lld@%lld",
                                device->m_Ticks.Ticks(), device->m_Ticks.Entries(),
                                static_cast<unsigned long>(device->m_Ticks.Overlaps()),
                                static_cast<long long>(GetTimeInMs()),
                                static_cast<long long>(device->m_Ticks.LongestGapMs()),
                                static_cast<long long>(device->m_Ticks.LongestGapEndMs()));
    if (const KIsoBidiChannel* c = device != nullptr ? device->IsoModem : nullptr;
        c != nullptr && n > 0) {
        const KIsoBidiChannel::InputCounts in = c->GetInputCounts();
        n += std::snprintf(
            line + n, sizeof line - n,
            " enabled=%d stopped=%d calibrating=%d in_pending=%ld in_done=%" PRIu64
            " resubmitted=%" PRIu64 " not_sent=%" PRIu64 " failed=%" PRIu64 " disabled=%" PRIu64
            " not_responding=%" PRIu64 " tick_queued=%" PRIu64 " tick_still_queued=%" PRIu64
            " blocks=%" PRIu64 " short=%" PRIu64 " in_gap=%lld@%lld",
            c->IsEnabled() ? 1 : 0, c->IsStopped() ? 1 : 0,
            (c->Flags() & ISO_FLAG_CALIBRATION) != 0 ? 1 : 0, static_cast<long>(c->InPending()),
            in.completions, in.resubmitted, in.notSent, in.failed, in.disabled, in.notResponding,
            in.ticksQueued, in.ticksStillQueued, in.blocks, in.shortInterrupts,
            static_cast<long long>(in.longestGapMs), static_cast<long long>(in.longestGapEndMs));
    }
    if (parts_->bus && n > 0 && static_cast<size_t>(n) < sizeof line) {
        const mirel::usb::UsbBus::Counters b = parts_->bus->GetCounters();
        std::snprintf(line + n, sizeof line - n,
                      " frames=%" PRIu64 " frame_wakes=%" PRIu64 " urbs=%" PRIu64
                      " held_frames=%" PRIu64 " held_now=%" PRIu64 " late=%" PRIu64
                      " dropped=%" PRIu64,
                      b.frames, b.frameWakes, b.urbsCompleted, b.heldFrames, b.heldNow,
                      b.latePackets, b.droppedPackets);
    }
    return line;
}

const BasicUsbDevice* UsbAdapterHost::Device() const {
    // A device being pulled out may be gone already.
    if (!parts_ || parts_->device == nullptr || parts_->pulling) return nullptr;
    return dynamic_cast<BasicUsbDevice*>(KPnpDevice::Of(parts_->device));
}

}  // namespace mirel::host
