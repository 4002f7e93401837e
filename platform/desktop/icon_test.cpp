/*
 * Tests icon files built in memory, first through ParseIconFile alone and then through LoadImageA
 * from a temporary directory that stands in for drive C. IconFileBytes supplies valid files, which
 * the first test damages one field or length at a time. The second test follows handles through
 * loading, naming and destruction, then checks which shell and help requests are accepted and in
 * what order they are recorded. The drive variable has to be set before any path on C is used.
 */
#include "platform/desktop/icon.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/desktop/shell.h"
#include "platform/winbase/scoped_env_test_support.h"
#include "protocol/le.h"

namespace {

// An icon file with images of the given sizes (0 meaning 256), each image
// 40 bytes after the directory.
std::vector<uint8_t> IconFileBytes(const std::vector<int>& sizes) {
    // Only the directory is allocated at first, so b.size() in the loop is where the first image
    // starts. For two sizes the directory is 38 bytes, the images start at 38 and 78, and the file
    // ends at 118.
    std::vector<uint8_t> b(6 + 16 * sizes.size());
    mirel::le::Put16(b.data() + 2, 1);
    mirel::le::Put16(b.data() + 4, static_cast<uint16_t>(sizes.size()));
    for (size_t i = 0; i < sizes.size(); ++i) {
        uint8_t* e = b.data() + 6 + 16 * i;
        // Width and height share one byte value each; 0 stays 0 here and is read back as 256 by
        // the parser.
        e[0] = e[1] = static_cast<uint8_t>(sizes[i]);
        mirel::le::Put16(e + 6, 32);
        mirel::le::Put32(e + 8, 40);
        mirel::le::Put32(e + 12, static_cast<uint32_t>(b.size() + 40 * i));
    }
    b.resize(b.size() + 40 * sizes.size());
    return b;
}

TEST(IconTest, ParsesIconFilesAndRefusesTheRest) {
    mirel::desktop::IconFile file;
    std::vector<uint8_t> good = IconFileBytes({16, 0});
    ASSERT_TRUE(mirel::desktop::ParseIconFile(good.data(), good.size(), &file));
    ASSERT_EQ(file.count, 2u);
    EXPECT_EQ(file.images[0].width, 16);
    EXPECT_EQ(file.images[1].height, 256);
    EXPECT_EQ(file.images[1].bits, 32);

    struct Bad {
        const char* why;
        std::vector<uint8_t> bytes;
    };
    // The second case has four bytes, two short of the header, so it fails before the count is
    // read.
    std::vector<Bad> bad = {{"empty", {}}, {"header only", {0, 0, 1, 0}}};
    bad.push_back({"a cursor file", good});
    // Byte 2 is the low byte of the type; 2 in place of 1 is enough for refusal though the rest is
    // intact.
    bad.back().bytes[2] = 2;
    bad.push_back({"no image", IconFileBytes({})});
    bad.push_back({"directory cut", good});
    // Keeps the first entry and half of the second: 30 bytes where a count of 2 requires 38.
    bad.back().bytes.resize(6 + 16 + 8);
    bad.push_back({"image outside", good});
    // The last image ends exactly at the end of the file, so losing one byte puts it outside: 78 +
    // 40 is 118, and 117 remain.
    bad.back().bytes.resize(good.size() - 1);
    bad.push_back({"offset wraps", good});
    // Overwrites the first entry's offset. Added to the length of 40 in 32 bits it would wrap to
    // 24, inside the file; the case passes only while the parser adds in 64 bits.
    mirel::le::Put32(bad.back().bytes.data() + 6 + 12, 0xFFFFFFF0u);
    // Eight bytes are enough for the header, so this case is refused for its nonzero first word,
    // not for its length.
    bad.push_back({"a bitmap", {'B', 'M', 0, 0, 0, 0, 0, 0}});
    for (const Bad& b : bad) {
        EXPECT_FALSE(mirel::desktop::ParseIconFile(b.bytes.data(), b.bytes.size(), &file)) << b.why;
    }
}

// An icon file on drive C loads at the size asked (32 by default, else the
// first image); a missing or broken file loads nothing. The shell's
// "explore" of a folder is recorded, of a missing one refused; its "open"
// of an address or of an existing file is recorded, of anything else
// refused.
TEST(IconTest, LoadsIconFilesFromDriveCAndTheShellRecordsExplore) {
    // mkdtemp writes the generated name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/mirel-icon-c-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string drive = tmpl;
    mirel::win32::testing::ScopedEnv env("MIREL_DRIVE_C", drive);
    std::filesystem::create_directories(drive + "/WINDOWS");
    auto write = [&](const char* name, const std::vector<uint8_t>& bytes) {
        // The temporary stream closes at the end of the statement, so the bytes are on disk before
        // any load.
        std::ofstream(drive + "/WINDOWS/" + name, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()),
                   static_cast<std::streamsize>(bytes.size()));
    };
    write("Both.ico", IconFileBytes({16, 32}));
    write("Big.ico", IconFileBytes({48}));
    write("Broken.ico", {0, 0, 1, 0, 1});

    // The 32-pixel image is second in the file, so this result shows a search by size and not just
    // the first entry. The name recorded is the Windows path as passed, not the temporary
    // directory's.
    const HICON both = LoadImageA(nullptr, "C:\\WINDOWS\\Both.ico", IMAGE_ICON, 0, 0,
                                  LR_LOADFROMFILE | LR_DEFAULTSIZE);
    EXPECT_EQ(mirel::desktop::IconSource(both), "C:\\WINDOWS\\Both.ico 32x32");
    const HICON small =
        LoadImageA(nullptr, "C:\\WINDOWS\\Both.ico", IMAGE_ICON, 16, 16, LR_LOADFROMFILE);
    EXPECT_EQ(mirel::desktop::IconSource(small), "C:\\WINDOWS\\Both.ico 16x16");
    // No image is 32 pixels wide, so the load falls back to the first one and reports its real
    // size, 48x48.
    const HICON big = LoadImageA(nullptr, "C:\\WINDOWS\\Big.ico", IMAGE_ICON, 0, 0,
                                 LR_LOADFROMFILE | LR_DEFAULTSIZE);
    EXPECT_EQ(mirel::desktop::IconSource(big), "C:\\WINDOWS\\Big.ico 48x48");
    EXPECT_EQ(LoadImageA(nullptr, "C:\\WINDOWS\\Broken.ico", IMAGE_ICON, 0, 0, LR_LOADFROMFILE),
              0u);
    EXPECT_EQ(LoadImageA(nullptr, "C:\\WINDOWS\\None.ico", IMAGE_ICON, 0, 0, LR_LOADFROMFILE), 0u);
    EXPECT_EQ(LoadImageA(nullptr, "C:\\WINDOWS\\Both.ico", IMAGE_BITMAP, 0, 0, LR_LOADFROMFILE),
              0u);
    EXPECT_TRUE(DestroyIcon(both));
    EXPECT_EQ(mirel::desktop::IconSource(both), "");
    // The first call erased the entry, so a second one on the same handle finds nothing and fails.
    EXPECT_FALSE(DestroyIcon(both));
    EXPECT_EQ(mirel::desktop::IconSource(138), "138");
    EXPECT_EQ(mirel::desktop::IconSource(LoadIconA(nullptr, IDI_HAND)), "hand");

    // Remembers how many requests were recorded earlier, so the final comparison covers just those
    // made below.
    const size_t before = mirel::desktop::ShellRequests().size();
    // By Windows convention a ShellExecute result above 32 means success; the SE_ERR codes lie at
    // or below it.
    EXPECT_GT(ShellExecuteA(0, "explore", "C:\\WINDOWS", nullptr, nullptr, 1), 32);
    EXPECT_EQ(ShellExecuteA(0, "explore", "C:\\Missing", nullptr, nullptr, 1), SE_ERR_FNF);
    // The file exists but is not a folder, which "explore" requires; "open" accepts the same path
    // below.
    EXPECT_EQ(ShellExecuteA(0, "explore", "C:\\WINDOWS\\Big.ico", nullptr, nullptr, 1), SE_ERR_FNF);
    EXPECT_EQ(ShellExecuteA(0, "print", "C:\\WINDOWS", nullptr, nullptr, 1), SE_ERR_NOASSOC);
    EXPECT_GT(ShellExecuteA(0, "open", "http://www.example.com/a b", nullptr, nullptr, 1), 32);
    EXPECT_GT(ShellExecuteA(0, "open", "mailto:someone@example.com", nullptr, nullptr, 1), 32);
    EXPECT_GT(ShellExecuteA(0, "open", "C:\\WINDOWS\\Big.ico", nullptr, nullptr, 1), 32);
    for (const char* refused : {"www.example.com", "C:\\WINDOWS\\None.ico", "mailto:", ""}) {
        EXPECT_EQ(ShellExecuteA(0, "open", refused, nullptr, nullptr, 1), SE_ERR_FNF) << refused;
    }
    // No such file was written to the temporary drive, so help requests are expected to succeed
    // without one.
    EXPECT_TRUE(WinHelpA(0, "C:\\Mirel\\MirelMonitor.HLP", HELP_CONTENTS, 0));
    EXPECT_FALSE(WinHelpA(0, nullptr, HELP_CONTENTS, 0));
    const std::vector<std::string> requests = mirel::desktop::ShellRequests();
    // Five entries for the five accepted calls, in call order; the refused ones must have left
    // nothing.
    EXPECT_EQ(
        std::vector<std::string>(requests.begin() + static_cast<long>(before), requests.end()),
        (std::vector<std::string>{"explore C:\\WINDOWS", "open http://www.example.com/a b",
                                  "open mailto:someone@example.com", "open C:\\WINDOWS\\Big.ico",
                                  "help C:\\Mirel\\MirelMonitor.HLP contents"}));
    std::filesystem::remove_all(drive);
}

}  // namespace
