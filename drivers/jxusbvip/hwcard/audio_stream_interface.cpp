/*
 * Fills a bus interface record for a driver that asks for it, and works out how far a stream's
 * position has moved. The query path checks type, size, version and record pointer before it
 * writes anything, so a refused request leaves the record as it was. It neither completes the
 * request nor stores a status in it; the result goes back through the return value.
 */
#include "drivers/jxusbvip/hwcard/audio_stream_interface.h"

#include <cstdint>

namespace {

// The trace formats take 32 bits, so a wider pointer is cut to its low half.
unsigned Word(const void* p) {
    return static_cast<unsigned>(reinterpret_cast<uintptr_t>(p) & 0xFFFFFFFFu);
}

// Function pointers do not convert implicitly to const void*, hence this second overload.
unsigned Word(PINTERFACE_REFERENCE f) {
    return static_cast<unsigned>(reinterpret_cast<uintptr_t>(f) & 0xFFFFFFFFu);
}

}  // namespace

NTSTATUS AnswerBusInterfaceQuery(PIRP irp, const BusInterfaceAnswer& answer, cTraceChannel& trace) {
    TRACE_CH(trace, 0, "%s()", answer.who);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    const auto* type = static_cast<const GUID*>(stack->Parameters.Others.Argument1);
    if (type == nullptr || !IsEqualGUID(*type, GUID_GenericBusPdoInterface))
        return irp->IoStatus.Status;
    // Both values share one argument: 0x00010018 means size 24 (low half) and version 1 (high
    // half).
    const ULONG_PTR sizeVersion = PnpParameters::Arg(stack, 1);
    const ULONG size = sizeVersion & 0xFFFF;
    const ULONG version = (sizeVersion >> 16) & 0xFFFF;
    auto* record = static_cast<GenericBusPdoInterface*>(stack->Parameters.Others.Argument3);
    if (size < kGenericBusPdoInterfaceSize || version != kGenericBusPdoInterfaceVersion ||
        record == nullptr)
        return STATUS_INVALID_PARAMETER;
    record->Size = kGenericBusPdoInterfaceSize;
    record->Version = kGenericBusPdoInterfaceVersion;
    record->Context = answer.context;
    record->AddRef = answer.addRef;
    record->Release = answer.release;
    record->pStateMachineInterface = answer.table;
    // Without writeId the record keeps the Id it came with, and the trace below shows that value.
    if (answer.writeId) record->Id = -1;
    TRACE_CH(trace, 0, "%s Caller DO = 0x%X\n", answer.who, Word(answer.caller));
    TRACE_CH(trace, 0, "****************************************");
    TRACE_CH(trace, 0, "Interface->Id = %d", static_cast<int>(record->Id));
    TRACE_CH(trace, 0, "Interface->Size = %x", static_cast<unsigned>(record->Size));
    TRACE_CH(trace, 0, "Interface->Version = %x", static_cast<unsigned>(record->Version));
    TRACE_CH(trace, 0, "Interface->Context = %x", Word(record->Context));
    TRACE_CH(trace, 0, "Interface->AddRef = %x", Word(record->AddRef));
    TRACE_CH(trace, 0, "Interface->Release = %x", Word(record->Release));
    TRACE_CH(trace, 0, "Interface->pStateMachineInterface = %x",
             Word(record->pStateMachineInterface));
    TRACE_CH(trace, 0, "****************************************");
    return STATUS_SUCCESS;
}

ULONG AudioPositionDelta(ULONG current, ULONG last, ULONG wrap, ULONG rate, ULONG hwRate) {
    // When current is behind last, the unsigned difference becomes huge and exceeds wrap: last
    // 900, current 100 and wrap 1000 give 1000 - 900 + 100 = 200.
    const ULONG delta = current - last > wrap ? wrap - last + current : current - last;
    // The product needs 64 bits: 600000 x 8000 already exceeds 32. The division rounds down; 200
    // bytes at rate 8000 and hwRate 16000 become 100.
    if (rate != 0 && hwRate != 0) return static_cast<ULONG>(uint64_t{delta} * rate / hwRate);
    return delta;
}
