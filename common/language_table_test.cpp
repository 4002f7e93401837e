// The language table on machines of several languages: language files and
// cabinets are made by iconv (the code pages) and gcab, as the installation
// makes them.
#include "common/language_table.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "common/dialog_translator.h"
#include "common/file_test_util.h"
#include "common/language_tables.h"
#include "common/log_capture.h"
#include "platform/desktop/desktop_test_support.h"
#include "platform/desktop/dialog.h"
#include "platform/win32/registry.h"
#include "platform/win32/registry_test_support.h"
#include "platform/winbase/scoped_env_test_support.h"

namespace {

int Shell(const std::string& command) {
    return std::system(command.c_str());
}

// UTF-8 text in a code page, by iconv.
std::string Encode(const std::string& utf8, const std::string& code_page) {
    char tmpl[] = "/tmp/mirel-iconv-XXXXXX";
    const int fd = mkstemp(tmpl);
    close(fd);
    std::ofstream(tmpl, std::ios::binary) << utf8;
    const std::string out = std::string(tmpl) + ".out";
    EXPECT_EQ(Shell("iconv -f UTF-8 -t " + code_page + " " + tmpl + " > " + out), 0);
    std::string bytes = ReadAll(out);
    unlink(tmpl);
    unlink(out.c_str());
    return bytes;
}

void SetRegString(const char* key, const char* name, const char* value) {
    HKEY h = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, key, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &h,
                              nullptr),
              ERROR_SUCCESS);
    RegSetValueExA(h, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value),
                   static_cast<DWORD>(std::strlen(value) + 1));
    RegCloseKey(h);
}

class LanguageTableTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { mirel::desktop::testing::PrivatePipeDir(); }

    void SetUp() override {
        char tmpl[] = "/tmp/mirel-lng-XXXXXX";
        dir_ = mkdtemp(tmpl);
        ASSERT_EQ(Shell("mkdir -p " + dir_ + "/C/WINDOWS " + dir_ + "/cwd " + dir_ + "/cab"), 0);
        drive_env_.emplace("MIREL_DRIVE_C", dir_ + "/C");
        windows_ = dir_ + "/C/WINDOWS";
        char cwd[4096];
        old_cwd_ = getcwd(cwd, sizeof cwd);
        ASSERT_EQ(chdir((dir_ + "/cwd").c_str()), 0);
    }
    void TearDown() override {
        EXPECT_EQ(chdir(old_cwd_.c_str()), 0);
        drive_env_.reset();
        Shell("rm -rf " + dir_);
    }

    // The machine's system locale (hex) and ANSI code page.
    void SetSystem(const char* lcid, const char* acp) {
        SetRegString("SYSTEM\\CurrentControlSet\\Control\\Nls\\Language", "Default", lcid);
        SetRegString("SYSTEM\\CurrentControlSet\\Control\\Nls\\CodePage", "ACP", acp);
    }

    // jxvoiplng.cab in the Windows folder, one file per section.
    void MakeCabinet(const std::vector<std::pair<std::string, std::string>>& files) {
        std::string names;
        for (const auto& [name, bytes] : files) {
            std::ofstream(dir_ + "/cab/" + name, std::ios::binary) << bytes;
            names += " " + name;
        }
        ASSERT_EQ(Shell("cd " + dir_ + "/cab && gcab -c -z " + windows_ + "/jxvoiplng.cab" + names),
                  0);
    }

    mirel::registry::TempRegistry registry_;
    std::string dir_;
    std::optional<mirel::win32::testing::ScopedEnv> drive_env_;
    std::string windows_;
    std::string old_cwd_;
};

const std::string kGerman = "English1252=German1252\r\nClose=Schließen\r\nAbout=Über\r\n";
const std::string kFrench =
    "English1252=French1252\r\nClose=Fermer\r\n\r\nAbout=À propos\r\nQuit=;\r\n";
const std::string kChinese = "English1252=Chinese936\r\nClose=关闭\r\nAbout=关于\r\n";

// One machine: its language, what lies on its disk, and what the agent's
// table then gives for Close (47) and About (50).
struct Machine {
    const char* name;
    const char* lcid;
    const char* acp;
    std::string lng;        // jxvoip.lng in the Windows folder before ("" none)
    bool cabinet;           // jxvoiplng.cab with German, French and Chinese
    std::string close;      // text 47 afterwards, in the machine's code page
    BOOL closeTranslated;   // GetString's result for it
    std::string about;      // text 50
    std::string firstLine;  // of <Windows>\jxvoip.lng afterwards ("" none)
    bool cabinetLeft;       // the Windows folder's cabinet is still there
};

TEST_F(LanguageTableTest, MachinesOfSeveralLanguages) {
    const std::string german = Encode(kGerman, "CP1252");
    const std::string french = Encode(kFrench, "CP1252");
    const std::string chinese = Encode(kChinese, "CP936");
    const Machine machines[] = {
        // English with 1252: no file is looked for, even one that is there.
        {"English", "0409", "1252", german, true, "Close", FALSE, "About", "English1252=German1252",
         true},
        // A German file on a German machine is kept (no cabinet needed).
        {"German kept", "0407", "1252", german, false, Encode("Schließen", "CP1252"), TRUE,
         Encode("Über", "CP1252"), "English1252=German1252", false},
        // Austrian German is German too.
        {"German of Austria", "0c07", "1252", german, false, Encode("Schließen", "CP1252"), TRUE,
         Encode("Über", "CP1252"), "English1252=German1252", false},
        // On a French machine it is replaced from the cabinet, which is then
        // deleted.
        {"French replaces German", "040c", "1252", german, true, "Fermer", TRUE,
         Encode("À propos", "CP1252"), "English1252=French1252", false},
        {"Chinese 936", "0804", "936", "", true, Encode("关闭", "CP936"), TRUE,
         Encode("关于", "CP936"), "English1252=Chinese936", false},
        // No file and no cabinet: English.
        {"Italian without file", "0410", "1252", "", false, "Close", FALSE, "About", "", false},
        // The cabinet has no Italian: English, cabinet kept.
        {"Italian not in cabinet", "0410", "1252", "", true, "Close", FALSE, "About", "", true},
    };
    for (const Machine& m : machines) {
        SCOPED_TRACE(m.name);
        Shell("rm -f " + windows_ + "/*");
        SetSystem(m.lcid, m.acp);
        if (!m.lng.empty()) std::ofstream(windows_ + "/jxvoip.lng", std::ios::binary) << m.lng;
        if (m.cabinet) {
            MakeCabinet({{"German1252.txt", german},
                         {"French1252.txt", french},
                         {"Chinese936.txt", chinese}});
        }
        CLanguageTable table(kAgentLanguageTable);
        table.LoadLngFile();
        char text[64] = "";
        EXPECT_EQ(table.GetString(47, text, sizeof text), m.closeTranslated);
        EXPECT_EQ(std::string(text), m.close);
        table.GetString(50, text, sizeof text);
        EXPECT_EQ(std::string(text), m.about);
        const std::string lng = ReadAll(windows_ + "/jxvoip.lng");
        EXPECT_EQ(lng.substr(0, lng.find('\r')), m.firstLine);
        EXPECT_EQ(Exists(windows_ + "/jxvoiplng.cab"), m.cabinetLeft);
        EXPECT_FALSE(Exists(windows_ + "/French1252.txt"));
    }
}

// The file's own rules: ";" keeps the English text, keys match without
// case, a line without "=" shifts the pairing of the lines after it, the
// version is the number after the first "=".
TEST_F(LanguageTableTest, LanguageFileRules) {
    struct Case {
        const char* file;
        uint32_t id;
        const char* text;
        BOOL translated;
        DWORD version;
    } cases[] = {
        {"English1252=German1252\r\nClose=;\r\n", 47, "Close", FALSE, 0},
        {"English1252=German1252\r\nCLOSE=Zu\r\n", 47, "Zu", TRUE, 0},
        {"English1252=German1252\nStray line\nClose=Zu\nQuit=Ende\n", 47, "Close", FALSE, 0},
        {"English1252=German1252\nStray line\nClose=Zu\nQuit=Ende\n", 68, "Quit", FALSE, 0},
        {"Version=1.25\r\nAbout=Info\r\n", 50, "Info", TRUE, 125},
        {"\r\n\r\n==About===Info", 50, "Info", TRUE, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        std::ofstream("cases.lng", std::ios::binary) << c.file;
        CLanguageTable table(kAgentLanguageTable);
        ASSERT_TRUE(table.ReadLngFile("cases.lng"));
        char text[64] = "";
        EXPECT_EQ(table.GetString(c.id, text, sizeof text), c.translated);
        EXPECT_STREQ(text, c.text);
        EXPECT_EQ(table.GetVersion(), c.version);
    }
    std::ofstream("empty.lng", std::ios::binary) << "";
    CLanguageTable table(kAgentLanguageTable);
    EXPECT_FALSE(table.ReadLngFile("empty.lng"));
    EXPECT_FALSE(table.ReadLngFile("missing.lng"));
}

TEST_F(LanguageTableTest, LookupsAndTheDisableSwitch) {
    std::ofstream("jxvoip.lng", std::ios::binary) << "English1252=German1252\r\nClose=Zu\r\n";
    CLanguageTable table(kMonitorLanguageTable);
    ASSERT_TRUE(table.ReadLngFile("jxvoip.lng"));
    // An id not in the table leaves the buffer as it was.
    char text[16] = "untouched";
    EXPECT_FALSE(table.GetString(33, text, sizeof text));
    EXPECT_STREQ(text, "untouched");
    EXPECT_FALSE(table.GetString(47, nullptr, 10));
    // Too long for the buffer: not copied, still counted as translated.
    char small[2] = "x";
    EXPECT_TRUE(table.GetString(47, small, sizeof small));
    EXPECT_STREQ(small, "x");
    // Repeated ids and texts: the first row counts.
    EXPECT_FALSE(table.GetString(143, text, sizeof text));
    EXPECT_STREQ(text, "Advanced");
    EXPECT_EQ(table.GetIdByText("Administrative mode"), 63u);
    EXPECT_EQ(table.GetIdByText("General settings"), 0u);
    EXPECT_EQ(table.GetIdByText("general settings"), kLngTextNotFound);
    EXPECT_EQ(table.GetIdByText("No such text"), 156u);

    EXPECT_TRUE(table.IsTranslationEnabled(nullptr));
    EXPECT_TRUE(table.IsTranslationEnabled("SOFTWARE\\Mirel\\Adapter"));  // no value: no change
    HKEY h = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE,
                              "SOFTWARE\\Mirel\\Adapter\\HostBasedModemData\\AdditionalService\\"
                              "General",
                              0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &h, nullptr),
              ERROR_SUCCESS);
    const DWORD one = 1;
    RegSetValueExA(h, "DisableTranslation", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), 4);
    RegCloseKey(h);
    EXPECT_FALSE(table.IsTranslationEnabled("SOFTWARE\\Mirel\\Adapter"));
    EXPECT_FALSE(table.GetString(47, text, sizeof text));
    EXPECT_STREQ(text, "Close");
}

TEST_F(LanguageTableTest, DialogTranslator) {
    std::ofstream("jxvoip.lng", std::ios::binary)
        << "English1252=German1252\r\nOK=Gut\r\nCancel=Abbrechen\r\nGeneral settings=Allgemein\r\n"
           "Location=Ort\r\n";
    CLanguageTable table(kMonitorLanguageTable);
    ASSERT_TRUE(table.ReadLngFile("jxvoip.lng"));
    Dialog dialog({"Settings",
                   {{1, ControlKind::kPushButton, "OK"},
                    {2, ControlKind::kPushButton, "Cancel"},
                    {2160, ControlKind::kStatic, "Location"},
                    {2161, ControlKind::kStatic, "General settings"}}});
    ASSERT_TRUE(dialog.Create());
    CDialogTranslator translator(dialog.GetSafeHwnd(), &table);
    EXPECT_TRUE(translator.SetItemText(29, 1, nullptr, nullptr));
    EXPECT_TRUE(translator.SetItemText(0, 2, "Cancel", nullptr));
    EXPECT_TRUE(translator.SetItemText(93, 2160, nullptr, ":"));
    // "General settings" is text 0 of the monitor: counted as not found.
    EXPECT_FALSE(translator.SetItemText(0, 2161, "General settings", nullptr));
    EXPECT_TRUE(translator.SetItemText(30, -1, nullptr, " (1)"));  // the window itself
    EXPECT_FALSE(translator.SetItemText(33, 1, nullptr, "!"));     // no text 33: nothing set
    EXPECT_EQ(dialog.GetDlgItemText(1), "Gut");
    EXPECT_EQ(dialog.GetDlgItemText(2), "Abbrechen");
    EXPECT_EQ(dialog.GetDlgItemText(2160), "Ort:");
    EXPECT_EQ(dialog.GetDlgItemText(2161), "General settings");
    EXPECT_EQ(GetWindowTextString(dialog.GetSafeHwnd()), "Abbrechen (1)");
    dialog.DestroyWindow();
}

TEST_F(LanguageTableTest, TheProgramsTableAndTheFlatForm) {
    SetSystem("0407", "1252");
    std::ofstream(windows_ + "/jxvoip.lng", std::ios::binary)
        << Encode("English1252=German1252\r\nE&xit=&Beenden\r\n", "CP1252");
    CLanguageTable::UseBuiltInTable(kAgentLanguageTable);
    char text[512] = "stale";
    EXPECT_TRUE(LngGetString(32, text));
    EXPECT_STREQ(text, "&Beenden");
    EXPECT_FALSE(LngGetString(1, text));  // not in the agent's table
    EXPECT_STREQ(text, "");
    EXPECT_EQ(LngGetIdByText("Quit"), 68u);
    EXPECT_TRUE(LngIsTranslationEnabled(nullptr));
    EXPECT_EQ(LngGetVersion(), 0u);
    CLanguageTable::DeleteInstance();
    CLanguageTable::UseBuiltInTable({});
}

}  // namespace
