// A Windows program is under Wine when Wine's own ntdll export is there.
#include <windows.h>

#include "tests/support/wine.h"

namespace testsupport {

bool UnderWine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

bool WindowsBuild() { return true; }

}  // namespace testsupport
