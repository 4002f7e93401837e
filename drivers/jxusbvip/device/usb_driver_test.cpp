// The driver object: the OS flags decided at entry, the device objects made
// for plugged adapters, and the unload with devices still present.
#include "drivers/jxusbvip/device/usb_driver.h"

#include <gtest/gtest.h>

#include "drivers/jxusbvip/base/osdep.h"
#include "drivers/jxusbvip/device/driver_services.h"
#include "drivers/jxusbvip/device/testing/usb_driver_test_world.h"
#include "platform/kernel/device.h"
#include "platform/kernel/unicode_string.h"

namespace {

// Adds nothing to the shared world; it only gives these tests a suite name of their own.
class UsbDriverTest : public UsbDriverWorld {};

// Runs a whole driver entry and unload for each WDM version, so the cases also show that an entry
// does not keep the level cached by the one before.
TEST_F(UsbDriverTest, NtFamilyByWdmLevel) {
    struct Case {
        UCHAR major, minor;
        const char* line;
        BOOLEAN whistler;
    };
    // Only 1.10 and 1.20 are recognised. 1.30 and 6.00 both take the fallback, which still sets
    // g_bWhistler but prints the error line.
    const Case cases[] = {
        {1, 0x10, "UsbDriver: Detected Windows NT", FALSE},
        {1, 0x20, "UsbDriver: Detected Windows Whistler", TRUE},
        {1, 0x30, "UsbDriver: ERROR: OS detect failed. Force Whistler...", TRUE},
        {6, 0x00, "UsbDriver: ERROR: OS detect failed. Force Whistler...", TRUE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        mirel::kernel::SetWdmVersion(c.major, c.minor);
        // A fresh collector for each case, made before the load, so that the count of 1 covers
        // this entry alone.
        TestTraceLines trace;
        ASSERT_EQ(Load(false), STATUS_SUCCESS);
        EXPECT_EQ(trace.Count(c.line), 1u);
        EXPECT_EQ(g_bWhistler, c.whistler);
        EXPECT_FALSE(g_bWin98);
        EXPECT_FALSE(g_bWinMe);
        Unload();
        EXPECT_TRUE(trace.Has("UsbDriver: Unload <="));
    }
}

// Drives DriverEntry into its Windows 98 branch by the registry alone, then shows that a second
// class key leads it back to the NT branch.
TEST_F(UsbDriverTest, Windows98FamilyByClassKeysAndVersionNumber) {
    {
        // The last argument creates the key if it is missing. The scope closes the handle, but the
        // key stays for the driver entries below.
        KRegistryKey services(u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\Class",
                              KEY_ALL_ACCESS, true);
        ASSERT_TRUE(services.IsValid());
    }
    struct Case {
        const char16_t* version;  // nullptr: no value
        const char* line;
        BOOLEAN me;
    };
    // The third case has no dot, so it is detected but not taken for Me. In the last one the key
    // exists without its value, so the status C0000034 (object name not found) comes from the
    // query and not from opening the key.
    const Case cases[] = {
        {u"4.10.2222", "UsbDriver: Detected Win98 (4.10.2222)", FALSE},
        {u"4.90.3000", "UsbDriver: Detected Win98 (4.90.3000)", TRUE},
        {u"4", "UsbDriver: Detected Win98 (4)", FALSE},
        {nullptr, "UsbDriver: Can not obtain version info, status C0000034", FALSE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        {
            KRegistryKey v(u"\\Registry\\Machine\\Software\\Microsoft\\Windows\\CurrentVersion",
                           KEY_ALL_ACCESS, true);
            // Without the deletion, the last case would read the version text written by the case
            // before it.
            if (c.version != nullptr)
                ASSERT_EQ(v.WriteValue(u"VersionNumber", c.version), STATUS_SUCCESS);
            else
                v.DeleteValue(u"VersionNumber");
        }
        TestTraceLines trace;
        ASSERT_EQ(Load(false), STATUS_SUCCESS);
        EXPECT_EQ(trace.Count(c.line), 1u);
        // "Detected Win98" does not contain this text, so the check catches only the lines of the
        // NT branch.
        EXPECT_FALSE(trace.Has("Detected Windows"));
        EXPECT_TRUE(g_bWin98);
        EXPECT_EQ(g_bWinMe, c.me);
        EXPECT_FALSE(g_bWhistler);
        Unload();
    }
    // Both class keys present: the NT family.
    {
        // Services\Class still exists from the top of the test; adding Control\Class alone must
        // change the outcome.
        KRegistryKey control(u"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Class",
                             KEY_ALL_ACCESS, true);
    }
    TestTraceLines trace;
    ASSERT_EQ(Load(false), STATUS_SUCCESS);
    EXPECT_TRUE(trace.Has("UsbDriver: Detected Windows Whistler"));
    EXPECT_FALSE(g_bWin98);
}

TEST_F(UsbDriverTest, AdaptersGetNamesLinksUnitsAndSoftwareVersion) {
    ASSERT_EQ(Load(), STATUS_SUCCESS);
    mirel::sim::SimAdapter& first = NewAdapter();
    mirel::sim::SimAdapter& second = NewAdapter();
    // Collecting starts before the first plug. Two adapters give each parameter line twice, and
    // the buffer size, printed twice for each adapter, 2 x 2 = 4 times.
    TestTraceLines trace;
    Plug(&first);
    Plug(&second);
    EXPECT_EQ(driver_.NextUnit(), 2u);
    // What the state machine will be given, once per adapter.
    for (const char* line :
         {"UsbDriver: State Machine will be initialized with these parameters:",
          "UsbDriver: HWCard.dwCaps = 6fe", "UsbDriver: HWCard.dwHWSampleRate = 9600",
          "UsbDriver: HWCard.dwHWCaptureSampleSize = 2", "UsbDriver: HWCard.dwCapturePTCSize = 96",
          "UsbDriver: HWCard.dwGapSize = 1920", "UsbDriver: HWCard.dwMinGapSize = 960"})
        EXPECT_EQ(trace.Count(line), 2u) << line;
    // The buffer size again when each card opens.
    EXPECT_EQ(trace.Count("UsbDriver: HWCard.dwDMACaptureBufferSize = 3840"), 4u);
    for (int unit : {0, 1}) {
        SCOPED_TRACE(unit);
        // The unit as a single digit, which is enough for units 0 to 9: unit 1 gives
        // \Device\BrennoUsb1 and \DosDevices\JXUSB1.
        const std::u16string n(1, static_cast<char16_t>(u'0' + unit));
        PDEVICE_OBJECT device = mirel::kernel::FindDevice((u"\\Device\\BrennoUsb" + n).c_str());
        ASSERT_NE(device, nullptr);
        EXPECT_EQ(device->DeviceType, FILE_DEVICE_UNKNOWN);
        EXPECT_NE(device->Flags & DO_POWER_PAGABLE, 0u);
        // Kept in a variable because the UNICODE_STRING only points at these characters; they must
        // outlive its use in the open below.
        std::u16string link = u"\\DosDevices\\JXUSB" + n;
        UNICODE_STRING name;
        RtlInitUnicodeString(&name, link.c_str());
        PFILE_OBJECT file = nullptr;
        PDEVICE_OBJECT top = nullptr;
        // The call returns the top of the device stack in top, so the link's target is checked
        // through the file object, which names the device that was opened.
        ASSERT_EQ(IoGetDeviceObjectPointer(&name, FILE_ALL_ACCESS, &file, &top), STATUS_SUCCESS);
        EXPECT_EQ(file->DeviceObject, device);
        // The open returned a referenced file object; this gives the reference back.
        ObDereferenceObject(file);
        EXPECT_EQ(Dword(unit, u"Version.SW"), 560u);
    }
}

TEST_F(UsbDriverTest, DebugSpacePrintsFollowsTheLastDeviceAdded) {
    ASSERT_EQ(Load(), STATUS_SUCCESS);
    // Written before the plug because AddDevice reads it. Only bit 0 counts: 3 & 1 = 1 turns the
    // prints on.
    SetOption(0, u"DebugSpacePrints", 3);
    mirel::sim::SimAdapter& adapter = NewAdapter();
    Plug(&adapter);
    EXPECT_TRUE(g_bDebugSpacePrints);
    // 2 & 1 = 0, so the second adapter turns the shared flag off although the first one's option
    // is still 3.
    SetOption(1, u"DebugSpacePrints", 2);
    mirel::sim::SimAdapter& second = NewAdapter();
    Plug(&second);
    EXPECT_FALSE(g_bDebugSpacePrints);
}

TEST_F(UsbDriverTest, UnloadWithTheDevicePresentDeletesItAndFreesEveryBlock) {
    SetOption(0, u"Alt", 1);
    ASSERT_EQ(Load(), STATUS_SUCCESS);
    mirel::sim::SimAdapter& adapter = NewAdapter();
    Plug(&adapter);
    ASSERT_NE(mirel::kernel::FindDevice(u"\\Device\\BrennoUsb0"), nullptr);
    TestTraceLines trace;
    Unload();
    EXPECT_EQ(mirel::kernel::FindDevice(u"\\Device\\BrennoUsb0"), nullptr);
    EXPECT_EQ(trace.Count("Not linked. Disconnect command ignored."), 1u);
    // The pool report of the unload: nothing left in the pool, no report of
    // unfreed blocks.
    const std::vector<std::string> lines = trace.Lines();
    // The size of the list stands for "not found"; the test inside the loop keeps the first match
    // only.
    size_t header = lines.size();
    for (size_t i = 0; i < lines.size(); ++i)
        if (header == lines.size() && lines[i].find("HWDriver (Unload)") != std::string::npos)
            header = i;
    ASSERT_LT(header, lines.size());
    bool empty = false;
    // Starts at the unload's own heading, so that a utilization line printed earlier cannot
    // satisfy the check.
    for (size_t i = header; i < lines.size(); ++i)
        if (lines[i].find("Main pool utilization:       0") != std::string::npos) empty = true;
    EXPECT_TRUE(empty);
    EXPECT_FALSE(trace.Has("Unfreed"));
}

// Version 1.10 reads as level 3 and 1.30 as level 5, but the new version shows only after a reset.
// DriverEntry relies on that reset to see the current version.
TEST(UsbDriverServices, WdmLevelIsCachedUntilReset) {
    mirel::kernel::SetWdmVersion(1, 0x10);
    ResetWdmVersionLevel();
    EXPECT_EQ(GetWdmVersionLevel(), 3u);
    mirel::kernel::SetWdmVersion(1, 0x30);
    EXPECT_EQ(GetWdmVersionLevel(), 3u);
    ResetWdmVersionLevel();
    EXPECT_EQ(GetWdmVersionLevel(), 5u);
    // Leaves version 1.20 and an empty cache behind for whatever runs next in this process.
    mirel::kernel::SetWdmVersion(1, 0x20);
    ResetWdmVersionLevel();
}

TEST(UsbDriverServices, LoadDriverServiceBuildsTheServicePath) {
    // Static because the entry routine below is a lambda without captures and could not reach an
    // ordinary local.
    static bool loaded = false;
    mirel::kernel::RegisterDriverService(
        u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\JxProbe",
        [](PDRIVER_OBJECT, PUNICODE_STRING) {
            loaded = true;
            return STATUS_SUCCESS;
        });
    EXPECT_EQ(LoadDriverService("JxProbe"), STATUS_SUCCESS);
    EXPECT_TRUE(loaded);
    EXPECT_NE(LoadDriverService("NoSuchService"), STATUS_SUCCESS);
    // A name too long for the path must be refused with its own status, not cut short and looked
    // up.
    EXPECT_EQ(LoadDriverService(std::string(300, 'x').c_str()), STATUS_NAME_TOO_LONG);
    // Takes the probe service out again, so that later tests do not find it registered.
    mirel::kernel::UnregisterDriverService(
        u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\JxProbe");
}

}  // namespace
