// Fuzz entry: the JSON reader, the writer round trip, and the config.json path
// of load_bundle (typed reading, then every tensor entry decoded against a
// weight.bin made of the input's own bytes).
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "bundle/bundle.h"
#include "bundle/config.h"
#include "json/json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  auto v = orvo::json::parse(text);
  if (v) {
    // What the writer prints reads back as the same value.
    const std::string out = orvo::json::to_json(*v);
    auto again = orvo::json::parse(out);
    if (!again || !(*again == *v) || orvo::json::to_json(*again) != out) __builtin_trap();
  } else if (v.error().find(" at line ") == std::string::npos) {
    __builtin_trap();
  }

  auto cfg = orvo::parse_bundle_config(text);
  if (cfg) {
    const std::span<const uint8_t> bin(data, size);
    for (const auto& [name, entry] : cfg->tensors) {
      auto t = orvo::decode_tensor_entry(name, entry, bin, cfg->group_size_default);
      (void)t;
    }
  } else if (cfg.error().find(" at line ") == std::string::npos) {
    __builtin_trap();
  }
  (void)orvo::json::quoted_form(text);
  return 0;
}
