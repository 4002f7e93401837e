// Cabinets made by gcab are extracted by CabExtractFile and, as a second
// opinion, by cabextract: both must give the same bytes.
#include "common/cab_extract.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "common/file_test_util.h"
#include "common/log_capture.h"

namespace {

// Returns the raw status of std::system, which is 0 when the command succeeded. Its output is
// dropped, so only the status tells of a failure.
int Shell(const std::string& command) {
    return std::system((command + " >/dev/null 2>&1").c_str());
}

// Gives each test a new folder with the sources in "in", room for CabExtractFile's output in
// "ours" and for cabextract's in "peer", and removes it afterwards.
class CabExtractTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/mirel-cab-XXXXXX";
        // mkdtemp writes the final name over the X's, so tmpl has to be a writable array.
        dir_ = mkdtemp(tmpl);
        ASSERT_EQ(Shell("mkdir -p " + dir_ + "/in/ab " + dir_ + "/ours " + dir_ + "/peer"), 0);
        // Contents that span several 32 KiB blocks, compressible and not, and
        // an empty file.
        std::mt19937 rng(7);
        // The fixed seed gives the same bytes on each run. 100000 bytes need four blocks, as three
        // hold only 98304.
        std::string noise(100000, '\0');
        for (char& c : noise) c = static_cast<char>(rng());
        std::string text;
        // The numbers take 138894 digits and the line ends 60000 bytes, 198894 in all, which makes
        // seven blocks.
        for (int i = 1; i <= 30000; ++i) text += std::to_string(i) + "\r\n";
        WriteAll(dir_ + "/in/noise.bin", noise);
        // The literal is split after \xDF because a hex escape takes every hex digit that follows,
        // and the "e" of "en" is one.
        WriteAll(dir_ + "/in/German1252.txt",
                 "English1252=German1252\r\nClose=Schlie\xDF"
                 "en\r\n");
        WriteAll(dir_ + "/in/counting.txt", text);
        WriteAll(dir_ + "/in/empty.txt", "");
        WriteAll(dir_ + "/in/ab/evil.txt", "outside\r\n");
    }
    void TearDown() override { Shell("rm -rf " + dir_); }

    // gcab's cabinet of the given files (relative to in/).
    std::string MakeCabinet(const std::string& name, bool zip, const std::string& files) {
        const std::string cab = dir_ + "/" + name;
        // The command changes into in/ so that entries get relative names; cab is a full path and
        // still lands beside it. EXPECT is used because ASSERT cannot stand in a function that
        // returns a value.
        EXPECT_EQ(Shell("cd " + dir_ + "/in && gcab -c " + (zip ? "-z " : "") + cab + " " + files),
                  0);
        return cab;
    }

    std::string dir_;
};

TEST_F(CabExtractTest, ExtractsAsCabextractDoes) {
    const std::string files = "noise.bin German1252.txt counting.txt empty.txt";
    for (bool zip : {false, true}) {
        SCOPED_TRACE(zip ? "MSZIP" : "stored");
        // Emptied between the rounds, so a file left by the stored cabinet cannot pass for one
        // from the MSZIP cabinet.
        Shell("rm -rf " + dir_ + "/ours/* " + dir_ + "/peer/*");
        const std::string cab = MakeCabinet(zip ? "zip.cab" : "stored.cab", zip, files);
        std::vector<std::string> listed;
        ASSERT_TRUE(CabExtractFile(
            cab.c_str(), (dir_ + "/ours").c_str(), nullptr, FALSE,
            [](const char* name, void* user) {
                // The callback is a plain function pointer, so the lambda can capture nothing and
                // reaches the vector through user.
                static_cast<std::vector<std::string>*>(user)->push_back(name);
            },
            &listed));
        // Checks the order as well: entries are reported as they were given to gcab.
        EXPECT_EQ(listed, (std::vector<std::string>{"noise.bin", "German1252.txt", "counting.txt",
                                                    "empty.txt"}));
        ASSERT_EQ(Shell("cabextract -q -d " + dir_ + "/peer " + cab), 0);
        for (const std::string& f : listed) {
            SCOPED_TRACE(f);
            ASSERT_TRUE(Exists(dir_ + "/ours/" + f));
            EXPECT_EQ(ReadAll(dir_ + "/ours/" + f), ReadAll(dir_ + "/peer/" + f));
            // Compared with the source too, so an error that both extractors share would still
            // show.
            EXPECT_EQ(ReadAll(dir_ + "/ours/" + f), ReadAll(dir_ + "/in/" + f));
        }
    }
}

// The target is given with its final separator in the first call and without it in the second, so
// both forms are covered.
TEST_F(CabExtractTest, OneEntryByNameListOnlyAndTimes) {
    const std::string cab = MakeCabinet("lng.cab", true, "noise.bin German1252.txt counting.txt");
    // The name is compared without case; only that entry is written.
    ASSERT_TRUE(CabExtractFile(cab.c_str(), (dir_ + "/ours/").c_str(), "german1252.TXT", FALSE,
                               nullptr, nullptr));
    EXPECT_EQ(ReadAll(dir_ + "/ours/German1252.txt"), ReadAll(dir_ + "/in/German1252.txt"));
    EXPECT_FALSE(Exists(dir_ + "/ours/noise.bin"));
    EXPECT_FALSE(Exists(dir_ + "/ours/counting.txt"));
    // The entry's date and time (kept to two seconds by the format).
    struct stat in, out;
    ASSERT_EQ(stat((dir_ + "/in/German1252.txt").c_str(), &in), 0);
    ASSERT_EQ(stat((dir_ + "/ours/German1252.txt").c_str(), &out), 0);
    EXPECT_LE(std::llabs(static_cast<long long>(in.st_mtime - out.st_mtime)), 2);

    // List only: the callback sees the entries, nothing is written.
    int seen = 0;
    ASSERT_TRUE(CabExtractFile(
        cab.c_str(), (dir_ + "/peer").c_str(), nullptr, TRUE,
        [](const char*, void* user) { ++*static_cast<int*>(user); }, &seen));
    EXPECT_EQ(seen, 3);
    // ls -A also lists names that begin with a dot, so an empty answer means an empty folder.
    EXPECT_EQ(Shell("test -z \"$(ls -A " + dir_ + "/peer)\""), 0);
}

// An entry named ..\evil.txt (gcab's ab\evil.txt with its folder renamed in
// the file record) writes nothing outside the target, nor does one with a
// separator in its name; the other entries are extracted.
TEST_F(CabExtractTest, EntryThatWouldLeaveTheTargetIsSkipped) {
    const std::string cab = MakeCabinet("evil.cab", true, "ab/evil.txt German1252.txt");
    const std::string bytes = ReadAll(cab);
    // File names stand uncompressed in a cabinet, so the name can be found even though the data is
    // MSZIP.
    const size_t at = bytes.find("ab\\evil.txt");
    ASSERT_NE(at, std::string::npos);
    std::string climbing = bytes;
    // Three characters replace three, so the offsets stored in the cabinet stay right. The
    // checksums cover the data blocks, not the file records, and still match.
    climbing.replace(at, 3, "..\\");
    WriteAll(cab, climbing);
    std::string slashed = bytes;
    slashed.replace(at, 3, "ab/");
    const std::string cab2 = dir_ + "/evil2.cab";
    WriteAll(cab2, slashed);

    LogCapture log;
    for (const std::string& c : {cab, cab2}) {
        // The call succeeds although an entry is skipped. The second cabinet writes German1252.txt
        // over the first one's copy.
        ASSERT_TRUE(
            CabExtractFile(c.c_str(), (dir_ + "/ours").c_str(), nullptr, FALSE, nullptr, nullptr));
    }
    EXPECT_TRUE(
        log.Has("CabExtractFile: entry '..\\evil.txt' skipped: its name leaves the "
                "target folder"));
    EXPECT_TRUE(
        log.Has("CabExtractFile: entry 'ab/evil.txt' skipped: its name leaves the "
                "target folder"));
    EXPECT_FALSE(Exists(dir_ + "/evil.txt"));
    // The whole listing must be this one name, so a rejected entry written under any other name in
    // the folder would show as well.
    EXPECT_EQ(Shell("test \"$(ls -A " + dir_ + "/ours)\" = German1252.txt"), 0);
    EXPECT_EQ(ReadAll(dir_ + "/ours/German1252.txt"), ReadAll(dir_ + "/in/German1252.txt"));
}

TEST_F(CabExtractTest, FailuresAreLoggedWithTheirCodes) {
    const std::string cab = MakeCabinet("c.cab", true, "counting.txt");
    std::string bytes = ReadAll(cab);
    WriteAll(dir_ + "/text.cab", "English1252=German1252\r\n");
    std::string badData = bytes;
    badData[badData.size() - 100] ^= 0x55;  // inside the last block: its checksum fails
    WriteAll(dir_ + "/bad_data.cab", badData);
    std::string version = bytes;
    // Byte 25 of the header is the major version, 1 in a normal cabinet. FDIIsCabinet already
    // refuses the change, so the expected line is the one for a file that is no cabinet.
    version[25] = 2;
    WriteAll(dir_ + "/version.cab", version);
    std::string lzx = bytes;
    // The folder record follows the 36-byte header and has its type 6 bytes in: 36 + 6 = 0x2A.
    lzx[0x2A] = 3;  // the folder's compression type
    WriteAll(dir_ + "/lzx.cab", lzx);
    // The header at the front is whole, so the file passes the first check and fails only when
    // FDICopy runs out of data.
    WriteAll(dir_ + "/short.cab", bytes.substr(0, bytes.size() / 2));

    // The cases cover the three places where CabExtractFile can fail on a file: opening it,
    // checking it and copying from it.
    struct Case {
        std::string file;
        std::string line;
    } cases[] = {
        {"missing.cab", "Unable to open '" + dir_ + "/missing.cab' for input.Error 2"},
        {"text.cab", "File '" + dir_ + "/text.cab' isn't a CAB-file!"},
        {"version.cab", "File '" + dir_ + "/version.cab' isn't a CAB-file!"},
        {"bad_data.cab", "FDICopy() failed: code 4 [Corrupt cabinet]"},
        {"lzx.cab", "FDICopy() failed: code 6 [Unknown compression type]"},
        {"short.cab", "FDICopy() failed: code 4 [Corrupt cabinet]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        // A new capture for each case matters because bad_data.cab and short.cab expect the same
        // line.
        LogCapture log;
        EXPECT_FALSE(CabExtractFile((dir_ + "/" + c.file).c_str(), (dir_ + "/ours").c_str(),
                                    nullptr, FALSE, nullptr, nullptr));
        EXPECT_TRUE(log.Has(c.line)) << (log.Lines().empty() ? "" : log.Lines()[0]);
    }
    EXPECT_STREQ(CabErrorText(10), "Cabinet returned on fdintNEXT_CABINET is incorrect");
    // 12 is one past the last known code, so it takes the default branch.
    EXPECT_STREQ(CabErrorText(12), "Unknown error");
}

}  // namespace
