// The simulator's register map. The input is the text of a map file. Checks that parsing never
// crashes and either gives a map or an error "m.json:LINE: reason" whose line lies inside the
// text; that a map that parses can be applied to a device; and that the device's tables,
// saved in the map format, parse again and come back unchanged.
#include <algorithm>
#include <string>

#include "cmd/cvl-sim/sim_map.h"
#include "fuzz/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 16384) return 0;  // the tables of a big map take long to compare; the parser is the target
  const std::string text(reinterpret_cast<const char*>(data), size);
  auto m = sim::ParseMap(text, "m.json");
  if (!m) {
    const std::string& e = m.error().message();
    FUZZ_CHECK(e.rfind("m.json:", 0) == 0, e);
    const size_t colon = e.find(':', 7);
    FUZZ_CHECK(colon != std::string::npos, e);
    const int line = std::stoi(e.substr(7, colon - 7));
    const int lines = 1 + static_cast<int>(std::count(text.begin(), text.end(), '\n'));
    FUZZ_CHECK(line >= 1 && line <= lines, e);
    return 0;
  }
  auto dev = modbus::NewServer(0);
  sim::ApplyMap(*m, *dev);
  dev->Lock();
  const std::string saved = sim::SaveTablesLocked(*dev);
  dev->Unlock();
  auto back = sim::ParseMap(saved, "saved.json");
  FUZZ_CHECK(back.has_value(), back ? "" : back.error().message());
  auto again = modbus::NewServer(0);
  sim::ApplySaved(*back, *again);
  FUZZ_CHECK(again->Units.size() == dev->Units.size(), "units");
  const modbus::Tables& a = dev->Units.empty() ? static_cast<const modbus::Tables&>(*dev) : *dev->Units.begin()->second;
  const modbus::Tables& b = again->Units.empty() ? static_cast<const modbus::Tables&>(*again) : *again->Units.begin()->second;
  FUZZ_CHECK(a.Holding == b.Holding && a.Input == b.Input && a.Coils == b.Coils && a.Discrete == b.Discrete, "tables");
  return 0;
}
