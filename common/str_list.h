// CStrList: a list of heap copies of texts, grown one entry at a time.
#pragma once

#include "platform/winbase/windows_types.h"

class CStrList {
  public:
    CStrList() = default;
    virtual ~CStrList();
    CStrList(const CStrList&) = delete;
    CStrList& operator=(const CStrList&) = delete;

    // Appends a copy; FALSE when memory runs out.
    BOOL Add(const char* text);
    // The item, or null when index is not below the count.
    const char* GetAt(DWORD index) const;
    DWORD GetCount() const { return m_dwCount; }
    void RemoveAll();

  private:
    DWORD m_dwCount = 0;
    char** m_ppItems = nullptr;
};
