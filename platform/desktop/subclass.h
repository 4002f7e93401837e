// A window of this process whose messages reach an object of the program
// first, as the class library's controls take over a dialog's control: the
// window procedure is replaced (GWLP_WNDPROC) and what the object does not
// take goes on to the window's own procedure (Default). The object lets go
// of the window when the window is destroyed or the object is.
#pragma once

#include "platform/desktop/window.h"

class SubclassedWindow {
  public:
    SubclassedWindow() = default;
    virtual ~SubclassedWindow();
    SubclassedWindow(const SubclassedWindow&) = delete;
    SubclassedWindow& operator=(const SubclassedWindow&) = delete;

    // False when the window is not there or this object already holds one.
    BOOL SubclassWindow(HWND hwnd);
    // The window's own procedure again.
    void UnsubclassWindow();
    HWND GetSafeHwnd() const { return m_hWnd; }

  protected:
    // Every message of the window; the default passes it on.
    virtual LRESULT WindowProc(UINT message, WPARAM wparam, LPARAM lparam);
    // The window's own procedure.
    LRESULT Default(UINT message, WPARAM wparam, LPARAM lparam);
    // After the window has been let go of (its destruction included).
    virtual void OnUnsubclassed() {}

    HWND m_hWnd = 0;

  private:
    static LRESULT Proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam);

    WNDPROC m_OldProc = nullptr;
};
