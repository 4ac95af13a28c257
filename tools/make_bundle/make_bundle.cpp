// make_bundle --model ID --out DIR [options]: a random-weight bundle for tests,
// demos and benchmarks. Starts from the family preset of the model id.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "model_bundle.h"

namespace {

const char* kUsage =
    "usage: make_bundle --model ID --out DIR [options]\n"
    "  --hidden N --layers N --heads N --kv-heads N --head-dim N --global-head-dim N\n"
    "  --intermediate N --vocab N --context N\n"
    "  --quant f32|f16|cb1|cb2|cb3|cb4|cb8   weight encoding (default f32)\n"
    "  --group-size N --per-channel           codebook layout\n"
    "  --hadamard-seed S [--bundle-seed]      store codebook matrices rotated\n"
    "  --layer-types a,b,...                  e.g. conv,full_attention,linear_attention\n"
    "  --experts N --experts-per-tok N --expert-intermediate N --dense-layers 0,1\n"
    "  --ple-dim N --altup --laurel --layer-scalar\n"
    "  --qk-norm --v-norm --q-gate --sandwich-norms --kv-shared N\n"
    "  --delta-heads N --delta-head-dim N --delta-split --conv-kernel N\n"
    "  --naming hf|gguf --hf-prefix 0-3 --lm-head|--no-lm-head\n"
    "  --seed S --scale X --tokenizer\n";

// Accepts only a non-empty decimal string that is consumed to its end and has no leading minus,
// which strtoull would otherwise turn into a huge value.
bool parse_u64(const char* s, unsigned long long& out) {
  char* end = nullptr;
  out = std::strtoull(s, &end, 10);
  return end && *end == '\0' && *s != '\0' && *s != '-';
}

// Splits at every comma and keeps empty parts: "a,,b" gives three parts and "" gives one empty
// part.
std::vector<std::string> split(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t c = s.find(',', start);
    out.push_back(s.substr(start, c - start));
    if (c == std::string::npos) break;
    start = c + 1;
  }
  return out;
}

// Exit status 2 marks bad usage, apart from 1 for a failed write.
int usage_error(const std::string& msg) {
  std::fprintf(stderr, "make_bundle: %s\n%s", msg.c_str(), kUsage);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace orvo::testkit;
  std::string model, out;
  // The first pass looks only for --model and --out, because the family preset has to exist before
  // any other option can override it; a repeated option keeps its last value.
  for (int i = 1; i + 1 < argc; ++i) {
    std::string a = argv[i];
    if (a == "--model") model = argv[i + 1];
    if (a == "--out") out = argv[i + 1];
  }
  if (model.empty() || out.empty()) return usage_error("--model and --out are required");
  ModelBundleSpec recipe = family_preset(model);

  // The second pass reads the options in order; next() moves i past the value it takes, so a value
  // is never read as an option.
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Returns null when the option is the last argument, and each branch counts that as a bad
    // value.
    auto next = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    auto size_arg = [&](size_t& dst) -> bool {
      const char* v = next();
      unsigned long long n = 0;
      if (!v || !parse_u64(v, n)) return false;
      dst = static_cast<size_t>(n);
      return true;
    };
    bool ok = true;
    size_t tmp = 0;
    // These were read in the first pass, so here their values are only skipped.
    if (a == "--model" || a == "--out") {
      ok = next() != nullptr;
    } else if (a == "--hidden") {
      ok = size_arg(recipe.hidden);
    } else if (a == "--layers") {
      ok = size_arg(recipe.layers);
    } else if (a == "--heads") {
      ok = size_arg(recipe.heads);
    } else if (a == "--kv-heads") {
      ok = size_arg(recipe.kv_heads);
    } else if (a == "--head-dim") {
      ok = size_arg(recipe.head_dim);
    } else if (a == "--global-head-dim") {
      // size_arg writes into tmp and the result is then assigned, so the field itself need not be
      // a size_t.
      ok = size_arg(tmp);
      recipe.global_head_dim = tmp;
    } else if (a == "--intermediate") {
      ok = size_arg(recipe.intermediate);
    } else if (a == "--vocab") {
      ok = size_arg(recipe.vocab);
    } else if (a == "--context") {
      ok = size_arg(recipe.context);
    } else if (a == "--quant") {
      const char* v = next();
      std::string q = v ? v : "";
      if (q == "f32") {
        recipe.quant = Quant::F32;
      } else if (q == "f16") {
        recipe.quant = Quant::F16;
      } else if (q.size() == 3 && q.rfind("cb", 0) == 0 &&
                 std::string("12348").find(q[2]) != std::string::npos) {
        recipe.quant = Quant::Codebook;
        recipe.bits = static_cast<uint8_t>(q[2] - '0');
      } else {
        ok = false;
      }
    } else if (a == "--group-size") {
      ok = size_arg(recipe.group_size);
    } else if (a == "--per-channel") {
      recipe.per_channel = true;
    } else if (a == "--hadamard-seed") {
      const char* v = next();
      char* end = nullptr;
      // Unlike --seed this seed is signed, so "-7" is accepted.
      long long s = v ? std::strtoll(v, &end, 10) : 0;
      ok = v && end && *end == '\0';
      recipe.rotation_seed = s;
    } else if (a == "--bundle-seed") {
      recipe.rotation_seed_bundle_wide = true;
    } else if (a == "--layer-types") {
      const char* v = next();
      ok = v != nullptr;
      // Replaces the preset's layer list as a whole.
      if (ok) recipe.layer_types = split(v);
    } else if (a == "--experts") {
      ok = size_arg(recipe.num_experts);
    } else if (a == "--experts-per-tok") {
      ok = size_arg(recipe.experts_per_tok);
    } else if (a == "--dense-layers") {
      const char* v = next();
      ok = v != nullptr;
      // Appends to the preset's dense layers rather than replacing them; after one bad part ok
      // stays false and the run ends with a usage error.
      for (const auto& part : ok ? split(v) : std::vector<std::string>{}) {
        unsigned long long n = 0;
        ok = ok && parse_u64(part.c_str(), n);
        recipe.dense_layers.push_back(static_cast<size_t>(n));
      }
    } else if (a == "--expert-intermediate") {
      ok = size_arg(recipe.expert_intermediate);
    } else if (a == "--ple-dim") {
      ok = size_arg(recipe.ple_dim);
    } else if (a == "--altup") {
      recipe.altup = true;
    } else if (a == "--laurel") {
      recipe.laurel = true;
    } else if (a == "--layer-scalar") {
      recipe.layer_scalar = true;
    } else if (a == "--qk-norm") {
      recipe.qk_norm = true;
    } else if (a == "--v-norm") {
      recipe.v_norm = true;
    } else if (a == "--q-gate") {
      recipe.q_gate = true;
    } else if (a == "--sandwich-norms") {
      recipe.sandwich_norms = true;
    } else if (a == "--kv-shared") {
      ok = size_arg(tmp);
      recipe.num_kv_shared_layers = tmp;
    } else if (a == "--delta-heads") {
      ok = size_arg(recipe.delta_heads);
    } else if (a == "--delta-head-dim") {
      ok = size_arg(recipe.delta_head_dim);
    } else if (a == "--delta-split") {
      recipe.delta_split = true;
    } else if (a == "--conv-kernel") {
      ok = size_arg(recipe.conv_kernel);
    } else if (a == "--naming") {
      const char* v = next();
      std::string n = v ? v : "";
      // Anything other than hf or gguf is refused, and the check on ok then ends the run.
      ok = n == "hf" || n == "gguf";
      recipe.naming = n == "gguf" ? Naming::Gguf : Naming::HuggingFace;
    } else if (a == "--hf-prefix") {
      // Values 0 to 3 only, as the usage text gives.
      ok = size_arg(recipe.hf_prefix) && recipe.hf_prefix < 4;
    } else if (a == "--lm-head") {
      recipe.separate_lm_head = true;
    } else if (a == "--no-lm-head") {
      recipe.separate_lm_head = false;
    } else if (a == "--seed") {
      unsigned long long s = 0;
      const char* v = next();
      ok = v && parse_u64(v, s);
      recipe.seed = s;
    } else if (a == "--scale") {
      const char* v = next();
      char* end = nullptr;
      recipe.scale = v ? std::strtof(v, &end) : 0.0f;
      ok = v && end && *end == '\0';
    } else if (a == "--tokenizer") {
      recipe.tokenizer = true;
    } else if (a == "--help" || a == "-h") {
      // Help exits with status 0 as soon as it is seen, so any later options are never read.
      std::fputs(kUsage, stdout);
      return 0;
    } else {
      return usage_error("unknown option " + a);
    }
    if (!ok) return usage_error("bad value for " + a);
  }

  // The bundle is written only after every option has parsed, and a failure is reported through
  // the error's to_string.
  auto r = write_model_bundle(out, recipe);
  if (!r) {
    std::fprintf(stderr, "make_bundle: %s\n", r.error().to_string().c_str());
    return 1;
  }
  return 0;
}
