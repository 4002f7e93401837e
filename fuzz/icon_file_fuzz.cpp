// Icon files: the input is the file "C:\WINDOWS\CustomCfg.ico", loaded as
// the monitor loads its window icon (LoadImageA from the file, default
// size), and its bytes to ParseIconFile.
// Properties: an icon loads exactly when ParseIconFile accepts the file; an
// accepted file has 1 to 64 images, each inside the file, sizes 1 to 256;
// the loaded icon names the file and one of its images' sizes.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "fuzz/fuzz_support.h"
#include "platform/desktop/icon.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string file = [] {
        mirel::fuzz::UsePrivateEnvironment();
        setenv("MIREL_DRIVE_C", mirel::fuzz::PrivateDir().c_str(), 1);
        std::filesystem::create_directories(mirel::fuzz::PrivateDir() + "/WINDOWS");
        return mirel::fuzz::PrivateDir() + "/WINDOWS/CustomCfg.ico";
    }();
    mirel::desktop::IconFile parsed;
    const bool accepted = mirel::desktop::ParseIconFile(data, size, &parsed);
    if (accepted) {
        MIREL_FUZZ_CHECK(parsed.count >= 1 && parsed.count <= mirel::desktop::kMaxIconImages);
        MIREL_FUZZ_CHECK(size >= mirel::desktop::kIconHeaderSize +
                                     parsed.count * mirel::desktop::kIconEntrySize);
        for (size_t i = 0; i < parsed.count; ++i) {
            MIREL_FUZZ_CHECK(parsed.images[i].width >= 1 && parsed.images[i].width <= 256);
            MIREL_FUZZ_CHECK(parsed.images[i].height >= 1 && parsed.images[i].height <= 256);
        }
    }

    std::FILE* f = std::fopen(file.c_str(), "wb");
    if (f == nullptr) return 0;
    std::fwrite(data, 1, size, f);
    std::fclose(f);
    const HICON icon = LoadImageA(nullptr, "C:\\WINDOWS\\CustomCfg.ico", IMAGE_ICON, 0, 0,
                                  LR_LOADFROMFILE | LR_DEFAULTSIZE);
    MIREL_FUZZ_CHECK((icon != 0) == accepted);
    if (icon != 0) {
        const std::string source = mirel::desktop::IconSource(icon);
        bool named = false;
        for (size_t i = 0; i < parsed.count; ++i) {
            named = named || source == "C:\\WINDOWS\\CustomCfg.ico " +
                                           std::to_string(parsed.images[i].width) + "x" +
                                           std::to_string(parsed.images[i].height);
        }
        MIREL_FUZZ_CHECK(named);
        MIREL_FUZZ_CHECK(DestroyIcon(icon) != FALSE);
    }
    return 0;
}
