// The pairing store file: the input is written as pairings.json and loaded. Loading never
// fails (anything malformed gives an empty store). The store is then saved (forget of an
// origin it does not hold rewrites the file), loaded and saved again: the two saved files
// must be identical, so that whatever a store reads it writes back unchanged, and each saved
// file must be a JSON object of {"hash", "created"} records.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "fuzz/fuzz_input.h"
#include "server/access/pairing.h"

namespace {

std::string slurp(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return "";
  std::string s;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
  std::fclose(f);
  return s;
}

void spill(const std::string& path, const uint8_t* data, size_t size) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) fuzz::Fail("cannot write the input file");
  if (size) std::fwrite(data, 1, size, f);
  std::fclose(f);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string dir = [] {
    return fuzz::TempFolder("pair");
  }();
  const std::string path = dir + "/pairings.json";
  spill(path, data, size);

  auto p = server::loadPairing(path);
  (void)p->paired("http://localhost:5173");
  (void)p->check("http://localhost:5173", std::string(64, 'a'));
  p->forget("\x01 no such origin");
  std::string first = slurp(path);

  nlohmann::json doc = nlohmann::json::parse(first, nullptr, false);
  FUZZ_CHECK(!doc.is_discarded() && doc.is_object(), first);
  for (auto& [origin, rec] : doc.items()) {
    FUZZ_CHECK(rec.is_object() && rec.contains("hash") && rec.contains("created"), first);
    FUZZ_CHECK(rec["hash"].is_string() && rec["created"].is_string(), first);
    FUZZ_CHECK(p->paired(origin), origin);
  }

  auto q = server::loadPairing(path);
  q->forget("\x01 no such origin");
  std::string second = slurp(path);
  FUZZ_CHECK(first == second, first + "\n----\n" + second);
  std::filesystem::remove(path);
  return 0;
}
