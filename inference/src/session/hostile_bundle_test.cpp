// Damaged and hostile bundles: every case starts from a valid tiny bundle of
// one family, damages its config.json, tensor table, weight.bin or
// tokenizer.json, and must either open and serve requests or fail cleanly —
// never crash, read out of bounds or try a huge allocation.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "json/json.h"
#include "model_bundle.h"
#include "session/session.h"

namespace orvo {
namespace {

namespace fs = std::filesystem;
using testkit::BundleWriter;
using testkit::GeneratedModel;
using testkit::JsonText;
using testkit::ModelBundleSpec;

// 2^62 is used where a size must overflow once multiplied by small factors; 2^62 times 4 is
// already 2^64.
constexpr uint64_t kHuge = uint64_t{1} << 62;

// Fails: the open fails. Either: any clean outcome. Serves: opens, and the
// completion and embedding succeed.
enum class Expect : uint8_t { Fails, Either, Serves };

// One test case. The name and family pick the base bundle, and expect is checked in run. The three
// hooks change the recipe before building, the built bundle before writing, and the files after
// writing.
struct Damage {
  std::string name;
  std::string model_id;
  Expect expect;
  std::function<void(BundleWriter&, const GeneratedModel&)> apply;
  std::function<void(ModelBundleSpec&)> recipe = nullptr;
  // Run after the bundle is written (file-level damage).
  std::function<void(const fs::path&)> after_write = nullptr;
};

// Rewrites one tensor-table entry through the JSON value.
void edit_entry(BundleWriter& w, const std::string& name,
                const std::function<void(json::Object&)>& edit) {
  // Parses the writer's current config JSON and looks the entry up under "tensors". A failed
  // ASSERT returns only from this helper, so the calling case carries on.
  auto cfg = json::parse(w.config_json());
  ASSERT_TRUE(cfg) << cfg.error();
  json::Value* entry = cfg->find("tensors") ? cfg->find("tensors")->find(name) : nullptr;
  ASSERT_NE(entry, nullptr) << name;
  edit(entry->as_object());
  w.put_entry(name, json::to_json(*entry));
}

void set_key(BundleWriter& w, const std::string& name, const std::string& key, json::Value v) {
  // Replaces or adds one key of the entry and leaves its other keys as they were.
  edit_entry(w, name, [&](json::Object& o) { o.insert_or_assign(key, std::move(v)); });
}

// Sets a member of the entry's hadamard object (created when absent).
void set_hadamard(BundleWriter& w, const std::string& name, json::Value meta) {
  // Writes meta as the entry's whole "hadamard" value through set_key.
  set_key(w, name, "hadamard", std::move(meta));
}

// Builds a hadamard object with the given applied flag, seed 7, and one {start, size} object per
// pair, in order.
json::Value blocks(std::vector<std::pair<uint64_t, uint64_t>> list, bool applied = true) {
  json::Array a;
  for (auto [start, size] : list) a.push_back(json::Object{{"start", start}, {"size", size}});
  return json::Object{{"applied", applied}, {"seed", 7}, {"blocks", std::move(a)}};
}

// A two-element [start, length] array, the form every "data" offsets value in these cases takes.
json::Value offsets_of(uint64_t start, uint64_t len) {
  return json::Array{start, len};
}

// Maps a role to the generated model's tensor name; at() throws std::out_of_range for a role the
// model lacks.
const std::string& tensor(const GeneratedModel& m, const std::string& role) {
  return m.roles.at(role);
}

fs::path temp_root() {
  // Created once per process under the system temp directory and named by process id; each case
  // writes into a numbered subdirectory below it.
  static const fs::path root = [] {
    fs::path p = fs::temp_directory_path() / ("orvo_hostile_" + std::to_string(::getpid()));
    fs::create_directories(p);
    return p;
  }();
  return root;
}

// Opens the bundle; when it opens, a completion, an embedding and a
// transcription must each succeed or fail cleanly (with `serves`: succeed).
Result<void> open_and_use(const fs::path& dir, bool serves) {
  SessionBuilder b = SessionBuilder::make();
  b.bundle_dir = dir;
  b.compute = ComputePreference::Cpu;
  // ORVO_TRY returns an open failure as this function's result, so a bundle that does not open
  // yields an error instead of reaching the requests.
  Session s = ORVO_TRY(SessionBuilder::build(std::move(b)));
  const chat::ChatTurn turn{"user", "hello there"};
  const auto ids = s.encode_chat(std::span(&turn, 1));
  // A chat prompt, an empty prompt and two embeddings exercise the tokenizer, the embedding table
  // and decoding. Their results are checked only when serves is set.
  auto chat = s.generate(ids, GenerateOptions{3});
  auto empty = s.generate({}, GenerateOptions{2});
  auto emb = s.embed_text("hello the world \xF0\x9F\x98\x80");
  (void)s.embed_text("");
  // Six bytes are three little-endian 16-bit samples. The transcription result is discarded, so
  // only a crash there would count.
  const uint8_t pcm[6] = {1, 0, 0xFF, 0xFF, 0, 0x80};
  (void)s.transcribe_pcm16le(pcm);
  if (serves) {
    EXPECT_TRUE(chat) << chat.error().to_string();
    EXPECT_TRUE(empty) << empty.error().to_string();
    EXPECT_TRUE(emb) << emb.error().to_string();
  }
  // Reaching here means the bundle opened; request outcomes have already been checked or ignored.
  return {};
}

void run(const Damage& d, size_t index) {
  SCOPED_TRACE(d.name + " (" + d.model_id + ")");
  // The family preset is shrunk to hidden 16, intermediate 24 and head dims of 4 (global 8 when
  // the preset has one), so each case writes only a small bundle.
  ModelBundleSpec recipe = testkit::family_preset(d.model_id);
  recipe.hidden = 16;
  recipe.intermediate = 24;
  recipe.head_dim = 4;
  if (recipe.global_head_dim) recipe.global_head_dim = 8;
  recipe.delta_head_dim = 4;
  recipe.tokenizer = true;
  // Recipe damage goes in before building; apply damages the built writer; after_write damages
  // files already on disk.
  if (d.recipe) d.recipe(recipe);
  auto built = testkit::build_model_bundle(recipe);
  ASSERT_TRUE(built) << built.error().to_string();
  auto& [writer, model] = *built;
  if (d.apply) d.apply(writer, model);
  // The index gives each case its own directory, so no case reads another case's files.
  const fs::path dir = testkit::model_bundle_dir(temp_root() / std::to_string(index), d.model_id);
  ASSERT_TRUE(writer.write(dir));
  if (d.after_write) d.after_write(dir);

  // An escaping exception is a fault like any other; keep going to see the rest.
  Result<void> r;
  // An exception escaping the open or the requests is recorded as a failure and ends this case at
  // once, before the cleanup below.
  try {
    r = open_and_use(dir, d.expect == Expect::Serves);
  } catch (const std::exception& e) {
    ADD_FAILURE() << "exception: " << e.what();
    return;
  }
  // Either adds no check here; Fails and Serves each check the open outcome.
  if (d.expect == Expect::Fails) {
    EXPECT_FALSE(r) << "opened";
  }
  if (d.expect == Expect::Serves) {
    EXPECT_TRUE(r) << r.error().to_string();
  }
  // Every error, whether expected or not, must carry a message.
  if (!r) {
    EXPECT_FALSE(r.error().to_string().empty());
  }
  // Removes the directory that contains this case's bundle.
  fs::remove_all(dir.parent_path());
}

// Returns an apply hook that overwrites one model-object key with v and ignores the generated
// model.
auto set_model(std::string key, JsonText v) {
  return [key, v](BundleWriter& w, const GeneratedModel&) { w.set_model(key, v); };
}
// Passes the value to JsonText as unsigned long long, so every 64-bit case reaches it as a single
// unsigned type.
JsonText u64(uint64_t v) {
  return JsonText(static_cast<unsigned long long>(v));
}

// Eight families; config_cases runs its whole damage table against each of them.
const std::vector<std::string> kFamilies = {
    "qwen/qwen3-0.6b", "gemma/gemma-3-270m-it", "gemma/gemma-3n-e2b-it", "gemma/gemma-4-e2b-it",
    "lfm/lfm2-350m",   "qwen/qwen3.5-0.8b",     "lfm/lfm2-8b-a1b",       "openvla/openvla-7b",
};

// Model-object damage applied to every family.
std::vector<Damage> config_cases() {
  struct C {
    const char* name;
    const char* key;
    JsonText value;
  };
  // The values mix plausible mismatches with zeros, odd counts and powers of two such as 2^62,
  // whose products with other sizes overflow 64 bits.
  const std::vector<C> table = {
      {"hidden smaller", "hidden_size", 8},
      {"hidden larger", "hidden_size", 64},
      {"hidden 1024", "hidden_size", 1024},
      {"hidden zero", "hidden_size", 0},
      {"hidden 2^40", "hidden_size", u64(uint64_t{1} << 40)},
      {"hidden 2^62", "hidden_size", u64(kHuge)},
      {"layers fewer", "num_layers", 1},
      {"layers more", "num_layers", 9},
      {"layers zero", "num_layers", 0},
      {"layers 1e15", "num_layers", u64(1000000000000000ULL)},
      {"layers 2^62", "num_layers", u64(kHuge)},
      {"heads odd", "num_attention_heads", 3},
      {"heads zero", "num_attention_heads", 0},
      {"heads many", "num_attention_heads", 64},
      {"heads 2^62", "num_attention_heads", u64(kHuge)},
      {"kv heads zero", "num_kv_heads", 0},
      {"kv heads odd", "num_kv_heads", 3},
      {"kv heads more than heads", "num_kv_heads", 8},
      {"kv heads 2^62", "num_kv_heads", u64(kHuge)},
      {"head_dim zero", "head_dim", 0},
      {"head_dim odd", "head_dim", 7},
      {"head_dim 2^40", "head_dim", u64(uint64_t{1} << 40)},
      {"head_dim 2^63", "head_dim", u64(uint64_t{1} << 63)},
      {"vocab zero", "vocab_size", 0},
      {"vocab one", "vocab_size", 1},
      {"vocab below tokenizer ids", "vocab_size", 10},
      {"vocab larger than table", "vocab_size", 5000},
      {"vocab 2^32", "vocab_size", u64(uint64_t{1} << 32)},
      {"vocab 2^62", "vocab_size", u64(kHuge)},
      {"vocab 2^64-1", "vocab_size", u64(~uint64_t{0})},
      {"intermediate zero", "intermediate_size", 0},
      {"intermediate 2^62", "intermediate_size", u64(kHuge)},
      {"context zero", "context_length", 0},
      {"experts zero", "num_experts", 0},
      {"experts fewer", "num_experts", 2},
      {"experts more", "num_experts", 9},
      {"experts wrap to router", "num_experts", u64((uint64_t{1} << 60) + 4)},
      {"experts 2^62", "num_experts", u64(kHuge)},
      {"experts per tok zero", "num_experts_per_tok", 0},
      {"experts per tok above experts", "num_experts_per_tok", 50},
      {"experts per tok 2^62", "num_experts_per_tok", u64(kHuge)},
      {"window one", "sliding_window", 1},
      {"window 2^62", "sliding_window", u64(kHuge)},
      {"rotary NaN-like", "partial_rotary_factor", JsonText::raw("1e39")},
      {"rotary negative", "partial_rotary_factor", -1.0},
      {"rotary zero", "partial_rotary_factor", 0.0},
      {"rotary huge", "partial_rotary_factor", 1e30},
      {"rotary tiny", "partial_rotary_factor", 1e-30},
      {"rope theta zero", "rope_theta", 0.0},
      {"rope theta negative", "rope_theta", -5.0},
      {"rope theta huge", "rope_theta", JsonText::raw("1e300")},
      {"conv cache zero", "conv_l_cache", 0},
      {"conv cache 2^62", "conv_l_cache", u64(kHuge)},
      {"global head_dim zero", "global_head_dim", 0},
      {"global head_dim odd", "global_head_dim", 3},
      {"global head_dim 2^62", "global_head_dim", u64(kHuge)},
      {"kv shared above layers", "num_kv_shared_layers", 100},
      {"kv shared all", "num_kv_shared_layers", 3},
      {"kv shared 2^62", "num_kv_shared_layers", u64(kHuge)},
      {"layer types empty", "layer_types", std::vector<std::string>{}},
      {"layer types short", "layer_types", std::vector<std::string>{"full_attention"}},
      {"layer types long", "layer_types", std::vector<std::string>(12, "sliding_attention")},
      {"layer types unknown", "layer_types", std::vector<std::string>{"mamba", "???", "", "x"}},
      {"layer types all conv", "layer_types", std::vector<std::string>(4, "conv")},
      {"layer types all delta", "layer_types", std::vector<std::string>(4, "linear_attention")},
      {"tied head", "tie_word_embeddings", true},
      {"untied head", "tie_word_embeddings", false},
      {"activation unknown", "hidden_act", "\xE2\x98\x83"},
  };
  std::vector<Damage> out;
  for (const std::string& id : kFamilies) {
    // The undamaged bundle serves, so the damage is what each case tests.
    out.push_back({"intact", id, Expect::Serves, nullptr});
    for (const C& c : table) {
      // Every damage is Either: any clean outcome is accepted, not one in particular.
      out.push_back({c.name, id, Expect::Either, set_model(c.key, c.value)});
    }
  }
  return out;
}

// Tensor-table, weight.bin and tokenizer damage on chosen families.
std::vector<Damage> tensor_cases() {
  std::vector<Damage> out;
  // Registers a tensor case with no recipe hook and no file hook.
  auto add = [&](std::string name, std::string id, Expect e,
                 std::function<void(BundleWriter&, const GeneratedModel&)> f) {
    out.push_back({std::move(name), std::move(id), e, std::move(f)});
  };
  // Replaces a role's tensor with random values of another shape.
  auto reshape = [](std::string role, std::vector<size_t> shape) {
    // Replaces the role's tensor through add_random with f32 data of the given shape.
    return [role, shape](BundleWriter& w, const GeneratedModel& m) {
      ASSERT_TRUE(w.add_random(tensor(m, role), shape, 3, 0.1f, testkit::TensorEncoding::f32()));
    };
  };
  auto entry = [](std::string role, std::string key, json::Value v) {
    // Sets one key of the role's tensor-table entry.
    return [role, key, v](BundleWriter& w, const GeneratedModel& m) {
      set_key(w, tensor(m, role), key, v);
    };
  };
  const std::string qwen = "qwen/qwen3-0.6b";
  // 58 roles across six families. Each gets the five bad shapes and the out-of-range offset below,
  // which makes 348 cases.
  const std::vector<std::pair<std::string, std::vector<std::string>>> shapes_by_family = {
      {qwen,
       {"embed", "final_norm", "layer.0.attn_norm", "layer.0.ffn_norm", "layer.0.q_proj",
        "layer.0.k_proj", "layer.0.v_proj", "layer.0.o_proj", "layer.0.q_norm", "layer.0.k_norm",
        "layer.0.gate", "layer.0.up", "layer.0.down", "layer.1.k_proj"}},
      {"gemma/gemma-3n-e2b-it",
       {"ple.embed", "ple.proj", "ple.proj_norm", "layer.0.ple.gate", "layer.0.ple.proj",
        "layer.0.ple.post_norm", "layer.0.altup.router", "layer.0.altup.router_norm",
        "layer.0.altup.prediction_coefs", "layer.0.altup.correction_coefs",
        "layer.0.altup.correct_output_scale", "layer.0.laurel.left", "layer.0.laurel.right",
        "layer.0.laurel.post_norm", "altup_proj.0", "altup_unembed.2", "layer.0.v_norm",
        "layer.1.attn_post_norm", "layer.1.ffn_post_norm"}},
      {"gemma/gemma-4-e2b-it",
       {"layer.0.q_proj", "layer.1.q_proj", "layer.1.k_proj", "layer.2.q_proj", "layer.2.o_proj",
        "layer.0.layer_scalar", "ple.embed", "layer.2.v_norm"}},
      {"lfm/lfm2-350m", {"layer.0.conv.in_proj", "layer.0.conv.out_proj", "layer.0.conv.kernel"}},
      {"qwen/qwen3.5-0.8b",
       {"layer.0.delta.in_proj_qkvz", "layer.0.delta.in_proj_ba", "layer.0.delta.conv1d",
        "layer.0.delta.out_proj", "layer.0.delta.A_log", "layer.0.delta.dt_bias",
        "layer.0.delta.norm", "layer.3.q_proj", "lm_head"}},
      {"lfm/lfm2-8b-a1b",
       {"layer.0.router", "layer.0.expert.0.gate", "layer.0.expert.1.up", "layer.0.expert.3.down",
        "layer.2.router"}},
  };
  // Empty, a single value, an odd 3x5 block, a 64x16 block and 15 values; each may open or fail,
  // whatever the role.
  const std::vector<std::pair<const char*, std::vector<size_t>>> bad_shapes = {
      {"empty", {0}}, {"one value", {1}}, {"odd", {3, 5}}, {"doubled", {64, 16}}, {"short", {15}},
  };
  for (const auto& [id, roles] : shapes_by_family) {
    for (const std::string& role : roles) {
      for (const auto& [what, shape] : bad_shapes) {
        add(role + " " + what, id, Expect::Either, reshape(role, shape));
      }
      // Fails because the data starts at 2^30 bytes, past the end of the small weight.bin.
      add(role + " offsets past the end", id, Expect::Fails,
          entry(role, "offsets", json::Object{{"data", offsets_of(1u << 30, 64)}}));
    }
  }

  // Offsets and raw entries.
  add("offset start overflows", qwen, Expect::Fails,
      entry("embed", "offsets", json::Object{{"data", offsets_of(~uint64_t{0} - 1, 8)}}));
  // In this case and the one above, start plus length wraps past 2^64: (2^64 - 2) + 8 and 8 +
  // (2^64 - 1) both exceed the 64-bit range.
  add("offset length overflows", qwen, Expect::Fails,
      entry("embed", "offsets", json::Object{{"data", offsets_of(8, ~uint64_t{0})}}));
  // A negative start, a fractional start, a missing or non-object offsets value, and a
  // three-element data array must each fail the open.
  add("offset negative", qwen, Expect::Fails,
      entry("embed", "offsets", json::Object{{"data", json::Array{-8, 8}}}));
  add("offset float", qwen, Expect::Fails,
      entry("embed", "offsets", json::Object{{"data", json::Array{0.5, 8}}}));
  add("offsets missing", qwen, Expect::Fails, entry("embed", "offsets", json::Object{}));
  add("offsets not an object", qwen, Expect::Fails, entry("embed", "offsets", "zz"));
  add("offset triple", qwen, Expect::Fails,
      entry("embed", "offsets", json::Object{{"data", json::Array{0, 4, 4}}}));
  // Six bytes are not a whole number of 4-byte f32 values; the f16 case below uses 7 bytes against
  // 2-byte values.
  add("f32 length unaligned", qwen, Expect::Fails,
      entry("embed", "offsets", json::Object{{"data", offsets_of(0, 6)}}));
  add("f16 length odd", qwen, Expect::Fails, [](BundleWriter& w, const GeneratedModel& m) {
    set_key(w, tensor(m, "embed"), "dtype", "f16");
    set_key(w, tensor(m, "embed"), "offsets", json::Object{{"data", offsets_of(0, 7)}});
  });
  add("dtype unknown", qwen, Expect::Either, entry("embed", "dtype", "bf7"));
  // The element product of this shape, 2^186, overflows 64 bits; an unknown dtype may likewise
  // open or fail.
  add("shape huge", qwen, Expect::Either,
      entry("embed", "shape", json::Array{kHuge, kHuge, kHuge}));
  // Negative dims, an unknown or missing kind, and a non-array entry all fail the open.
  add("shape negative", qwen, Expect::Fails, entry("embed", "shape", json::Array{-1}));
  add("kind unknown", qwen, Expect::Fails, entry("embed", "kind", "zip"));
  add("kind missing", qwen, Expect::Fails, [](BundleWriter& w, const GeneratedModel& m) {
    edit_entry(w, tensor(m, "embed"), [](json::Object& o) { o.erase("kind"); });
  });
  add("entry not an object", qwen, Expect::Fails,
      [](BundleWriter& w, const GeneratedModel& m) { w.put_entry(tensor(m, "embed"), "[1,2]"); });
  // Without the embedding the bundle cannot open; a missing lm_head on the qwen3.5 preset is
  // allowed either outcome.
  add("embed missing", qwen, Expect::Fails,
      [](BundleWriter& w, const GeneratedModel& m) { w.remove_tensor(tensor(m, "embed")); });
  add("lm head missing", "qwen/qwen3.5-0.8b", Expect::Either,
      [](BundleWriter& w, const GeneratedModel& m) { w.remove_tensor(tensor(m, "lm_head")); });
  add("embed holds fewer rows than vocab", qwen, Expect::Either,
      [](BundleWriter& w, const GeneratedModel& m) {
        // Seven rows of 16 values, fewer rows than the vocabulary.
        ASSERT_TRUE(
            w.add_random(tensor(m, "embed"), {7, 16}, 3, 0.1f, testkit::TensorEncoding::f32()));
      });
  add("embed with a partial row", qwen, Expect::Either,
      [](BundleWriter& w, const GeneratedModel& m) {
        // 300 rows of 16 values plus 5 more, so the length is not a whole number of rows.
        ASSERT_TRUE(w.add_random(tensor(m, "embed"), {300 * 16 + 5}, 3, 0.1f,
                                 testkit::TensorEncoding::f32()));
      });
  add("embed NaN and infinities", qwen, Expect::Either,
      [](BundleWriter& w, const GeneratedModel& m) {
        // 300 * 16 floats, 19200 bytes, appended as a new blob, and the embed entry is pointed at
        // it.
        std::vector<uint8_t> bytes(300 * 16 * 4);
        for (size_t i = 0; i < bytes.size(); i += 4) {
          // Cycles through three bit patterns by float index modulo 3.
          const uint32_t bits = (i / 4) % 3 == 0   ? 0x7FC00001u
                                : (i / 4) % 3 == 1 ? 0x7F800000u
                                                   : 0xFF800000u;
          std::memcpy(&bytes[i], &bits, 4);
        }
        const uint64_t at = w.append_blob(bytes);
        set_key(w, tensor(m, "embed"), "offsets",
                json::Object{{"data", offsets_of(at, bytes.size())}});
      });
  // Sizes taken from the config where a tensor gives none must not wrap.
  add("conv taps empty, cache wraps hidden*cache", "lfm/lfm2-350m", Expect::Fails,
      [](BundleWriter& w, const GeneratedModel& m) {
        // Both conv kernels become empty, so the taps must come from conv_l_cache. 16 times 2^62
        // is 2^66, which wraps to 0 in 64 bits and would match the empty kernel, so the open must
        // fail.
        for (const char* role : {"layer.0.conv.kernel", "layer.1.conv.kernel"}) {
          ASSERT_TRUE(w.add_tensor(tensor(m, role), {0}, {}, testkit::TensorEncoding::f32()));
        }
        w.set_model("conv_l_cache", u64(kHuge));
      });
  return out;
}

// Codebook metadata damage.
std::vector<Damage> codebook_cases() {
  std::vector<Damage> out;
  // Group codebook recipe: 4 bits, groups of 8, rotation seed 11. The per-channel recipe below
  // uses 2 bits and groups of 4.
  auto cb_spec = [](ModelBundleSpec& s) {
    s.quant = testkit::Quant::Codebook;
    s.bits = 4;
    s.group_size = 8;
    s.rotation_seed = 11;
  };
  auto ch_spec = [](ModelBundleSpec& s) {
    s.quant = testkit::Quant::Codebook;
    s.bits = 2;
    s.group_size = 4;
    s.per_channel = true;
  };
  auto add = [&](std::string name, std::function<void(ModelBundleSpec&)> recipe, Expect e,
                 std::function<void(BundleWriter&, const GeneratedModel&)> f) {
    // Every codebook case damages the qwen preset built with the given quantization recipe.
    Damage d{std::move(name), "qwen/qwen3-0.6b", e, std::move(f)};
    d.recipe = std::move(recipe);
    out.push_back(std::move(d));
  };
  auto q_entry = [](std::string key, json::Value v) {
    // Edits one key of layer.0.q_proj's entry.
    return [key, v](BundleWriter& w, const GeneratedModel& m) {
      set_key(w, tensor(m, "layer.0.q_proj"), key, v);
    };
  };
  for (const auto& [label, recipe] :
       std::vector<std::pair<std::string, std::function<void(ModelBundleSpec&)>>>{
           {"group", cb_spec}, {"channel", ch_spec}}) {
    // Both recipes get the same damage list, and each case name is prefixed with its recipe's
    // label.
    auto name = [&](const char* s) { return label + ": " + s; };
    add(name("intact"), recipe, Expect::Serves, nullptr);
    // Bits of 0, 5, 2^62 and a string must fail; 8 and 1 may open or fail.
    add(name("bits 0"), recipe, Expect::Fails, q_entry("bits", 0));
    add(name("bits 5"), recipe, Expect::Fails, q_entry("bits", 5));
    add(name("bits 8"), recipe, Expect::Either, q_entry("bits", 8));
    add(name("bits 1"), recipe, Expect::Either, q_entry("bits", 1));
    add(name("bits 2^62"), recipe, Expect::Fails, q_entry("bits", kHuge));
    add(name("bits string"), recipe, Expect::Fails, q_entry("bits", "4"));
    add(name("group size 0"), recipe, Expect::Either, q_entry("group_size", 0));
    add(name("group size 1"), recipe, Expect::Either, q_entry("group_size", 1));
    add(name("group size 3"), recipe, Expect::Either, q_entry("group_size", 3));
    add(name("group size 2^62"), recipe, Expect::Either, q_entry("group_size", kHuge));
    add(name("group size 2^64-1"), recipe, Expect::Either, q_entry("group_size", ~uint64_t{0}));
    // Shapes with a zero side, swapped sides, or 2^80 and 2^64 elements; 2^63 x 2 wraps to 0 in 64
    // bits. Only the 3-D shape must fail.
    add(name("shape rows 0"), recipe, Expect::Either, q_entry("shape", json::Array{0, 16}));
    add(name("shape cols 0"), recipe, Expect::Either, q_entry("shape", json::Array{16, 0}));
    add(name("shape swapped"), recipe, Expect::Either, q_entry("shape", json::Array{16, 32}));
    add(name("shape 2^40 x 2^40"), recipe, Expect::Either,
        q_entry("shape", json::Array{uint64_t{1} << 40, uint64_t{1} << 40}));
    add(name("shape 2^63 x 2"), recipe, Expect::Either,
        q_entry("shape", json::Array{uint64_t{1} << 63, 2}));
    add(name("shape 3-D"), recipe, Expect::Fails, q_entry("shape", json::Array{4, 4, 2}));
    add(name("row pad huge"), recipe, Expect::Either, q_entry("row_pad", kHuge));
    add(name("share unknown"), recipe, Expect::Either, q_entry("codebook_share", "column"));
    add(name("share group"), recipe, Expect::Either, q_entry("codebook_share", "group"));
    add(name("packed short"), recipe, Expect::Either, [](BundleWriter& w, const GeneratedModel& m) {
      edit_entry(w, tensor(m, "layer.0.q_proj"), [](json::Object& o) {
        // Shrinks the length element of the packed_indices offsets to 3 bytes; the next case uses
        // 0.
        json::Value* p = o.find("offsets")->find("packed_indices");
        p->as_array()[1] = json::Value(3);
      });
    });
    add(name("packed empty"), recipe, Expect::Either, [](BundleWriter& w, const GeneratedModel& m) {
      edit_entry(w, tensor(m, "layer.0.q_proj"), [](json::Object& o) {
        json::Value* p = o.find("offsets")->find("packed_indices");
        p->as_array()[1] = json::Value(0);
      });
    });
    // Codebook byte lengths of 0, 2, 6, 34 and 31 replace the stored one, and each may open or
    // fail.
    for (uint64_t len : {uint64_t{0}, uint64_t{2}, uint64_t{6}, uint64_t{34}, uint64_t{31}}) {
      add(name("codebook bytes ") + std::to_string(len), recipe, Expect::Either,
          [len](BundleWriter& w, const GeneratedModel& m) {
            edit_entry(w, tensor(m, "layer.0.q_proj"), [len](json::Object& o) {
              json::Value* p = o.find("offsets")->find("codebook");
              p->as_array()[1] = json::Value(len);
            });
          });
    }
    add(name("hadamard not an object"), recipe, Expect::Either,
        [](BundleWriter& w, const GeneratedModel& m) {
          set_hadamard(w, tensor(m, "layer.0.q_proj"), json::Array{1, 2});
        });
    // Tilings with gaps, zero or non-power-of-two sizes, wrapping sums or ranges past the rows,
    // plus a single block and a one-row block; each tiling is set on both q_proj and gate.
    const std::vector<std::pair<const char*, std::vector<std::pair<uint64_t, uint64_t>>>> tiles = {
        {"blocks past the rows", {{0, 16}, {16, 64}}},
        {"block not a power of two", {{0, 3}, {3, 13}}},
        {"block of size 0", {{0, 0}, {0, 16}}},
        {"blocks with a gap", {{0, 8}, {12, 4}}},
        {"block 2^63", {{0, uint64_t{1} << 63}}},
        {"blocks overflowing", {{0, ~uint64_t{0}}, {~uint64_t{0}, 17}}},
        {"one block of all rows", {{0, 16}}},
        {"block of one row", {{0, 1}, {1, 15}}},
    };
    for (const auto& [what, list] : tiles) {
      add(name(what), recipe, Expect::Either, [list](BundleWriter& w, const GeneratedModel& m) {
        set_hadamard(w, tensor(m, "layer.0.q_proj"), blocks(list));
        set_hadamard(w, tensor(m, "layer.0.gate"), blocks(list));
      });
    }
    // Seeds of 2^64-1 and -9 probe the range and sign of the seed field.
    add(name("hadamard seed huge"), recipe, Expect::Either,
        [](BundleWriter& w, const GeneratedModel& m) {
          set_hadamard(w, tensor(m, "layer.0.q_proj"),
                       json::Object{{"applied", true}, {"seed", ~uint64_t{0}}});
        });
    add(name("hadamard seed negative"), recipe, Expect::Either,
        [](BundleWriter& w, const GeneratedModel& m) {
          set_hadamard(w, tensor(m, "layer.0.q_proj"),
                       json::Object{{"applied", true}, {"seed", int64_t{-9}}});
        });
    add(name("hadamard on a 1-row tensor"), recipe, Expect::Either,
        [](BundleWriter& w, const GeneratedModel& m) {
          // A 1x512 shape here and a 12x16 shape below change the rows that the hadamard metadata
          // applies to.
          set_key(w, tensor(m, "layer.0.q_proj"), "shape", json::Array{1, 512});
        });
    add(name("rows not a power of two"), recipe, Expect::Either,
        [](BundleWriter& w, const GeneratedModel& m) {
          set_key(w, tensor(m, "layer.0.q_proj"), "shape", json::Array{12, 16});
        });
  }
  return out;
}

// Tokenizer files and file-level damage.
std::vector<Damage> file_cases() {
  std::vector<Damage> out;
  auto tok = [](std::string text) {
    // Replaces tokenizer.json with the given text as it is.
    return [text](BundleWriter& w, const GeneratedModel&) { w.set_tokenizer_json(text); };
  };
  for (const std::string& id :
       {std::string("qwen/qwen3-0.6b"), std::string("gemma/gemma-3n-e2b-it"),
        std::string("lfm/lfm2-350m")}) {
    // The family's tiny tokenizer, edited as text.
    auto tok_edit = [id](std::function<void(std::string&)> f) {
      // Starts from the family's tiny tokenizer JSON, edits the text with f, and stores the
      // result.
      return [id, f](BundleWriter& w, const GeneratedModel&) {
        std::string t = testkit::tiny_tokenizer_json(testkit::family_special_tokens(id));
        f(t);
        w.set_tokenizer_json(t);
      };
    };
    // The first added token (after 256 bytes and 8 merges) gets another id.
    auto first_added_id = [](std::string id_text) {
      return [id_text](std::string& t) {
        // Replaces the 8 characters of "id":264 with the new id; 264 is the 256 byte ids plus 8
        // merges.
        const auto at = t.find("\"id\":264");
        ASSERT_NE(at, std::string::npos);
        t.replace(at, 8, "\"id\":" + id_text);
      };
    };
    // Empty, non-JSON, null, invalid UTF-8, 100000-deep and half-truncated tokenizer texts must
    // all fail the open.
    out.push_back({"tokenizer empty", id, Expect::Fails, tok("")});
    out.push_back({"tokenizer not json", id, Expect::Fails, tok("tok")});
    out.push_back({"tokenizer null", id, Expect::Fails, tok("null")});
    out.push_back({"tokenizer invalid utf-8", id, Expect::Fails, tok("{\"model\":\"\xC0\x80\"}")});
    out.push_back({"tokenizer deep", id, Expect::Fails, tok(std::string(100000, '['))});
    out.push_back({"tokenizer truncated", id, Expect::Fails,
                   tok_edit([](std::string& t) { t.resize(t.size() / 2); })});
    // Added-token ids of 2^32-1, 2^40 and 10^6 may open or fail; 2^40 does not fit in 32 bits.
    out.push_back(
        {"tokenizer added id 2^32-1", id, Expect::Either, tok_edit(first_added_id("4294967295"))});
    out.push_back(
        {"tokenizer added id 2^40", id, Expect::Either, tok_edit(first_added_id("1099511627776"))});
    out.push_back(
        {"tokenizer added id 10^6", id, Expect::Either, tok_edit(first_added_id("1000000"))});
    out.push_back({"tokenizer vocab id huge", id, Expect::Either, tok_edit([](std::string& t) {
                     // Rewrites the first ":0," in the text, if there is one, to 4000000000.
                     const auto at = t.find(":0,");
                     if (at != std::string::npos) t.replace(at, 3, ":4000000000,");
                   })});
    // Ids past vocab_size wrap into the table; they never index past it.
    out.push_back({"tokenizer ids beyond vocab", id, Expect::Serves, set_model("vocab_size", 40)});
    // Without a tokenizer, text falls back to byte ids, and most of them exceed vocab 3.
    Damage no_tok{"no tokenizer, ids beyond vocab", id, Expect::Serves, set_model("vocab_size", 3)};
    no_tok.recipe = [](ModelBundleSpec& s) { s.tokenizer = false; };
    out.push_back(std::move(no_tok));
    if (id.find("gemma-3n") != std::string::npos) {
      // Per-layer embedding rows run out before the token ids do.
      Damage short_ple{"per-layer table shorter than vocab", id, Expect::Serves, nullptr};
      // The recipe gives the per-layer embedding table only 7 rows.
      short_ple.recipe = [](ModelBundleSpec& s) { s.ple_vocab = 7; };
      out.push_back(std::move(short_ple));
    }
    // A weight.bin cut in half, emptied or replaced by a directory must fail. A directory in place
    // of tokenizer.json may open or fail, and a config.json missing its last 3 bytes must fail.
    Damage trunc{"weight.bin truncated", id, Expect::Fails, nullptr};
    trunc.after_write = [](const fs::path& dir) {
      fs::resize_file(dir / "weight.bin", fs::file_size(dir / "weight.bin") / 2);
    };
    out.push_back(std::move(trunc));
    Damage empty_bin{"weight.bin empty", id, Expect::Fails, nullptr};
    empty_bin.after_write = [](const fs::path& dir) { fs::resize_file(dir / "weight.bin", 0); };
    out.push_back(std::move(empty_bin));
    Damage bin_dir{"weight.bin a directory", id, Expect::Fails, nullptr};
    bin_dir.after_write = [](const fs::path& dir) {
      fs::remove(dir / "weight.bin");
      fs::create_directory(dir / "weight.bin");
    };
    out.push_back(std::move(bin_dir));
    Damage tok_dir{"tokenizer.json a directory", id, Expect::Either, nullptr};
    tok_dir.after_write = [](const fs::path& dir) {
      fs::remove(dir / "tokenizer.json");
      fs::create_directory(dir / "tokenizer.json");
    };
    out.push_back(std::move(tok_dir));
    Damage cfg_trunc{"config.json truncated", id, Expect::Fails, nullptr};
    cfg_trunc.after_write = [](const fs::path& dir) {
      fs::resize_file(dir / "config.json", fs::file_size(dir / "config.json") - 3);
    };
    out.push_back(std::move(cfg_trunc));
  }
  return out;
}

TEST(HostileBundleTest, ConfigSizes) {
  const auto cases = config_cases();
  // Each suite runs its cases in one test, numbered from 0, 100000, 200000 and 300000 so directory
  // names stay distinct, then removes the temp root.
  for (size_t i = 0; i < cases.size(); ++i) run(cases[i], i);
  fs::remove_all(temp_root());
}

TEST(HostileBundleTest, TensorTable) {
  const auto cases = tensor_cases();
  for (size_t i = 0; i < cases.size(); ++i) run(cases[i], 100000 + i);
  fs::remove_all(temp_root());
}

TEST(HostileBundleTest, CodebookMetadata) {
  const auto cases = codebook_cases();
  for (size_t i = 0; i < cases.size(); ++i) run(cases[i], 200000 + i);
  fs::remove_all(temp_root());
}

TEST(HostileBundleTest, FilesAndTokenizer) {
  const auto cases = file_cases();
  for (size_t i = 0; i < cases.size(); ++i) run(cases[i], 300000 + i);
  fs::remove_all(temp_root());
}

}  // namespace
}  // namespace orvo
