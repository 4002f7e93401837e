/*
 * Holds the fixed user-interface data of the monitor as in-memory tables and offers small lookups
 * over them. MakeDialogs builds one map from dialog id to a template plus its combo box lists,
 * Dialogs keeps the single built copy, and MonitorDialog hands out references into it.
 * FillResourceLists takes the lists from that same map and sends them to a live dialog as combo
 * box messages, so the template and its lists stay paired under one id. The tray menu, the string
 * lookup and the softphone names stand apart from the map. Softphone names and indexes convert
 * both ways through one array whose order is the numbering.
 */
#include "monitor/monitor_resources.h"

#include <cstring>
#include <map>

namespace {

using K = ControlKind;
// The one-letter aliases keep the control rows below narrow. They fill the fourth value of a row
// and combine with |, as in H | D or kCtlDigitsOnly | H; a row that stops after its text gives no
// flags.
constexpr uint32_t H = kCtlHidden;
constexpr uint32_t D = kCtlDisabled;
constexpr uint32_t G = kCtlGroup;

// There is no "#3" here, so from position 3 on the position and the digit differ: position 3 is
// "#4" and position 5 is "#6". Code that works from a selected position has to look the text up
// rather than use the position as the digit.
const std::vector<const char*> kSequences0To6 = {"#0", "#1", "#2", "#4", "#5", "#6"};
// Here position and digit agree, from "#0" at 0 to "#9" at 9. Both sequence vectors are
// constructed during start-up and copied into the map by MakeDialogs, so the map must not be built
// before they exist.
const std::vector<const char*> kSequences0To9 = {"#0", "#1", "#2", "#3", "#4",
                                                 "#5", "#6", "#7", "#8", "#9"};

// g++ 12 at -O3 reports the brace-initialised temporaries below as "may be
// used uninitialized" when it inlines their destructors; they are fully
// initialised. Silenced for this table only.
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ < 13
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
// Builds the whole map by value, one assignment for each dialog id. Each entry has two parts: the
// template, which is a title and its control rows, and then the combo box lists, matched to the
// rows by control id. Control ids are unique only inside one dialog: 147 is the PSTN/VOIP choice
// on the General page but a ring count under Call handling. A lookup by control id therefore
// always needs the dialog id too.
std::map<int, DialogResource> MakeDialogs() {
    std::map<int, DialogResource> d;
    // Combo box 203 has no entry in the lists, so FillResourceLists leaves it untouched; the other
    // five combo boxes are filled from here. Rows marked H begin hidden, and their placeholder
    // texts such as "P1" appear in two sets, 2089 to 2091 and 2222 to 2224.
    d[IDD_CONFIG_PAGE] = {{"General",
                           {
                               {2023, K::kStatic, "&Initiate VoIP call:"},
                               {2027, K::kStatic, "&PSTN/VOIP Switch Sequence"},
                               {146, K::kComboBox, ""},
                               {1998, K::kStatic, "&Send key:"},
                               {143, K::kComboBox, ""},
                               {1999, K::kStatic, "Call &waiting sequence:"},
                               {149, K::kComboBox, ""},
                               {2000, K::kStatic, "&Conference key sequence:"},
                               {150, K::kComboBox, ""},
                               {2088, K::kStatic, "Soft &phone type:"},
                               {203, K::kComboBox, ""},
                               {2026, K::kStatic, "&Default Mode"},
                               {147, K::kComboBox, ""},
                               {198, K::kPushButton, "&Restore Defaults"},
                               {2025, K::kPushButton, "Advanced"},
                               {192, K::kCheckBox, "Enable Agent UI", H},
                               {2113, K::kCheckBox, "", H},
                               {2024, K::kPushButton, "Disable Translation", H},
                               {194, K::kPicture, ""},
                               {2007, K::kStatic, ""},
                               {2089, K::kStatic, "P1", H},
                               {2090, K::kStatic, "P2", H},
                               {2091, K::kStatic, "P3", H},
                               {2222, K::kStatic, "P1", H},
                               {2223, K::kStatic, "P2", H},
                               {2224, K::kStatic, "P3", H},
                           }},
                          {{146, {"##", "#*"}},
                           {143, {"*", "#"}},
                           {149, kSequences0To6},
                           {150, kSequences0To6},
                           {147, {"PSTN", "VOIP"}}}};
    // The dialog has no combo box, so its list part is empty and FillResourceLists sends it no
    // messages.
    d[IDD_RING_SETTINGS] = {{"Ring",
                             {
                                 {2201, K::kGroupBox, "Ring"},
                                 {2202, K::kSlider, ""},
                                 {2207, K::kCheckBox, "Test"},
                                 {2208, K::kPushButton, "Restore defaults"},
                                 {IDOK, K::kPushButton, "OK"},
                                 {IDCANCEL, K::kPushButton, "Cancel"},
                             }},
                            {}};
    // These vectors are locals, but the map keeps its own copies of them, and the pointers inside
    // refer to string literals that live as long as the program. Nothing dangles once the function
    // returns.
    std::vector<const char*> rings0To10 = {"0", "1", "2", "3", "4", "5", "6", "7", "8", "9", "10"};
    std::vector<const char*> rings1To10(rings0To10.begin() + 1, rings0To10.end());
    // Two parallel sets of choices, one for Internet calls and one for PSTN calls. G marks the
    // first radio button of each set, 2168 and 2171, and appears again on group box 2086 after the
    // second set; keep the row order when adding buttons, or a button lands in the wrong set. The
    // ring lists start at different values: position 4 is "4" in combo box 140 but "5" in 147,
    // because the PSTN list has no "0".
    d[IDD_CALLFW_PAGE] = {{"Call handling",
                           {
                               {2010, K::kGroupBox, "Incoming Internet calls"},
                               {2168, K::kRadioButton, "&Just ring handset", G},
                               {2170, K::kRadioButton, "A&nswering machine"},
                               {2081, K::kRadioButton, "&Call forward"},
                               {2169, K::kStatic, "to:"},
                               {139, K::kEdit, ""},
                               {2011, K::kStatic, "&Rings before response:"},
                               {140, K::kComboBox, ""},
                               {2180, K::kCheckBox, "&Enable administrative mode"},
                               {2013, K::kGroupBox, "Triggered by PSTN calls"},
                               {2171, K::kRadioButton, "J&ust ring handset", G},
                               {2172, K::kRadioButton, "Ans&wering machine"},
                               {2079, K::kRadioButton, "Call &forward"},
                               {2173, K::kStatic, "to:"},
                               {148, K::kEdit, ""},
                               {2014, K::kStatic, "R&ings before response:"},
                               {147, K::kComboBox, ""},
                               {2181, K::kCheckBox, "Enable ad&ministrative mode"},
                               {2086, K::kGroupBox, "Administrative mode", G},
                               {2087, K::kStatic, "&Pin number:"},
                               {2078, K::kEdit, "", kCtlDigitsOnly | kCtlMasked},
                               {2083, K::kStatic, "&Switch to call forward after:", H},
                               {2077, K::kEdit, "", kCtlDigitsOnly | H},
                               {2085, K::kStatic, "sec", H},
                               {2163, K::kGroupBox, "Power management"},
                               {2114, K::kCheckBox, "&Disable standby/hibernate"},
                               {2218, K::kCheckBox, "Wake-up on incoming PSTN call"},
                               {2196, K::kGroupBox, "Voice menu language"},
                               {2197, K::kStatic, "&Language:"},
                               {2198, K::kComboBox, ""},
                               {194, K::kPicture, ""},
                               {2016, K::kStatic, ""},
                           }},
                          {{140, rings0To10}, {147, rings1To10}}};
    // Check box 2159 begins both hidden and disabled, so showing it is not enough to make it
    // usable; both states have to be cleared. Buttons 2153 and 2154 carry no text in the template.
    d[IDD_CALL_RECORDER_PAGE] = {
        {"Call recorder",
         {
             {2160, K::kGroupBox, "Location"},
             {2155, K::kEdit, "", kCtlReadOnly},
             {2151, K::kPushButton, "..."},
             {2152, K::kPushButton, "&Open folder"},
             {2161, K::kGroupBox, "Automation"},
             {2179, K::kCheckBox, "Record &all calls"},
             {2159, K::kCheckBox, "Record &pass-through calls", H | D},
             {2162, K::kGroupBox, "Manual control"},
             {2153, K::kPushButton, ""},
             {2154, K::kPushButton, ""},
             {2163, K::kGroupBox, "Control keys", H},
             {2164, K::kStatic, "Start recording:"},
             {2165, K::kStatic, "Stop recording:"},
             {2166, K::kEdit, "", kCtlReadOnly},
             {2167, K::kEdit, "", kCtlReadOnly},
             {2220, K::kStatic, "Minimum free disk space [MB] for enabling recording:"},
             {2217, K::kEdit, ""},
             {194, K::kPicture, ""},
             {2007, K::kStatic, "Mirel Dovecall Gateway (Beta)"},
         }},
        {}};
    // Shared by two dialogs: the customer configuration uses both vectors and the answering
    // machine dialog further down reuses rings1To5, so they have to be declared ahead of both.
    std::vector<const char*> rings0To5 = {"0", "1", "2", "3", "4", "5"};
    std::vector<const char*> rings1To5(rings0To5.begin() + 1, rings0To5.end());
    // All the static labels begin hidden while the input controls begin visible. Combo boxes 2122
    // and 2123 take the full ten sequences, unlike the General page: position 3 is "#3" here and
    // "#4" there, so a position cannot be carried from one dialog to the other. Combo box 2124 has
    // no list and is not filled from the table. The two radio sets start at 2176 and 2177, where G
    // is set.
    d[IDD_CUSTOMER_CONFIG] = {{"Configuration",
                               {
                                   {2115, K::kStatic, "Initiate VoIP call:", H},
                                   {2116, K::kStatic, "Send key:", H},
                                   {2117, K::kStatic, "Call waiting sequence:", H},
                                   {2118, K::kStatic, "Conference key sequence:", H},
                                   {2119, K::kStatic, "Soft phone type:", H},
                                   {2126, K::kStatic, "", H},
                                   {2127, K::kStatic, "", H},
                                   {2134, K::kStatic, "", H},
                                   {2146, K::kStatic, "", H},
                                   {2147, K::kStatic, "Call forward", H},
                                   {2148, K::kStatic, "Call forward", H},
                                   {2149, K::kStatic, "Answering machine", H},
                                   {2150, K::kStatic, "Answering machine", H},
                                   {2151, K::kStatic, "Just ring handset", H},
                                   {2152, K::kStatic, "Just ring handset", H},
                                   {2153, K::kStatic, "Enable administrative mode", H},
                                   {2154, K::kStatic, "Enable administrative mode", H},
                                   {2129, K::kStatic, "Rings before response:", H},
                                   {2136, K::kStatic, "Rings before response:", H},
                                   {2131, K::kStatic, "Number to dial:", H},
                                   {2138, K::kStatic, "Number to dial:", H},
                                   {2090, K::kStatic, "Pin number", H},
                                   {2120, K::kComboBox, ""},
                                   {2121, K::kComboBox, ""},
                                   {2122, K::kComboBox, ""},
                                   {2123, K::kComboBox, ""},
                                   {2124, K::kComboBox, ""},
                                   {2176, K::kRadioButton, "", G},
                                   {2174, K::kRadioButton, ""},
                                   {2128, K::kRadioButton, ""},
                                   {2130, K::kComboBox, ""},
                                   {2132, K::kEdit, ""},
                                   {2181, K::kCheckBox, ""},
                                   {2177, K::kRadioButton, "", G},
                                   {2178, K::kRadioButton, ""},
                                   {2135, K::kRadioButton, ""},
                                   {2137, K::kComboBox, ""},
                                   {2139, K::kEdit, ""},
                                   {2182, K::kCheckBox, ""},
                                   {2084, K::kEdit, "", kCtlDigitsOnly | kCtlMasked},
                                   {2143, K::kPushButton, "Apply"},
                                   {2141, K::kPushButton, "Restore"},
                                   {2144, K::kCheckBox, "Help"},
                                   {IDCANCEL, K::kPushButton, "Close"},
                               }},
                              {{2120, {"##", "#*"}},
                               {2121, {"*", "#"}},
                               {2122, kSequences0To9},
                               {2123, kSequences0To9},
                               {2130, rings0To5},
                               {2137, rings1To5}}};
    // Only 2186 and 2188 are filled from the lists; the hidden combo box 2193 has none. The ring
    // list starts at "1", so position 0 means one ring. Id 2144 is a push button here but a check
    // box in the customer configuration.
    d[IDD_QUILLTAM] = {{"QuillTAM Configuation",
                        {
                            {2194, K::kGroupBox, "General Settings"},
                            {2185, K::kStatic, "Switch to answering machine:"},
                            {2186, K::kComboBox, ""},
                            {2187, K::kStatic, "Rings before answering:"},
                            {2188, K::kComboBox, ""},
                            {2195, K::kGroupBox, "Remote Access"},
                            {2189, K::kStatic, "Enabled"},
                            {2190, K::kCheckBox, ""},
                            {2191, K::kStatic, "Pin number:"},
                            {2192, K::kEdit, "", kCtlMasked},
                            {2193, K::kComboBox, "", H},
                            {2143, K::kPushButton, "Apply"},
                            {IDCANCEL, K::kPushButton, "Close"},
                            {2144, K::kPushButton, "Help", H},
                            {2141, K::kPushButton, "Restore", H},
                            {2183, K::kPushButton, "&A", H},
                            {2184, K::kPushButton, "&D", H},
                        }},
                       {{2186, {"##", "#*"}}, {2188, rings1To5}}};
    // The picture row is the only one to give a fifth value, so it must spell out 0 for the flags
    // in between, as the values are matched by position.
    d[IDD_ABOUTBOX] = {{"About MirelAgent",
                        {
                            {2216, K::kPicture, "", 0, 138},
                            {2211, K::kStatic, "Mirel - Dovecall Gateway"},
                            {2212, K::kStatic, "Copyright Mirel (C) 2006"},
                            {2213, K::kStatic, "Version 1.00.00"},
                            {2214, K::kStatic, "Mirel"},
                            {2215, K::kStatic, "http://www.mirel.example"},
                            {IDOK, K::kPushButton, "OK"},
                        }},
                       {}};
    return d;
}
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ < 13
#pragma GCC diagnostic pop
#endif

// The map is built on the first call and kept in a function-local static, which C++11 and later
// initialise exactly once even when threads race to the first call. It is const from then on, so
// references into it stay valid until static objects are destroyed at exit.
const std::map<int, DialogResource>& Dialogs() {
    static const std::map<int, DialogResource> dialogs = MakeDialogs();
    return dialogs;
}

// Position is the softphone index, so reordering or inserting names changes what an existing index
// means; "SKYPE" is 0 and "TelTel" is 10. The declared size makes an extra name a compile error,
// but a missing one would leave a null pointer that SoftphoneIndexOf passes to strcmp.
constexpr const char* kSoftphoneNames[kSoftphoneNameCount] = {
    "SKYPE", "QQ",        "THINKIT", "DELTA_THREE", "EYEBEAM", "GOOGLE",
    "YAHOO", "Fern Wick", "TAM",     "Transparent", "TelTel"};

}  // namespace

// An id with no entry makes at() throw std::out_of_range rather than add an empty dialog, so
// callers must pass one of the IDD_ ids the map holds. The result refers to the shared table and
// is not the caller's to free.
const DialogResource& MonitorDialog(int id) {
    return Dialogs().at(id);
}

// The dialog's controls need to exist by the time this runs, as the lists travel as messages to
// them. The id must belong to the dialog passed in, since control ids repeat across templates, and
// an unknown id throws through MonitorDialog.
void FillResourceLists(Dialog& dialog, int id) {
    for (const ResourceList& list : MonitorDialog(id).lists) {
        // Clearing first lets the function run again without doubling the entries. It also drops
        // the current selection, so a selection has to be set after the fill.
        dialog.SendDlgItemMessage(list.id, CB_RESETCONTENT, 0, 0);
        for (const char* item : list.items) {
            // The message carries the text pointer as an integer in its last parameter. Items go
            // in table order, which gives an unsorted combo box the same positions as the vector.
            dialog.SendDlgItemMessage(list.id, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(item));
        }
    }
}

// The row with id 0 and a null text stands between Configure and Exit and names no command, so
// code that walks these rows must accept a null text.
void RegisterMonitorMenus() {
    RegisterMenuResource(IDR_TRAY_MENU, {{ID_APP_ABOUT, "About"},
                                         {ID_CONFIGURE, "&Configure"},
                                         {0, nullptr},
                                         {ID_APP_EXIT, "E&xit"}});
}

// The result is never null and points to a literal, so callers can use it directly and must not
// free it. Another string id needs its own case here.
const char* MonitorString(UINT id) {
    return id == IDS_COMPANY_NAME ? "Halvern" : "";
}

// The index is unsigned, so one bound check covers every bad value: 10 gives "TelTel", 11 gives
// "", and a -1 converted to DWORD becomes a huge number and also gives "".
const char* SoftphoneName(DWORD index) {
    return index < kSoftphoneNameCount ? kSoftphoneNames[index] : "";
}

// Compares the names in table order, exactly and with case, so "SKYPE" gives 0 while "skype" gives
// 11. A null name skips strcmp on each pass and ends at the same 11. For indexes 0 to 10 this
// undoes SoftphoneName, as the names are all different.
DWORD SoftphoneIndexOf(const char* name) {
    for (DWORD i = 0; i < kSoftphoneNameCount; ++i) {
        if (name != nullptr && std::strcmp(kSoftphoneNames[i], name) == 0) return i;
    }
    // This value must stay equal to kSoftphoneNameCount. It is then one past the last index, and
    // SoftphoneName turns it back into ""; if the table grew alone, 11 would name a real entry.
    return 11;
}
