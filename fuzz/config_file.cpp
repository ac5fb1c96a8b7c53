// The settings file: the input is written as config.json and read with LoadConfig. A file
// that loads is saved with SaveConfig and loaded again: the settings must come back
// unchanged, and the saved file must itself be JSON.
#include <cstdlib>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "fuzz/fuzz_input.h"
#include "server/server.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string dir = [] {
    return fuzz::TempFolder("cfg");
  }();
  static const std::string dir2 = dir + "/saved";
  {
    std::FILE* f = std::fopen((dir + "/config.json").c_str(), "wb");
    if (!f) fuzz::Fail("cannot write the input file");
    if (size) std::fwrite(data, 1, size, f);
    std::fclose(f);
  }
  auto c = server::LoadConfig(dir);
  if (!c) {
    FUZZ_CHECK(!c.error().message().empty());
    return 0;
  }
  auto s = server::SaveConfig(dir2, *c);
  FUZZ_CHECK(s.has_value(), s.error().message());
  std::FILE* f = std::fopen((dir2 + "/config.json").c_str(), "rb");
  FUZZ_CHECK(f != nullptr);
  std::string saved;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) saved.append(buf, n);
  std::fclose(f);
  FUZZ_CHECK(nlohmann::json::accept(saved), saved);
  auto back = server::LoadConfig(dir2);
  FUZZ_CHECK(back.has_value(), back.error().message());
  FUZZ_CHECK(back->Port == c->Port);
  FUZZ_CHECK(back->Allow == c->Allow);
  FUZZ_CHECK(back->Origins == c->Origins);
  FUZZ_CHECK(back->Connections == c->Connections);
  return 0;
}
