// The one path to the ST7554 registers: every register write and read
// becomes a vendor request on the default pipe, sent one at a time in the
// order made. A mirror keeps the last value known of each register, read by
// callers at any IRQL without waiting; writes that would not change a
// register are skipped; Complete waits for the queue to drain.
#pragma once

#include <cstdint>

#include "drivers/jxusbvip/base/osdep.h"
#include "drivers/jxusbvip/base/trace.h"
#include "drivers/jxusbvip/device/usb_lower_device.h"
#include "platform/kernel/interlocked.h"
#include "platform/kernel/list_entry.h"
#include "platform/kernel/spin_lock.h"
#include "platform/usb/usb.h"

// Register numbers.
constexpr ULONG SGS7554_REVISION = 0;
constexpr ULONG SGS7554_AFE_POWER = 1;
constexpr ULONG SGS7554_SSI_CTRL = 2;
constexpr ULONG SGS7554_FIFO_MASK = 3;
constexpr ULONG SGS7554_AFE_COUNTER = 4;
constexpr ULONG SGS7554_SSI_COUNTER = 6;
constexpr ULONG SGS7554_GPIO_DIR = 8;
constexpr ULONG SGS7554_GPIO_OUT = 10;
constexpr ULONG SGS7554_GPIO_MASK = 12;
constexpr ULONG SGS7554_GPIO_INV = 14;
constexpr ULONG SGS7554_GPIO_STATUS = 21;
constexpr ULONG SGS7554_CODEC_CONTROL = 23;
constexpr ULONG SGS7554_FIFO_CTRL_LOW = 25;
constexpr ULONG SGS7554_FIFO_CTRL_HI = 26;
constexpr ULONG kIoQueueRegisters = 32;

// IOQueue::Out flags.
constexpr ULONG IOQ_NO_READBACK = 0x01;
constexpr ULONG IOQ_FORCE = 0x02;

class IOQueue;

struct IOQueueRequest : SDPoolObject {
    LIST_ENTRY Links;
    _URB_CONTROL_REQUEST Urb;
    uint8_t Data[4];
    IOQueue* Queue;
    ULONG Register;
    bool Read;
};

class IOQueue : public SDPoolObject {
  public:
    struct MirrorEntry {
        volatile USHORT Value;
        volatile USHORT Status;  // bit 0: Bad
    };
    static constexpr USHORT kBad = 0x0001;

    explicit IOQueue(USBLowerDevice* lower);
    ~IOQueue();
    IOQueue(const IOQueue&) = delete;
    IOQueue& operator=(const IOQueue&) = delete;

    BOOLEAN Out(ULONG reg, USHORT value, ULONG flags = 0);
    // Sets the bits of set and clears those of clear in the register's
    // mirror and writes the result, as one step against other callers of
    // this operation (timer DPCs and the state machine's side alike): the
    // writes go out in the order their values were made. Returns the value.
    USHORT OutBits(ULONG reg, USHORT set, USHORT clear, ULONG flags = 0);
    void Write(ULONG reg, USHORT value);
    void In(ULONG reg);
    void ReadAll();
    // Waits for the queue to drain; FALSE at DISPATCH_LEVEL and above.
    BOOLEAN Complete();
    BOOLEAN IsEmpty();
    void Dump();

    // Whether reg is a register of the chip that may be read (write false)
    // or written.
    static bool IsRegister(ULONG reg, bool write);
    // The last value known of a register, and whether its last request
    // failed. Any thread, any IRQL: each entry's words are read whole.
    USHORT Mirror(ULONG reg) const {
        return reg < kIoQueueRegisters ? ReadNoFence(&m_Mirror[reg].Value) : 0;
    }
    bool IsBad(ULONG reg) const {
        return reg < kIoQueueRegisters && (ReadNoFence(&m_Mirror[reg].Status) & kBad) != 0;
    }

    cTraceChannel m_Trace;
    // For tests: called by a submitter whose request waits behind the one
    // in flight, once it has decided so (a completion may run here).
    void (*m_OnQueued)(void* context) = nullptr;
    void* m_OnQueuedContext = nullptr;

  private:
    static NTSTATUS OnCompleteRequest(PDEVICE_OBJECT device, PIRP irp, PVOID context);
    bool Valid(ULONG reg, bool write);
    IOQueueRequest* NewRequest(ULONG reg, bool read, USHORT value);
    // Deletes a request that is done or dropped.
    void Forget(IOQueueRequest* request);
    // Sends request now, or lists it behind the one in flight; a write puts
    // its value into the mirror in the same step (under m_ListLock).
    BOOLEAN Submit(IOQueueRequest* request);
    // Sends a request that holds the slot; false when it was dropped instead.
    bool Send(IOQueueRequest* request);
    // Hands the slot to the first request waiting that can be sent, or gives
    // it up when none waits.
    void StartNext();
    ULONG Waiting();
    bool Idle();

    LIST_ENTRY m_List;
    KSPIN_LOCK m_ListLock;
    KSPIN_LOCK m_BitsLock;
    // Writes of each register queued and not yet completed: a read that
    // completes meanwhile saw an older value and leaves the mirror alone.
    // A write's new value and its count, and a read's look at the count and
    // its value, are each one step under m_ListLock: a read completing while
    // a write is made cannot put its older value over the write's.
    std::atomic<LONG> m_WritesQueued[kIoQueueRegisters] = {};
    USBLowerDevice* m_Lower;
    MirrorEntry m_Mirror[kIoQueueRegisters];
    std::atomic<LONG> m_InFlight{0};
};
