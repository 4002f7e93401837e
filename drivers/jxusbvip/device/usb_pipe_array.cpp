/*
 * Turns the interface record of a configured adapter into one pipe object per endpoint and prints
 * them to the trace. Building first drops the previous set, so the same object can serve one
 * configuration after another. Each pipe holds its own copy of the pipe information, and a pointer
 * back to the record. The text helpers name the pipe types for the trace.
 */
#include "drivers/jxusbvip/device/usb_pipe_array.h"

#include <cstring>

namespace {
constexpr char kHexDigits[] = "0123456789ABCDEF";
}  // namespace

// Filled from the right, one digit per four bits, so leading zeros come by themselves: 0x1A3
// becomes 000001A3.
void HexText(char* buffer, ULONG value) {
    for (int i = 7; i >= 0; --i) {
        buffer[i] = kHexDigits[value & 0xF];
        value >>= 4;
    }
    buffer[8] = 0;
}

const char* PipeTypeName(ULONG type) {
    switch (type) {
        case UsbdPipeTypeControl:
            return "Ctrl";
        case UsbdPipeTypeIsochronous:
            return "Isochr";
        case UsbdPipeTypeBulk:
            return "Bulk";
        case UsbdPipeTypeInterrupt:
            return "Intr";
        default: {
            // The text is shared by all calls, so a result for an unknown type holds until the
            // next unknown one.
            static char text[9];
            HexText(text, type);
            return text;
        }
    }
}

// Call it after the configuration is selected, because the pipe handles are copied here and the
// URBs use those copies. The record must outlive the pipes' use of m_Interface. A null record or
// one without pipes leaves the array empty and returns false.
bool KUsbPipeArray::Initialize(USBD_INTERFACE_INFORMATION* info) {
    Release();
    if (info == nullptr) return false;
    const ULONG count = info->NumberOfPipes;
    // Keeps the array's byte size within 0xFFFF: with 8-byte pointers, up to 8191 pipes.
    if (count != 0 && count <= 0xFFFF / sizeof(UsbPipe*)) {
        m_Array = static_cast<UsbPipe**>(SDAllocMemory(count * sizeof(UsbPipe*)));
        if (m_Array != nullptr) {
            m_Count = count;
            for (ULONG i = 0; i < count; ++i) {
                TRACE_CH(m_Trace, 1, "Pipe %ld of %ld", static_cast<long>(i),
                         static_cast<long>(count));
                UsbPipe* p = new UsbPipe(-1, m_Lower);
                if (p != nullptr) {
                    p->m_Info = info->Pipes[i];
                    p->m_Interface = info;
                    p->m_Index = static_cast<LONG>(i);
                }
                m_Array[i] = p;
            }
        }
    }
    if (m_Array == nullptr) {
        m_Count = 0;
        return false;
    }
    TRACE_CH(m_Trace, 0, "Initialized for %ld pipes", static_cast<long>(m_Count));
    Dump();
    return true;
}

void KUsbPipeArray::Release() {
    if (m_Array != nullptr) {
        // The pipes go before the array that holds their pointers; resetting both members makes a
        // second call do nothing.
        for (ULONG i = 0; i < m_Count; ++i) delete m_Array[i];
        SDFreeMemory(m_Array);
    }
    m_Array = nullptr;
    m_Count = 0;
}

bool KUsbPipeArray::IsInputPipe(ULONG index) const {
    const UsbPipe* p = (*this)[index];
    // Bit 7 of an endpoint address is its direction: 0x81 is input, 0x02 is output.
    return p != nullptr && (p->m_Info.EndpointAddress & 0x80) != 0;
}

void KUsbPipeArray::Dump() {
    // One level check up front, since the lines below call Print directly.
    if (!m_Trace.On(0)) return;
    for (ULONG i = 0; i < m_Count; ++i) {
        const UsbPipe* p = m_Array[i];
        if (p == nullptr) continue;
        m_Trace.Print("?-----------Pipe %ld (%lX) information-----", static_cast<long>(i),
                      static_cast<unsigned long>(reinterpret_cast<uintptr_t>(p)));
        m_Trace.Print("?Type = %s", PipeTypeName(p->m_Info.PipeType));
        m_Trace.Print("?MaximumPacketSize = %ld", static_cast<long>(p->m_Info.MaximumPacketSize));
        m_Trace.Print("?EndpointAddress = 0x%lX (%s)",
                      static_cast<unsigned long>(p->m_Info.EndpointAddress),
                      (p->m_Info.EndpointAddress & 0x80) ? "Input" : "Output");
        m_Trace.Print("?PollInterval = %ld", static_cast<long>(p->m_Info.Interval));
        m_Trace.Print("?MaximumTransferSize = %ld",
                      static_cast<long>(p->m_Info.MaximumTransferSize));
        m_Trace.Print("?-----------End of Pipe information--------");
    }
}
