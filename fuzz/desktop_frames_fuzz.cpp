// Desktop frames as a peer process sends them over its desktop socket (one
// SOCK_SEQPACKET record each), and the window list inside a kWindowList.
// Input: the record's bytes. A record that decodes must encode back to the
// same bytes; a window list that decodes must come back the same through
// AppendWindowRecord.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "platform/desktop/desktop_frame.h"

using namespace mirel::desktop;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Frame frame;
    if (DecodeFrame(data, size, &frame)) {
        std::vector<uint8_t> again;
        MIREL_FUZZ_CHECK(EncodeFrame(frame, &again));
        MIREL_FUZZ_CHECK(again.size() == size && std::equal(again.begin(), again.end(), data));
    }
    // Every input is also tried as the data of a window list, framed or not.
    const std::string list = DecodeFrame(data, size, &frame)
                                 ? frame.data
                                 : std::string(reinterpret_cast<const char*>(data), size);
    std::vector<WindowRecord> records;
    if (DecodeWindowList(list, &records)) {
        std::string again;
        for (const WindowRecord& r : records) AppendWindowRecord(r, &again);
        MIREL_FUZZ_CHECK(again == list);
    }
    return 0;
}
