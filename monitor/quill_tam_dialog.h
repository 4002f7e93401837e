// CQuillTAMDialog: the answering-machine dialog (template 217), shown by
// Configure instead of the sheet when the adapter runs without a softphone
// (softphone type 8): the switch sequence, the rings before a line call is
// answered, remote access and its PIN.
#pragma once

#include <string>

#include "platform/desktop/dialog.h"

class CPropSheet;

class CQuillTAMDialog : public Dialog {
  public:
    CQuillTAMDialog(CPropSheet* owner, std::string key_path);

  protected:
    BOOL OnInitDialog() override;
    BOOL OnCommand(WORD id, WORD code, HWND control) override;
    void OnCancel() override;

  private:
    void Save();
    void UpdateControls();

    CPropSheet* m_pOwner;
    std::string m_KeyPath;
};
