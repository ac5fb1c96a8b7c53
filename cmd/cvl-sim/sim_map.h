// The simulator's register map: a JSON file with the starting values of the tables (numbers,
// 32-bit numbers and floats in two registers with their word order, texts two characters to a
// register, bits), the identification texts, per-unit sections, the faults to inject and
// whether the demo runs. The same format holds the tables that -save writes on stop.
// A bad file is refused with "FILE:LINE: reason". Plain functions; any thread may call them.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "cmd/cvl-sim/sim_motion.h"
#include "modbus/device.h"
#include "modbus/device_faults.h"

namespace sim {

// Values for one device: runs of consecutive entries from a start address.
struct DeviceValues {
  std::vector<std::pair<uint16_t, std::vector<uint8_t>>> coils, discrete;
  std::vector<std::pair<uint16_t, std::vector<uint16_t>>> holding, input;
  std::optional<std::string> vendor, product, revision;
  // "missing": holes in coils, discrete, holding and input, in that order.
  std::array<std::vector<modbus::Tables::Range>, 4> missing;
  std::vector<Motion> moving;  // values that move by themselves
};

struct Map {
  DeviceValues common;                    // the top level: every device starts from it
  std::map<uint8_t, DeviceValues> units;  // "units": each one a device of its own
  std::optional<modbus::FaultSettings> faults;
  std::optional<bool> demo;
};

// Parses the text of a map; `name` is the file name that errors begin with.
base::Result<Map> ParseMap(std::string_view text, const std::string& name);
// Parses one JSON object with the members of a map's "faults" ({} for none). Errors name the
// member and the reason, without a file or line.
base::Result<modbus::FaultSettings> ParseFaults(std::string_view text);
// Reads and parses a map file.
base::Result<Map> LoadMap(const std::string& path);

// Gives `dev` the map's values: without units the server's own tables take the common values;
// with units each unit is added and takes the common values and then its own. Call before the
// server answers anyone.
void ApplyMap(const Map& m, modbus::Server& dev);
// The moving values of the map, each with the device it moves (as ApplyMap made them).
void AddMotions(const Map& m, modbus::Server& dev, Mover& mover);
// Puts back tables written by SaveTables: each saved device (the server's own tables, or a
// unit, added when missing) is cleared and takes the saved values. Call before the server
// answers anyone.
void ApplySaved(const Map& saved, modbus::Server& dev);

// The tables of every device in the map format (entries that are 0 left out). Requires the
// server's lock.
std::string SaveTablesLocked(modbus::Server& dev);
// Writes SaveTablesLocked's text to `path` through a temporary file beside it, flushed to the
// disk before it replaces the old one, so that a failed write leaves the old file whole. Takes
// the server's lock while it copies the tables.
base::Result<> SaveTables(modbus::Server& dev, const std::string& path);
// Whether SaveTables can write `path` (a file beside which a temporary file can be made), and
// that it is not the map file `mapPath` (empty: none), which saving would reduce to its values.
base::Result<> CheckSavePath(const std::string& path, const std::string& mapPath);

}  // namespace sim
