// Background bitmap files of the skinned dialog: the input is the file
// "C:\CustBack.bmp", taken by CSkinnedDialog::SetBitmapFromFile as the
// customer dialog takes it (then style 4, which sizes the dialog to it).
// Properties: a bitmap is taken exactly when the file has the 26 bytes of a
// bitmap's headers and ReadBitmapSize accepts them; an accepted size is the
// header's width and the height's magnitude, both 1 to 65535.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz/fuzz_support.h"
#include "monitor/skinned_dialog.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string file = [] {
        mirel::fuzz::UsePrivateEnvironment();
        setenv("MIREL_DRIVE_C", mirel::fuzz::PrivateDir().c_str(), 1);
        return mirel::fuzz::PrivateDir() + "/CustBack.bmp";
    }();
    int width = -1;
    int height = -1;
    const bool accepted = ReadBitmapSize(data, size, &width, &height);
    if (accepted) {
        MIREL_FUZZ_CHECK(size >= 26 && data[0] == 'B' && data[1] == 'M');
        const int32_t w = static_cast<int32_t>(data[18] | data[19] << 8 | data[20] << 16 |
                                               static_cast<uint32_t>(data[21]) << 24);
        const int32_t h = static_cast<int32_t>(data[22] | data[23] << 8 | data[24] << 16 |
                                               static_cast<uint32_t>(data[25]) << 24);
        MIREL_FUZZ_CHECK(width == w && (height == h || height == -static_cast<int64_t>(h)));
        MIREL_FUZZ_CHECK(width >= 1 && width <= 65535 && height >= 1 && height <= 65535);
    } else {
        MIREL_FUZZ_CHECK(width == -1 && height == -1);
    }

    std::FILE* f = std::fopen(file.c_str(), "wb");
    if (f == nullptr) return 0;
    std::fwrite(data, 1, size, f);
    std::fclose(f);
    CSkinnedDialog dialog(DialogTemplate{"skin", {}});
    const BOOL taken = dialog.SetBitmapFromFile("C:\\CustBack.bmp");
    MIREL_FUZZ_CHECK((taken != FALSE) == (size >= 26 && ReadBitmapSize(data, 26, &width, &height)));
    MIREL_FUZZ_CHECK(dialog.HasBitmap() == (taken != FALSE));
    dialog.SetBackgroundStyle(4);
    return 0;
}
