// A Linux test is under Wine when its programs are started through it (CV_LAUNCHER).
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>

#include "tests/support/wine.h"

namespace testsupport {

bool UnderWine() {
  const char* launcher = std::getenv("CV_LAUNCHER");
  std::istringstream in(launcher != nullptr ? launcher : "");
  for (std::string w; in >> w;) {
    if (std::filesystem::path(w).filename().string().starts_with("wine")) return true;
  }
  return false;
}

bool WindowsBuild() { return false; }

}  // namespace testsupport
