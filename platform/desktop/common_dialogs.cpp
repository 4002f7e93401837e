/*
 * Turns message boxes, file and folder pickers and menus into one blocking question and returns
 * its answer. MessageBoxA, BrowseFolder and ChooseFile fill a BoxRequest and pass it to Ask, which
 * calls the installed responder or, when there is none, runs a modal BoxDialog. That dialog is
 * answered through DialogInspector, which parses a text request, works the dialog's own controls
 * and replies in text. A button pressed that way ends in BoxDialog::OnCommand, which closes the
 * dialog and lets AskOnDesktop return. The responder is shared state, read and replaced under
 * g_mutex.
 */
#include "platform/desktop/common_dialogs.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sstream>
#include <vector>

#include "platform/desktop/dialog.h"
#include "platform/desktop/keyboard.h"
#include "platform/desktop/mouse.h"
#include "platform/desktop/shell.h"
#include "platform/desktop/shell_tray.h"
#include "platform/desktop/tooltip.h"

namespace mirel::desktop {
namespace {

constexpr int kTextId = 0xFFFF;
constexpr int kIconId = 20;
// AskOnDesktop creates the edit under this id, OnCommand reads it back and DialogInspector types
// into it, so the three must agree.
constexpr int kPathId = 0x3744;

std::mutex g_mutex;
Responder g_responder;

struct Button {
    int id;
    const char* name;
};

std::vector<Button> ButtonsOf(UINT type) {
    switch (type & MB_TYPEMASK) {
        case MB_OKCANCEL:
            return {{IDOK, "OK"}, {IDCANCEL, "Cancel"}};
        case MB_ABORTRETRYIGNORE:
            return {{IDABORT, "Abort"}, {IDRETRY, "Retry"}, {IDIGNORE, "Ignore"}};
        case MB_YESNOCANCEL:
            return {{IDYES, "Yes"}, {IDNO, "No"}, {IDCANCEL, "Cancel"}};
        case MB_YESNO:
            return {{IDYES, "Yes"}, {IDNO, "No"}};
        case MB_RETRYCANCEL:
            return {{IDRETRY, "Retry"}, {IDCANCEL, "Cancel"}};
        // MB_OK and type values without a case both get a single OK, so a box has at least one
        // button to close it.
        default:
            return {{IDOK, "OK"}};
    }
}

// A request shown on the desktop until someone answers it.
class BoxDialog : public Dialog {
  public:
    BoxDialog(const BoxRequest& request, DialogTemplate tmpl)
        : Dialog(std::move(tmpl)), request_(request) {}
    const BoxRequest& Request() const { return request_; }
    // True for the file and folder kinds, the ones AskOnDesktop gives an edit control.
    bool TakesPath() const {
        return request_.kind != BoxRequest::kMessageBox && request_.kind != BoxRequest::kMenu;
    }
    bool IsMenu() const { return request_.kind == BoxRequest::kMenu; }
    const std::string& Path() const { return path_; }

  protected:
    BOOL OnCommand(WORD id, WORD code, HWND) override {
        if (code != BN_CLICKED) return FALSE;
        // The path is copied out before EndDialog, because AskOnDesktop reads it through Path()
        // once the modal loop is over. With any other button path_ stays empty.
        if (TakesPath() && id == IDOK) path_ = GetDlgItemText(kPathId);
        EndDialog(id);
        return TRUE;
    }

  private:
    BoxRequest request_;
    std::string path_;
};

// The text of a menu item without its '&' marks.
std::string PlainItemText(const std::string& text) {
    std::string plain;
    for (char c : text) {
        if (c != '&') plain += c;
    }
    return plain;
}

BoxAnswer AskOnDesktop(const BoxRequest& request) {
    // The template keeps bare char pointers, so icon, item_texts and the request's strings have to
    // stay alive until DoModal returns. That is why icon and item_texts are declared out here and
    // not inside the branches.
    std::string icon = IconName(request.icon);
    DialogTemplate t{request.caption.c_str(), {}};
    std::vector<std::string> item_texts;
    if (request.kind == BoxRequest::kMenu) {
        // One button per item: "<id>\t<text>" lines, "-" for a separator.
        std::istringstream lines(request.text);
        std::string line;
        std::vector<std::pair<int, std::string>> items;
        while (std::getline(lines, line)) {
            const size_t tab = line.find('\t');
            // Drops separators too, as "-" has no tab. "5\tOpen" becomes id 5 with the text
            // "Open".
            if (tab == std::string::npos) continue;
            items.emplace_back(std::atoi(line.substr(0, tab).c_str()), line.substr(tab + 1));
        }
        // Reserved up front because a growing vector would move its strings, and the c_str()
        // pointers already stored in the template could then dangle.
        item_texts.reserve(items.size());
        for (auto& item : items) {
            item_texts.push_back(item.second);
            t.controls.push_back({item.first, ControlKind::kPushButton, item_texts.back().c_str()});
        }
        // Gives a menu a way to be dismissed without choosing an item.
        t.controls.push_back({IDCANCEL, ControlKind::kPushButton, "Cancel"});
    } else if (request.kind == BoxRequest::kMessageBox) {
        if (!icon.empty()) t.controls.push_back({kIconId, ControlKind::kPicture, icon.c_str()});
        t.controls.push_back({kTextId, ControlKind::kStatic, request.text.c_str()});
        for (const Button& b : ButtonsOf(request.buttons)) {
            t.controls.push_back({b.id, ControlKind::kPushButton, b.name});
        }
    } else {
        // A picker without status text gets no empty label.
        if (!request.text.empty()) {
            t.controls.push_back({kTextId, ControlKind::kStatic, request.text.c_str()});
        }
        t.controls.push_back({kPathId, ControlKind::kEdit, request.path.c_str()});
        t.controls.push_back({IDOK, ControlKind::kPushButton, "OK"});
        t.controls.push_back({IDCANCEL, ControlKind::kPushButton, "Cancel"});
    }
    BoxDialog box(request, t);
    BoxAnswer answer;
    answer.button = static_cast<int>(box.DoModal(request.owner));
    // The order of these two lines matters: a -1 from DoModal first becomes IDCANCEL, and for a
    // menu IDCANCEL then becomes 0. Callers thus get a cancelled answer, not a -1 they would have
    // to know about.
    if (answer.button == -1) answer.button = IDCANCEL;
    if (request.kind == BoxRequest::kMenu && answer.button == IDCANCEL) answer.button = 0;
    answer.path = box.Path();
    return answer;
}

// The dialog that holds control id: a sheet's active page holds those the
// sheet has not (they are reached through the sheet).
Dialog* ControlOwner(Dialog* d, int id) {
    // The sheet's own controls win over the page's. With no active page the sheet itself is
    // returned, and the caller's lookup then finds nothing.
    auto* sheet = dynamic_cast<PropertySheet*>(d);
    if (sheet != nullptr && d->Item(id) == nullptr && sheet->GetActivePage() != nullptr) {
        return sheet->GetActivePage();
    }
    return d;
}

// "mouse move|down|up|click <id>" (id 0: the dialog's own margin, no
// control) and "mouse away" (off every window): the cursor goes to the
// middle of the control and the button acts there. The answer: the cursor
// shown, then the tips shown.
std::string MouseRequest(Dialog* d, std::istringstream& in) {
    std::string action;
    in >> action;
    // Stays at this far-off point for "away", which takes no id.
    POINT point{-10000, -10000};
    if (action != "away") {
        int id = -1;
        if ((action != "move" && action != "down" && action != "up" && action != "click") ||
            !(in >> id)) {
            return "error: usage: mouse move|down|up|click <id> | mouse away\n";
        }
        if (id == 0) {
            // Half the margin in from the client area's corner. ClientToScreen is needed because
            // MouseInput is given screen coordinates, which GetWindowRect below already delivers.
            point = POINT{kDialogMargin / 2, kDialogMargin / 2};
            ClientToScreen(d->GetSafeHwnd(), &point);
        } else {
            const HWND control = ControlOwner(d, id)->GetDlgItem(id);
            RECT rect;
            if (control == 0 || !GetWindowRect(control, &rect))
                return "error: no control " + std::to_string(id) + "\n";
            point = POINT{(rect.left + rect.right) / 2, (rect.top + rect.bottom) / 2};
        }
    }
    // The move comes first, so the cursor is already over the control when the button acts.
    // "click" passes both conditions below and sends down, then up; the cursor and tips are read
    // only after that.
    MouseInput(WM_MOUSEMOVE, point);
    if (action == "down" || action == "click") MouseInput(WM_LBUTTONDOWN, point);
    if (action == "up" || action == "click") MouseInput(WM_LBUTTONUP, point);
    std::string answer = "cursor " + CursorName(GetCursor()) + "\n";
    for (const std::string& tip : ShownTips()) answer += tip + "\n";
    return answer;
}

}  // namespace

BoxAnswer Ask(const BoxRequest& request) {
    // The responder is copied under the lock and called after it is released. It may therefore
    // block, call Ask again or call SetResponder without deadlocking on g_mutex. A call already
    // under way keeps using its copy after a replacement.
    Responder responder;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        responder = g_responder;
    }
    if (responder) return responder(request);
    return AskOnDesktop(request);
}

// An empty responder tests false in Ask, which sends later requests back to the desktop.
void SetResponder(Responder responder) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_responder = std::move(responder);
}

// Joins the names with commas and no spaces: MB_YESNO gives "Yes,No".
std::string ButtonNames(UINT type) {
    std::string out;
    for (const Button& b : ButtonsOf(type)) out += (out.empty() ? "" : ",") + std::string(b.name);
    return out;
}

// Ignores case, so "yes" gives 6. The ids start at 1, which leaves 0 free to mean unknown.
int ButtonId(const std::string& name) {
    static const Button kAll[] = {{IDOK, "OK"},       {IDCANCEL, "Cancel"}, {IDABORT, "Abort"},
                                  {IDRETRY, "Retry"}, {IDIGNORE, "Ignore"}, {IDYES, "Yes"},
                                  {IDNO, "No"}};
    for (const Button& b : kAll) {
        if (strcasecmp(b.name, name.c_str()) == 0) return b.id;
    }
    return 0;
}

// Masks the type itself, so a full message box type works as well: 0x34 & 0xF0 is 0x30, "warning".
std::string IconName(UINT type) {
    switch (type & MB_ICONMASK) {
        case MB_ICONERROR:
            return "error";
        case MB_ICONQUESTION:
            return "question";
        case MB_ICONWARNING:
            return "warning";
        case MB_ICONINFORMATION:
            return "information";
        default:
            return "";
    }
}

bool BrowseFolder(const FolderRequest& request, std::string* chosen) {
    BoxRequest r;
    r.kind = BoxRequest::kFolder;
    r.owner = request.owner;
    r.caption = request.title;
    r.text = request.status_text;
    r.path = request.initial_folder;
    // The picker's flags travel in the buttons field. AskOnDesktop reads that field only for
    // message boxes, so the flags matter to a responder alone.
    r.buttons = request.flags;
    BoxAnswer a = Ask(r);
    // OK with an empty path counts as cancelled, and *chosen is then left untouched. On success
    // chosen must not be null.
    if (a.button != IDOK || a.path.empty()) return false;
    *chosen = a.path;
    return true;
}

bool ChooseFile(bool save, HWND owner, const std::string& title, const std::string& initial,
                const std::string& filter, std::string* chosen) {
    BoxRequest r;
    r.kind = save ? BoxRequest::kFileSave : BoxRequest::kFileOpen;
    r.owner = owner;
    r.caption = title;
    r.path = initial;
    // Passed on for a responder; the desktop dialog builds no control from it and does not narrow
    // what can be typed.
    r.filter = filter;
    BoxAnswer a = Ask(r);
    if (a.button != IDOK || a.path.empty()) return false;
    *chosen = a.path;
    return true;
}

// "abc" measures 24 by 16. Null measures like an empty string: no width, but still one line high.
SIZE_W TextExtent(const char* text) {
    int n = text != nullptr ? static_cast<int>(std::strlen(text)) : 0;
    return SIZE_W{n * kCharWidth, kCharHeight};
}

std::string DialogInspector(HWND hwnd, const std::string& request) {
    std::istringstream in(request);
    std::string verb;
    in >> verb;
    // "tray" and "shell" are handled before the handle is looked up, since they must also work on
    // a window that is not a dialog.
    if (verb == "tray") {
        std::string sub;
        if (!(in >> sub)) return RenderTray();
        UINT id = 0;
        UINT mouse = 0;
        if (sub != "click" || !(in >> id >> mouse))
            return "error: usage: tray [click <id> <mouse>]\n";
        for (const TrayIcon& icon : TrayIcons()) {
            // An icon without a callback message has nobody to tell and is passed over. The icon
            // id goes in wParam and the mouse message in lParam. As the message is posted, "ok"
            // means queued, not handled.
            if (icon.id == id && icon.callback != 0) {
                return PostMessageA(icon.hwnd, icon.callback, id, mouse) ? "ok\n"
                                                                         : "error: not delivered\n";
            }
        }
        return "error: no icon " + std::to_string(id) + "\n";
    }
    if (verb == "shell") return RenderShellRequests();
    Dialog* d = Dialog::FromHandle(hwnd);
    if (d == nullptr) return "error: not a dialog\n";
    if (verb == "show") {
        PaintPending();  // as a person would see it
        return d->Render();
    }
    if (verb == "minimize" || verb == "restore" ||
        verb == "contexthelp") {  // the caption's buttons
        SendMessageA(d->GetSafeHwnd(), WM_SYSCOMMAND,
                     verb == "minimize"  ? SC_MINIMIZE
                     : verb == "restore" ? SC_RESTORE
                                         : SC_CONTEXTHELP,
                     0);
        return "ok\n";
    }
    auto target = [&](int id) { return ControlOwner(d, id); };
    std::string rest;
    if (verb == "answer") {
        auto* box = dynamic_cast<BoxDialog*>(d);
        // Takes the rest of the line, so paths and item texts may contain spaces; only leading
        // blanks are lost.
        std::getline(in >> std::ws, rest);
        if (box == nullptr) return "error: not a message box or file dialog\n";
        // Tested before the kinds are told apart, so in a path dialog the word "cancel" cancels
        // and is not typed as a path.
        if (strcasecmp(rest.c_str(), "cancel") == 0) {
            return box->Click(IDCANCEL) ? "ok\n" : "error: no Cancel button\n";
        }
        if (box->IsMenu()) {
            for (const Control& c : box->Controls()) {
                const std::string text = GetWindowTextString(c.hwnd);
                // An item "&Open" with id 5 is matched by "open", "&Open" or "5", and the first
                // match is taken. The added Cancel button is left out, having been dealt with
                // above.
                if (c.id != IDCANCEL &&
                    (strcasecmp(PlainItemText(text).c_str(), PlainItemText(rest).c_str()) == 0 ||
                     std::to_string(c.id) == rest)) {
                    return box->Click(c.id) ? "ok\n" : "error: not taken\n";
                }
            }
            return "error: no menu item \"" + rest + "\"\n";
        }
        if (box->TakesPath()) {
            // OK is clicked only if the typing worked; that click makes OnCommand pick up the text
            // just typed.
            return box->Type(kPathId, rest) && box->Click(IDOK) ? "ok\n" : "error: not taken\n";
        }
        // ButtonId knows names this box may not show, so a known name is not enough: Click's
        // result decides too.
        int id = ButtonId(rest);
        return id != 0 && box->Click(id) ? "ok\n" : "error: no button \"" + rest + "\"\n";
    }
    if (verb == "key") {
        std::string keys;
        if (!(in >> keys)) return "error: usage: key <keys> [<id>]\n";
        int focus = 0;
        // The id is optional. Without one the focus stays where it is.
        if (in >> focus) {
            Dialog* owner = target(focus);
            const HWND control = owner->GetDlgItem(focus);
            if (control == 0 || !IsWindowVisible(control) || !IsWindowEnabled(control)) {
                return "error: control " + std::to_string(focus) + " cannot take the keys\n";
            }
            SetFocus(control);
        }
        return PressKeys(d->GetSafeHwnd(), keys) ? "ok\n" : "error: no keys \"" + keys + "\"\n";
    }
    // Goes ahead of the common id parsing below because "mouse away" has no id and the action word
    // comes first.
    if (verb == "mouse") return MouseRequest(d, in);
    int id = 0;
    if (!(in >> id)) return "error: usage: click|type|select <id> ...\n";
    bool ok = false;
    if (verb == "click") {
        ok = target(id)->Click(id);
    } else if (verb == "type") {
        // With nothing after the id, rest stays empty and an empty text is typed.
        std::getline(in >> std::ws, rest);
        ok = target(id)->Type(id, rest);
    } else if (verb == "select") {
        int index = 0;
        // A missing or non-numeric index fails here before Select is called.
        ok = static_cast<bool>(in >> index) && target(id)->Select(id, index);
    } else {
        return "error: unknown request \"" + verb + "\"\n";
    }
    return ok ? "ok\n" : "error: control " + std::to_string(id) + " cannot do that\n";
}

}  // namespace mirel::desktop

// Null text becomes empty and a null caption becomes "Error". The type is split by its masks and
// bits outside them are dropped: 0x124 gives icon 0x20 and buttons 0x4.
int MessageBoxA(HWND owner, LPCSTR text, LPCSTR caption, UINT type) {
    mirel::desktop::BoxRequest r;
    r.kind = mirel::desktop::BoxRequest::kMessageBox;
    r.owner = owner;
    r.text = text != nullptr ? text : "";
    r.caption = caption != nullptr ? caption : "Error";
    r.icon = type & MB_ICONMASK;
    r.buttons = type & MB_TYPEMASK;
    return mirel::desktop::Ask(r).button;
}
