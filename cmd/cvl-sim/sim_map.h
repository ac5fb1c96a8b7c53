// The simulator's register map: a JSON file with the starting values of the tables (numbers,
// 32-bit numbers and floats in two registers with their word order, texts two characters to a
// register, bits), the identification texts, per-unit sections, the faults to inject and
// whether the demo runs. The same format holds the tables that -save writes on stop.
// A bad file is refused with "FILE:LINE: reason". Plain functions; any thread may call them.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "modbus/device.h"
#include "modbus/device_faults.h"

namespace sim {

// Values for one device: runs of consecutive entries from a start address.
struct DeviceValues {
  std::vector<std::pair<uint16_t, std::vector<uint8_t>>> coils, discrete;
  std::vector<std::pair<uint16_t, std::vector<uint16_t>>> holding, input;
  std::optional<std::string> vendor, product, revision;
};

struct Map {
  DeviceValues common;                    // the top level: every device starts from it
  std::map<uint8_t, DeviceValues> units;  // "units": each one a device of its own
  std::optional<modbus::FaultSettings> faults;
  std::optional<bool> demo;
};

// Parses the text of a map; `name` is the file name that errors begin with.
base::Result<Map> ParseMap(std::string_view text, const std::string& name);
// Reads and parses a map file.
base::Result<Map> LoadMap(const std::string& path);

// Gives `dev` the map's values: without units the server's own tables take the common values;
// with units each unit is added and takes the common values and then its own. Call before the
// server answers anyone.
void ApplyMap(const Map& m, modbus::Server& dev);
// Puts back tables written by SaveTables: each saved device (the server's own tables, or a
// unit, added when missing) is cleared and takes the saved values. Call before the server
// answers anyone.
void ApplySaved(const Map& saved, modbus::Server& dev);

// The tables of every device in the map format (entries that are 0 left out). Requires the
// server's lock.
std::string SaveTablesLocked(modbus::Server& dev);
// Writes SaveTablesLocked's text to `path` through a temporary file beside it, so that a
// failed write leaves the old file whole. Takes the server's lock while it copies the tables.
base::Result<> SaveTables(modbus::Server& dev, const std::string& path);

}  // namespace sim
