// What the property sheet's pages share: the call state from the sheet
// (IMonitorPage), the reload before the configuration is shown, and the
// sheet they belong to.
#pragma once

#include "platform/desktop/dialog.h"

class CPropSheet;

class IMonitorPage {
  public:
    virtual ~IMonitorPage() = default;
    // Keeps the flag; editing controls are disabled while a call is active.
    virtual void SetCallActive(bool active) = 0;
};

class CMonitorPage : public PropertyPage, public IMonitorPage {
  public:
    explicit CMonitorPage(int dialog_id);
    // Loads the page from the settings (the sheet calls it before showing
    // the configuration); nothing happens before the page's window exists.
    virtual void OnReset() {}
    void SetSheet(CPropSheet* sheet) { m_pSheet = sheet; }
    CPropSheet* Sheet() const { return m_pSheet; }
    int DialogId() const { return m_DialogId; }
    void SetHelpFlag(bool on) { m_bHelpFlag = on; }
    bool CallActive() const { return m_bCallActive; }

  protected:
    bool DoNotTranslate() const;
    // F1 on a control opens the program's help file at its contents.
    LRESULT WindowProc(UINT message, WPARAM wparam, LPARAM lparam) override;

    CPropSheet* m_pSheet = nullptr;
    bool m_bInitialized = false;
    bool m_bCallActive = false;
    bool m_bHelpFlag = false;

  private:
    int m_DialogId;
};
