// The pipes of the adapter's configured interface, in endpoint order.
#pragma once

#include "drivers/jxusbvip/base/osdep.h"
#include "drivers/jxusbvip/base/trace.h"
#include "drivers/jxusbvip/device/usb_pipe.h"

class KUsbPipeArray : public SDPoolObject {
  public:
    explicit KUsbPipeArray(USBLowerDevice* lower) : m_Trace("KUsbPipeArray"), m_Lower(lower) {}
    virtual ~KUsbPipeArray() { Release(); }
    KUsbPipeArray(const KUsbPipeArray&) = delete;
    KUsbPipeArray& operator=(const KUsbPipeArray&) = delete;

    // One entry per pipe of the interface; true when an array exists after.
    bool Initialize(USBD_INTERFACE_INFORMATION* info);
    void Release();
    void Dump();
    bool IsInputPipe(ULONG index) const;
    // The entry, or nullptr when index is not below the count (or the entry
    // could not be allocated).
    UsbPipe* operator[](ULONG index) const { return index < m_Count ? m_Array[index] : nullptr; }
    ULONG Count() const { return m_Count; }

    cTraceChannel m_Trace;

  private:
    USBLowerDevice* m_Lower;
    ULONG m_Count = 0;
    UsbPipe** m_Array = nullptr;
};

// "Ctrl", "Isochr", "Bulk", "Intr", or the type as eight hexadecimal digits.
const char* PipeTypeName(ULONG type);
// Eight upper-case hexadecimal digits of value and a NUL into buffer (9 bytes).
void HexText(char* buffer, ULONG value);
