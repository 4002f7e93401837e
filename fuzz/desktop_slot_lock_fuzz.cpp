// A desktop slot's lock file as another process left it: the input is the
// file's bytes. They are parsed as a reader of the desktop parses them, then
// placed as the lock file of a free slot, at which a process asks whether a
// window of that slot may still be there and then takes the slot, going on
// with the window numbers the file records.
//
// Checked: a record that parses formats back to a text that parses to the
// same record, with a pid and window numbers in range; the process taking
// the slot numbers its first window on from the record's next number
// (from 1 when the file records none).
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "fuzz/fuzz_support.h"
#include "platform/desktop/desktop_link.h"

using namespace mirel::desktop;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The desktop directory, made by a first link taking slot 1 and giving
    // it back.
    static const std::string dir = [] {
        mirel::fuzz::UsePrivateEnvironment();
        DesktopLink first;
        DWORD error = 0;
        MIREL_FUZZ_CHECK(
            first.Start([](Frame&&) {}, [] { return std::string(); }, nullptr, &error));
        std::string d = first.Directory();
        first.Stop();
        return d;
    }();
    const char* text = reinterpret_cast<const char*>(data);
    SlotLock lock;
    const bool parsed = ParseSlotLock(text, size, &lock);
    if (parsed) {
        MIREL_FUZZ_CHECK(lock.pid > 0);
        MIREL_FUZZ_CHECK((lock.first == 0) == (lock.next == 0));
        MIREL_FUZZ_CHECK(lock.first <= kMaxWindowNumber && lock.next <= kMaxWindowNumber);
        const std::string again = FormatSlotLock(lock);
        SlotLock back;
        MIREL_FUZZ_CHECK(ParseSlotLock(again.data(), again.size(), &back));
        MIREL_FUZZ_CHECK(back.pid == lock.pid && back.start == lock.start &&
                         back.first == lock.first && back.next == lock.next);
    }

    const std::string path = dir + "/s1.lock";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    MIREL_FUZZ_CHECK(fd >= 0);
    MIREL_FUZZ_CHECK(size == 0 || ::write(fd, data, size) == static_cast<ssize_t>(size));
    ::close(fd);
    for (uint32_t n : {1u, lock.first, lock.next, kMaxWindowNumber})
        DesktopLink::MayHaveWindow(dir, 1u << 16 | n);
    MIREL_FUZZ_CHECK(!DesktopLink::Held(dir, 1));

    DesktopLink taker;
    DWORD error = 0;
    MIREL_FUZZ_CHECK(taker.Start([](Frame&&) {}, [] { return std::string(); }, nullptr, &error));
    MIREL_FUZZ_CHECK(taker.Slot() == 1);
    MIREL_FUZZ_CHECK(taker.FirstWindow() == (parsed && lock.next != 0 ? lock.next : 1));
    MIREL_FUZZ_CHECK(DesktopLink::Held(dir, 1));
    taker.Stop();
    return 0;
}
