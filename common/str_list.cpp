/*
 * Keeps an array of strdup copies that the list owns, enlarged by realloc at each add and freed as
 * a whole.
 */
#include "common/str_list.h"

#include <cstdlib>
#include <cstring>

CStrList::~CStrList() {
    RemoveAll();
}

BOOL CStrList::Add(const char* text) {
    char* copy = strdup(text != nullptr ? text : "");
    if (copy == nullptr) return FALSE;
    // Held in a local first: when realloc fails the old array is still valid, and m_ppItems must
    // go on pointing to it.
    auto** grown = static_cast<char**>(std::realloc(m_ppItems, (m_dwCount + 1) * sizeof(char*)));
    if (grown == nullptr) {
        std::free(copy);
        return FALSE;
    }
    m_ppItems = grown;
    m_ppItems[m_dwCount++] = copy;
    return TRUE;
}

const char* CStrList::GetAt(DWORD index) const {
    return index < m_dwCount ? m_ppItems[index] : nullptr;
}

void CStrList::RemoveAll() {
    for (DWORD i = 0; i < m_dwCount; ++i) std::free(m_ppItems[i]);
    std::free(m_ppItems);
    m_ppItems = nullptr;
    m_dwCount = 0;
}
