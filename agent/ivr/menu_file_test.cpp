// Menu files and the menus a session builds from them, driven key by key
// and tick by tick without audio: the cases are a table in
// menu_file_cases.txt (its head says the format). crudini reads the same
// files as a second opinion on the profile rules.
#include <gtest/gtest.h>
#include <strings.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "agent/ivr/ivr_state_machine.h"
#include "common/adapter_settings.h"
#include "common/log_capture.h"
#include "platform/win32/profile.h"
#include "platform/win32/registry_test_support.h"
#include "protocol/imm_codes.h"
#include "protocol/ivr.h"

namespace {

namespace fs = std::filesystem;

// Every case writes its settings under this key and hands the same key to InitializeSettings, so
// the session reads back exactly what the case wrote.
constexpr const char* kAdapterKey =
    "SYSTEM\\CurrentControlSet\\Control\\Class\\{55280429-413E-460F-A31A-E19314823119}\\0000";

struct MenuFileText {
    bool crlf = false;
    bool indented = false;
    std::string text;
};

// One operation of a case. words holds its arguments split at blanks, while rest keeps the same
// text whole, so a log text can contain spaces.
struct Step {
    int line = 0;
    std::string op;
    std::vector<std::string> words;
    std::string rest;  // everything after the operation
};

struct Case {
    std::string name;
    int line = 0;
    std::vector<Step> steps;
};

struct CaseBook {
    std::map<std::string, MenuFileText> files;
    std::vector<Case> cases;
};

// Without the environment variable, paths are relative to the working directory, which then has to
// be the root of the source tree.
std::string SourceDir() {
    const char* src = getenv("MIREL_SOURCE_DIR");
    return src != nullptr ? src : ".";
}

std::string Trim(const std::string& s) {
    const size_t b = s.find_first_not_of(" \t");
    if (b == std::string::npos) return "";
    return s.substr(b, s.find_last_not_of(" \t") - b + 1);
}

// Reads the table in two modes. While file points at an entry, lines are menu text and are stored
// untouched up to a line that is exactly "end"; otherwise each line is trimmed and split into an
// operation and its arguments. Steps go to the case opened last.
CaseBook ReadCaseBook() {
    CaseBook book;
    std::ifstream in(SourceDir() + "/agent/ivr/menu_file_cases.txt");
    EXPECT_TRUE(in.good());
    std::string raw;
    int number = 0;
    MenuFileText* file = nullptr;
    while (std::getline(in, raw)) {
        ++number;
        if (file != nullptr) {
            if (raw == "end") {
                file = nullptr;
            } else {
                file->text += raw + (file->crlf ? "\r\n" : "\n");
            }
            continue;
        }
        const std::string line = Trim(raw);
        // Reached only outside a file block, so blank lines and # lines inside a menu text are
        // kept as part of it.
        if (line.empty() || line[0] == '#') continue;
        std::istringstream words(line);
        Step step;
        step.line = number;
        words >> step.op;
        for (std::string w; words >> w;) step.words.push_back(w);
        step.rest = Trim(line.substr(step.op.size()));
        if (step.op == "file") {
            // The pointer outlives this iteration. That works because elements of a std::map stay
            // where they are when others are added. A name used twice appends to the same text.
            file = &book.files[step.words.at(0)];
            for (size_t i = 1; i < step.words.size(); ++i) {
                file->crlf |= step.words[i] == "crlf";
                file->indented |= step.words[i] == "indented";
            }
        } else if (step.op == "case") {
            book.cases.push_back({step.rest, number, {}});
        } else {
            // A step before the first case has no owner: it is reported and dropped, and reading
            // goes on.
            EXPECT_FALSE(book.cases.empty()) << "line " << number << ": outside a case";
            if (!book.cases.empty()) book.cases.back().steps.push_back(step);
        }
    }
    return book;
}

void WriteFile(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    // Binary mode keeps the chosen line ends as they are. The temporary stream closes at the end
    // of the statement, so the file is complete before anything reads it.
    std::ofstream(path, std::ios::binary) << text;
}

class RecordingSink : public IvrControlSink {
  public:
    // Stores a copy, so a step can inspect the message after the sender's own IMM is gone.
    void SendControlMsg(IMM* imm) override { sent.push_back(*imm); }
    std::vector<IMM> sent;
};

// The stem of a file name written with either separator.
std::string Stem(const std::string& path) {
    // The cut is made by hand because a POSIX fs::path takes a backslash for an ordinary
    // character. "IVR\English\Main.wav" becomes "Main.wav" here and then "Main".
    const size_t slash = path.find_last_of("\\/");
    return fs::path(slash == std::string::npos ? path : path.substr(slash + 1)).stem().string();
}

// A menu by the stem of its prompt's first file.
std::string NameOf(const CVoiceMenu* menu) {
    if (menu->Prompt() == nullptr || menu->Prompt()->Files().empty()) return "-";
    return Stem(menu->Prompt()->Files()[0]);
}

class MenuFileCases : public ::testing::Test {
  protected:
    void SetUp() override {
        base_ = fs::path(registry_.dir()) / "menus";
        book_ = ReadCaseBook();
    }
    void TearDown() override { fs::remove_all(base_); }

    void RunCase(const Case& c, size_t index);

    mirel::registry::TempRegistry registry_;
    fs::path base_;
    CaseBook book_;
};

// Runs a case in two passes: the first gathers the setup steps wherever they stand, the second
// drives the session and checks it in table order. A failed ASSERT leaves only this function, so
// the cases after it still run.
void MenuFileCases::RunCase(const Case& c, size_t index) {
    std::string fileName, root, pin = "1234";
    bool voip = false, trigger = false, attach = false;
    uint32_t admin = 1;
    for (const Step& s : c.steps) {
        if (s.op == "use") {
            fileName = s.words.at(0);
            root = s.words.at(1);
            // Flags only ever switch on, in any order after the file name and the root menu; an
            // unknown word is ignored.
            for (size_t i = 2; i < s.words.size(); ++i) {
                voip |= s.words[i] == "voip";
                trigger |= s.words[i] == "trigger";
                attach |= s.words[i] == "attach";
            }
        } else if (s.op == "pin") {
            // A lone "-" stands for an empty pin, and a case without this step keeps 1234.
            pin = s.rest == "-" ? "" : s.rest;
        } else if (s.op == "admin") {
            admin = static_cast<uint32_t>(std::stoul(s.rest));
        }
    }
    ASSERT_EQ(book_.files.count(fileName), 1u) << "no file " << fileName;
    // Each case has its own install directory, numbered by its index, so no case reads a menu file
    // left by another.
    const fs::path install = base_ / std::to_string(index);
    WriteFile(install / "IVR" / "English" / "Menu.cfg", book_.files[fileName].text);
    // The settings must be in place before InitializeSettings below. Each case writes all of them,
    // so values of the case before do not carry over.
    WriteSettingText(kAdapterKey, AdapterSettingId::SupportedLanguages, "English");
    WriteSettingText(kAdapterKey, AdapterSettingId::Pin, pin);
    WriteSettingDword(kAdapterKey, AdapterSettingId::PstnEnableAdminMode, admin);
    WriteSettingDword(kAdapterKey, AdapterSettingId::VoipEnableAdminMode, admin);
    WriteSettingDword(kAdapterKey, AdapterSettingId::AttachLineOnDCF, attach ? 1 : 0);
    WriteSettingDword(kAdapterKey, AdapterSettingId::VoiceMsgDurationSec, 1);
    WriteSettingDword(kAdapterKey, AdapterSettingId::VoiceMessageWaiting, 0);

    // Log and sink are declared before the session and therefore outlive it, and the capture
    // already runs when the menus load.
    LogCapture log;
    RecordingSink sink;
    CIvrStateMachine session(&sink, IVR_CALL_ID, !voip);
    session.SetVoipTrigger(trigger);
    ASSERT_TRUE(session.InitializeSettings(kAdapterKey));
    session.LoadMenuTree(install.string(), root);
    session.PlayCurrentMenu();

    // Marks of what earlier steps have accounted for. "plays", "sent" and "nosent" judge only what
    // came after the mark and then move it.
    size_t playsSeen = 0, sentSeen = 0;
    auto countPlays = [&] {
        size_t n = 0;
        // rfind with position 0 matches only at the start of a line, so a line that merely
        // mentions the text is not counted.
        for (const std::string& l : log.Lines()) n += l.rfind("CVoiceMenu::Play ", 0) == 0;
        return n;
    };
    // Searches everything logged since the case began, setup included. A "nolog" step therefore
    // also fails on a text logged before earlier steps.
    auto logHas = [&](const std::string& text) {
        for (const std::string& l : log.Lines()) {
            if (l.find(text) != std::string::npos) return true;
        }
        return false;
    };
    for (const Step& s : c.steps) {
        SCOPED_TRACE("menu_file_cases.txt:" + std::to_string(s.line));
        if (s.op == "keys") {
            // A dot is a tick, sent as key 0, so "1..2" dispatches 1, two ticks and 2. Spaces
            // between keys would be dispatched as keys too.
            for (const char k : s.rest) session.DispatchKey(k == '.' ? 0 : k);
        } else if (s.op == "ticks") {
            for (int i = std::stoi(s.rest); i > 0; --i) session.DispatchKey(0);
        } else if (s.op == "path") {
            std::vector<std::string> path;
            // Compares the whole path from index 0, so a missing or an extra menu fails as well as
            // a wrong one.
            for (size_t i = 0; i < session.PathSize(); ++i)
                path.push_back(NameOf(session.PathAt(i)));
            EXPECT_EQ(path, s.words);
        } else if (s.op == "prompt") {
            ASSERT_NE(session.LastMenu(), nullptr);
            ASSERT_NE(session.LastMenu()->Prompt(), nullptr);
            std::vector<std::string> stems;
            for (const std::string& f : session.LastMenu()->Prompt()->Files())
                stems.push_back(Stem(f));
            EXPECT_EQ(stems, s.words);
        } else if (s.op == "plays") {
            const size_t now = countPlays();
            // The first "plays" step of a case also counts the play started by PlayCurrentMenu
            // during setup.
            EXPECT_EQ(now - playsSeen, std::stoul(s.rest));
            playsSeen = now;
        } else if (s.op == "sent") {
            // Exactly one new message is required. Fatal, because back() below needs a message to
            // look at.
            ASSERT_EQ(sink.sent.size() - sentSeen, 1u);
            const IMM& imm = sink.sent.back();
            const IvrParams p = mirel::protocol::IvrParamsDecode(imm.Str1);
            EXPECT_EQ(imm.Type, MSG_TYPE_IVR_EVENT);
            EXPECT_EQ(imm.Message, std::stoul(s.words.at(0)));
            EXPECT_EQ(p.Context, std::stoul(s.words.at(1)));
            EXPECT_EQ(p.CallId, IVR_CALL_ID);
            // The argument is a fixed-size field compared in full: a shorter text is padded with
            // zeros, so stray bytes after it fail, and a longer one is cut to the field.
            char expected[kIvrArgSize] = {};
            if (s.words.size() > 2) {
                std::memcpy(expected, s.words[2].data(), std::min(s.words[2].size(), kIvrArgSize));
            }
            EXPECT_EQ(std::memcmp(p.Arg, expected, kIvrArgSize), 0)
                << std::string(reinterpret_cast<const char*>(p.Arg), kIvrArgSize);
            sentSeen = sink.sent.size();
        } else if (s.op == "nosent") {
            EXPECT_EQ(sink.sent.size(), sentSeen);
            // Moves the mark even after a failure, so an unexpected message is reported once and
            // not again by later steps.
            sentSeen = sink.sent.size();
        } else if (s.op == "log") {
            EXPECT_TRUE(logHas(s.rest)) << s.rest;
        } else if (s.op == "nolog") {
            EXPECT_FALSE(logHas(s.rest)) << s.rest;
        } else if (s.op == "count") {
            // An unknown operation fails instead of being skipped, so a mistyped check cannot pass
            // unnoticed. The three setup words were used in the first pass.
            EXPECT_EQ(session.m_WaitingMsgCount.load(), std::stoul(s.rest));
        } else if (s.op != "use" && s.op != "pin" && s.op != "admin") {
            ADD_FAILURE() << "unknown step " << s.op;
        }
    }
}

TEST_F(MenuFileCases, EveryCaseOfTheTable) {
    // Without this, an unreadable or empty table would run the loop zero times.
    ASSERT_FALSE(book_.cases.empty());
    for (size_t i = 0; i < book_.cases.size(); ++i) {
        const Case& c = book_.cases[i];
        SCOPED_TRACE("case \"" + c.name + "\" (line " + std::to_string(c.line) + ")");
        RunCase(c, i);
    }
}

// crudini's reading of a file: "[ section ] key = value" per value.
std::vector<std::string> Crudini(const fs::path& file) {
    std::vector<std::string> lines;
    // The path is quoted for the shell, which would otherwise split it at spaces.
    std::FILE* p = popen(("crudini --get --format=lines '" + file.string() + "'").c_str(), "r");
    if (p == nullptr) return lines;
    char buffer[1024];
    while (std::fgets(buffer, sizeof buffer, p) != nullptr) {
        // fgets takes at most 1023 characters at a time; a longer line would arrive as several
        // entries.
        std::string l = buffer;
        while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
        lines.push_back(l);
    }
    EXPECT_EQ(pclose(p), 0) << file;
    return lines;
}

// The menu keys of the table's files and of the shipped English menus read
// alike by crudini and the profile functions, where the value is plain (no
// quotes, which crudini keeps). crudini takes indented lines for
// continuations: files marked "indented" are not offered to it.
TEST_F(MenuFileCases, CrudiniReadsTheMenuKeysAlike) {
    std::map<std::string, MenuFileText> files;
    for (const auto& [name, file] : book_.files) {
        if (!file.indented) files[name] = file;
    }
    {
        std::ifstream in(SourceDir() + "/agent/ivr/English/Menu.cfg", std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        // Joins the shipped file to the table's files under its own name, read in binary so that
        // its line ends reach both readers unchanged.
        files["shipped"].text = text.str();
    }
    // "[ Main ] Repeat = 3" yields Main, Repeat and 3. Lines of another shape, such as a key with
    // a hyphen, are passed over.
    const std::regex entry(R"(\[ (.*) \] (\w+) = (.*))");
    int compared = 0;
    for (const auto& [name, file] : files) {
        const fs::path path = base_ / "crudini" / (name + ".cfg");
        WriteFile(path, file.text);
        const std::vector<std::string> lines = Crudini(path);
        EXPECT_FALSE(lines.empty()) << name;
        for (const std::string& line : lines) {
            std::smatch m;
            if (!std::regex_match(line, m, entry)) continue;
            const std::string section = m[1], key = m[2], value = m[3];
            bool menuKey = false;
            for (const char* k :
                 {"Type", "SelectionTimeout", "Repeat", "Mask", "Prompt", "SubMenus"})
                menuKey |= strcasecmp(k, key.c_str()) == 0;
            if (!menuKey || value.find('"') != std::string::npos) continue;
            char ours[512];
            // The default text makes a key that crudini sees and the profile function does not
            // show up as a mismatch, not as an empty value.
            GetPrivateProfileStringA(section.c_str(), key.c_str(), "(missing)", ours, sizeof ours,
                                     path.string().c_str());
            EXPECT_EQ(std::string(ours), value) << name << " [" << section << "] " << key;
            ++compared;
        }
    }
    // Guards against a run that passes because the filters above let next to nothing through.
    EXPECT_GT(compared, 50);
}

// Ranges, lists and malformed masks. Spaces are dropped, a range with one end missing admits the
// end it has, and a descending range such as "3-1" admits just its two ends, in the order written.
TEST(Mask, KeysAdmitted) {
    const struct {
        const char* text;
        const char* keys;
    } kCases[] = {
        {"0-9", "0123456789"}, {"1-3,*", "123*"}, {"1, 2 ,#", "12#"}, {"-5", "5"},   {"5-", "5"},
        {"1-3-", "123"},       {"*", "*"},        {"", ""},           {"3-1", "31"},
    };
    for (const auto& c : kCases) EXPECT_EQ(ParseMask(c.text), c.keys) << c.text;
}

}  // namespace
