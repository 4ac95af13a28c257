/*
 * Checks the config.json reader against exact error strings and parsed values. Two tables feed
 * malformed text to parse_bundle_config and parse_model_config and compare the complete message,
 * including the reported 1-based line and column. The other tests check field values, defaults,
 * the positional array form, null for optional fields, float overflow, and the nesting limit.
 * kModel, config_with and model_with build most inputs, so the column numbers in the tables depend
 * on their exact text.
 */
#include "bundle/config.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace orvo {
namespace {

// Exactly the seven required model fields with no spaces, 145 characters long, which fixes the
// columns of every model_with case.
const std::string kModel =
    R"({"hidden_size":2048,"num_layers":26,"num_attention_heads":8,"num_kv_heads":4,)"
    R"("intermediate_size":8192,"vocab_size":262144,"context_length":32768})";

// A whole config.json with `extra` members put first (so they win the race to
// report) and the given model object.
std::string config_with(const std::string& extra, const std::string& model = kModel) {
  // Because extra comes before the required members, a bad member in it fails before anything else
  // is read. The column is counted from the opening brace, so `"format_version":4294967296,` fails
  // at column 28, the last digit.
  return "{" + extra + R"("format":"orvo-quant-bundle","format_version":2,"quantization":"cb4",)" +
         R"("model":)" + model + R"(,"tensors":{}})";
}

// The model object with one member added at its end.
std::string model_with(const std::string& member) {
  // kModel's closing brace is dropped and `,member}` appended, so the new member starts at column
  // 146; `"rope_theta": null` therefore fails at column 163, the end of the keyword.
  return kModel.substr(0, kModel.size() - 1) + "," + member + "}";
}

// One malformed input and the complete message expected for it.
struct Case {
  std::string text;
  std::string message;
};

TEST(BundleConfigRead, RecordMessages) {
  // A column points just past the last character consumed, or at the offending character for
  // errors raised on a peek. Column 0 means nothing on that line was consumed, as for empty input
  // or the line after `{\n`. The array cases trace read_record's slots: `["f",1,"q",0,null]` stops
  // at slot 5, model, and reports length 5.
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{\n", "EOF while parsing an object at line 2 column 0"},
      {"{}", "missing field `format` at line 1 column 2"},
      {"5", "invalid type: integer `5`, expected struct BundleConfig at line 1 column 1"},
      {"\"x\"", "invalid type: string \"x\", expected struct BundleConfig at line 1 column 3"},
      {"null", "invalid type: null, expected struct BundleConfig at line 1 column 4"},
      {"x", "expected value at line 1 column 1"},
      {"{\"format\": 5}", "invalid type: integer `5`, expected a string at line 1 column 12"},
      {"{\"format\":\"a\",\"format\":\"b\"}", "duplicate field `format` at line 1 column 22"},
      {"{\"format\":\"a\",\"format\"  :\"b\"}", "duplicate field `format` at line 1 column 24"},
      {"{\"format\":\"a\",\"format_version\":1,\"model\":" + kModel + ",\"tensors\":{}}",
       "missing field `quantization` at line 1 column 200"},
      {"{\"format\":\"a\",\"quantization\":\"q\"}",
       "missing field `format_version` at line 1 column 33"},
      {"[]", "invalid length 0, expected struct BundleConfig with 7 elements at line 1 column 2"},
      {"[\"f\"]",
       "invalid length 1, expected struct BundleConfig with 7 elements at line 1 column 5"},
      {"[\"f\",1,\"q\"]",
       "invalid length 5, expected struct BundleConfig with 7 elements at line 1 column 11"},
      {"[\"f\",1,\"q\",0,null]",
       "invalid length 5, expected struct BundleConfig with 7 elements at line 1 column 18"},
      {"[\"f\",1,\"q\",0,null," + kModel + "]",
       "invalid length 6, expected struct BundleConfig with 7 elements at line 1 column 164"},
      {"[\"f\",1,\"q\",0,null," + kModel + ",{},8]", "trailing characters at line 1 column 168"},
      {"[\"f\",1,\"q\",0,null," + kModel + ",{},]", "trailing comma at line 1 column 168"},
      {"[\"f\",1,\"q\",0,null," + kModel + ",{}", "EOF while parsing a list at line 1 column 166"},
      {"[\"f\" 1]", "expected `,` or `]` at line 1 column 6"},
      {"{\"format\":\"a\" \"x\":1}", "expected `,` or `}` at line 1 column 15"},
      {"{\"format\":\"a\",}", "trailing comma at line 1 column 15"},
      {"{5:1}", "key must be a string at line 1 column 2"},
      {"{\"format\" 1}", "expected `:` at line 1 column 11"},
      {"{\"format\":", "EOF while parsing a value at line 1 column 10"},
      {"{\"format\":\"a\",", "EOF while parsing a value at line 1 column 14"},
      {config_with("\"format_version\":4294967296,"),
       "invalid value: integer `4294967296`, expected u32 at line 1 column 28"},
      {config_with("\"format_version\":-1,"),
       "invalid value: integer `-1`, expected u32 at line 1 column 20"},
      {config_with("\"format_version\":1.0,"),
       "invalid type: floating point `1.0`, expected u32 at line 1 column 21"},
      {config_with("\"hadamard_seed\":9223372036854775808,"),
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 36"},
      {config_with("\"hadamard_seed\":\"7\","),
       "invalid type: string \"7\", expected i64 at line 1 column 20"},
      {config_with("\"hadamard_seed\":null,\"hadamard_seed\":7,"),
       "duplicate field `hadamard_seed` at line 1 column 37"},
      {config_with("\"group_size_default\":[1],"),
       "invalid type: sequence, expected usize at line 1 column 22"},
      {config_with("\"group_size_default\":null,"),
       "invalid type: null, expected usize at line 1 column 26"},
      {config_with("\"tensors\":[],"),
       "invalid type: sequence, expected a map at line 1 column 11"},
      {config_with("\"model\":true,"),
       "invalid type: boolean `true`, expected struct ModelConfig at line 1 column 13"},
      {config_with("\"quantization\":{\"a\":1},"),
       "invalid type: map, expected a string at line 1 column 16"},
      {config_with("\"tensors\":{\"a\":1,\"a\"},"), "expected `:` at line 1 column 22"},
      {config_with("\"format\":nul,"), "expected ident at line 1 column 14"},
      {config_with("") + "x", "trailing characters at line 1 column 238"},
      {config_with("\"x\":[1,],"), "trailing comma at line 1 column 9"},
      {config_with("\"x\":\"\\q\","), "invalid escape at line 1 column 8"},
      {config_with("\"x\":01,"), "invalid number at line 1 column 7"},
      {config_with("\"x\":{\"a\" 1},"), "expected `:` at line 1 column 11"},
      {config_with("\"x\":[1 2],"), "expected `,` or `]` at line 1 column 9"},
      {config_with("\"x\":{\"a\":1 2},"), "expected `,` or `}` at line 1 column 13"},
      {config_with("\"x\":{1:2},"), "key must be a string at line 1 column 7"},
      {"{\"x\":[", "EOF while parsing a list at line 1 column 6"},
      {"{\"x\":{", "EOF while parsing an object at line 1 column 6"},
      {"{\"x\":{\"a\":1", "EOF while parsing an object at line 1 column 11"},
      {"{\"x\":\"abc", "EOF while parsing a string at line 1 column 9"},
  };
  // ASSERT_FALSE ends the test at the first input that unexpectedly parses, and each failure is
  // tagged with its input.
  for (const auto& c : cases) {
    const auto r = parse_bundle_config(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error(), c.message) << c.text;
  }
}

TEST(BundleConfigRead, ModelMessages) {
  // Numbers are classified before the target type is considered: `1e3`, `-0` and
  // 18446744073709551616 come back as floating point and get type errors, while `1e400` fails
  // earlier as out of range.
  const Case cases[] = {
      {"{}", "missing field `hidden_size` at line 1 column 2"},
      {"{\"num_layers\":1}", "missing field `hidden_size` at line 1 column 16"},
      {"{\"hidden_size\": 2048.0}",
       "invalid type: floating point `2048.0`, expected usize at line 1 column 22"},
      {"{\"hidden_size\": 1e3}",
       "invalid type: floating point `1000.0`, expected usize at line 1 column 19"},
      {"{\"hidden_size\": -1}", "invalid value: integer `-1`, expected usize at line 1 column 18"},
      {"{\"hidden_size\": \"2048\"}",
       "invalid type: string \"2048\", expected usize at line 1 column 22"},
      {"{\"hidden_size\": -0}",
       "invalid type: floating point `-0.0`, expected usize at line 1 column 18"},
      {"{\"hidden_size\": 18446744073709551616}",
       "invalid type: floating point `1.8446744073709552e+19`, expected usize at line 1 column 36"},
      {model_with("\"rope_theta\": null"), "invalid type: null, expected f32 at line 1 column 163"},
      {model_with("\"rope_theta\": 1e400"), "number out of range at line 1 column 164"},
      {model_with("\"rope_theta\": \"1\""),
       "invalid type: string \"1\", expected f32 at line 1 column 162"},
      {model_with("\"tie_word_embeddings\": 1"),
       "invalid type: integer `1`, expected a boolean at line 1 column 169"},
      {model_with("\"layer_types\": [\"full_attention\", 3]"),
       "invalid type: integer `3`, expected a string at line 1 column 180"},
      {model_with("\"layer_types\": \"full\""),
       "invalid type: string \"full\", expected a sequence at line 1 column 166"},
      {model_with("\"layer_types\": [\"a\",]"), "trailing comma at line 1 column 166"},
      {model_with("\"layer_types\": [\"a\" \"b\"]"), "expected `,` or `]` at line 1 column 166"},
      {model_with("\"hidden_act\": 5"),
       "invalid type: integer `5`, expected a string at line 1 column 160"},
      {model_with("\"partial_rotary_factor\": true"),
       "invalid type: boolean `true`, expected f32 at line 1 column 174"},
      {model_with("\"head_dim\": 1, \"head_dim\": 2"),
       "duplicate field `head_dim` at line 1 column 170"},
      {"[2048, 26]",
       "invalid length 2, expected struct ModelConfig with 20 elements at line 1 column 10"},
      {"[2048, 26, 8, 4, 8192, 262144]",
       "invalid length 6, expected struct ModelConfig with 20 elements at line 1 column 30"},
      {"[1,2,3,4,5,6,7,8.5,null,null,null,null,null,null,null,null,null,null,null,null,0]",
       "trailing characters at line 1 column 80"},
      {"7", "invalid type: integer `7`, expected struct ModelConfig at line 1 column 1"},
  };
  for (const auto& c : cases) {
    const auto r = parse_model_config(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error(), c.message) << c.text;
  }
  // Inside config.json the position counts from the start of the file.
  const auto nested = parse_bundle_config(config_with("", "{\"hidden_size\":1}"));
  ASSERT_FALSE(nested.has_value());
  // Column 95 is the nested model object's closing brace, counted from the start of the whole
  // file, where the missing-field check runs.
  EXPECT_EQ(nested.error(), "missing field `num_layers` at line 1 column 95");
}

TEST(BundleConfigRead, RequiredOnlyModelTakesDefaults) {
  // Only the required fields are given, so every optional stays empty and rope_theta keeps its
  // 10000 member default.
  const auto m = parse_model_config(kModel);
  ASSERT_TRUE(m.has_value()) << m.error();
  ModelConfig want;
  want.hidden_size = 2048;
  want.num_layers = 26;
  want.num_attention_heads = 8;
  want.num_kv_heads = 4;
  want.intermediate_size = 8192;
  want.vocab_size = 262144;
  want.context_length = 32768;
  EXPECT_EQ(*m, want);
  EXPECT_EQ(m->rope_theta, 10000.0f);
  // The array form reads the same record.
  const auto a = parse_model_config("[2048, 26, 8, 4, 8192, 262144, 32768]");
  ASSERT_TRUE(a.has_value()) << a.error();
  EXPECT_EQ(*a, want);
}

TEST(BundleConfigRead, EveryModelField) {
  // Besides every declared field, the text carries undeclared keys that must be skipped: `Format`,
  // a nested value, and `unknown` twice, which shows that repeating an undeclared key is not a
  // duplicate error.
  const std::string text = model_with(
      R"("rope_theta": 1000000, "head_dim": 256, "layer_types": ["sliding_attention", "full_attention"],)"
      R"( "num_kv_shared_layers": 10, "use_double_wide_mlp": false, "hidden_act": "gelu_pytorch_tanh",)"
      R"( "num_experts": 32, "num_experts_per_tok": 4, "tie_word_embeddings": true, "conv_l_cache": 3,)"
      R"( "sliding_window": 512, "partial_rotary_factor": 0.25, "global_head_dim": 512, "Format": 1,)"
      R"( "unknown": {"deep": [[[{"x": null}]]]}, "unknown": 5)");
  const auto m = parse_model_config(text);
  ASSERT_TRUE(m.has_value()) << m.error();
  EXPECT_EQ(m->rope_theta, 1000000.0f);
  EXPECT_EQ(m->head_dim, 256u);
  ASSERT_TRUE(m->layer_types.has_value());
  EXPECT_EQ(*m->layer_types, (std::vector<std::string>{"sliding_attention", "full_attention"}));
  EXPECT_EQ(m->num_kv_shared_layers, 10u);
  EXPECT_EQ(m->use_double_wide_mlp, false);
  EXPECT_EQ(m->hidden_act, "gelu_pytorch_tanh");
  EXPECT_EQ(m->num_experts, 32u);
  EXPECT_EQ(m->num_experts_per_tok, 4u);
  EXPECT_EQ(m->tie_word_embeddings, true);
  EXPECT_EQ(m->conv_l_cache, 3u);
  EXPECT_EQ(m->sliding_window, 512u);
  EXPECT_EQ(m->partial_rotary_factor, 0.25f);
  EXPECT_EQ(m->global_head_dim, 512u);

  // An explicit null leaves an optional empty, whether it holds a number, a string or a sequence.
  const auto n = parse_model_config(
      model_with(R"("head_dim": null, "hidden_act": null, "layer_types": null)"));
  ASSERT_TRUE(n.has_value()) << n.error();
  EXPECT_FALSE(n->head_dim.has_value());
  EXPECT_FALSE(n->hidden_act.has_value());
  EXPECT_FALSE(n->layer_types.has_value());

  // 1e39 is a valid double beyond float range, so it converts to positive or negative infinity
  // instead of failing.
  const auto inf =
      parse_model_config(model_with(R"("rope_theta": 1e39, "partial_rotary_factor": -1e39)"));
  ASSERT_TRUE(inf.has_value()) << inf.error();
  EXPECT_EQ(inf->rope_theta, std::numeric_limits<float>::infinity());
  EXPECT_EQ(*inf->partial_rotary_factor, -std::numeric_limits<float>::infinity());
  // Negative integers and decimals are both read for f32 fields.
  EXPECT_EQ(parse_model_config(model_with(R"("rope_theta": -3)"))->rope_theta, -3.0f);
  EXPECT_EQ(parse_model_config(model_with(R"("rope_theta": 0.1)"))->rope_theta, 0.1f);
}

TEST(BundleConfigRead, WholeFile) {
  const std::string text =
      "{\"\\u0066ormat\": \"orvo-quant-bundle\", \"format_version\": 1, \"quantization\": "
      "\"cb4\",\n"
      " \"group_size_default\": 64, \"hadamard_seed\": -5, \"model\": " +
      kModel +
      ",\n"
      " \"tensors\": {\"b\": {\"kind\": \"raw\"}, \"a\": [1, -2, 3.5], \"b\": {\"kind\": "
      "\"codebook\"}},\n"
      " \"Format\": 3, \"extra\": " +
      std::string(200, '[') + std::string(200, ']') + "}\n   \n";
  const auto c = parse_bundle_config(text);
  ASSERT_TRUE(c.has_value()) << c.error();
  EXPECT_EQ(c->format, "orvo-quant-bundle");
  EXPECT_EQ(c->format_version, 1u);
  EXPECT_EQ(c->quantization, "cb4");
  EXPECT_EQ(c->group_size_default, 64u);
  EXPECT_EQ(c->hadamard_seed, -5);
  EXPECT_EQ(c->model.hidden_size, 2048u);
  ASSERT_EQ(c->tensors.size(), 2u);
  EXPECT_EQ(c->tensors.find("b")->find("kind")->as_string(), "codebook");
  EXPECT_EQ(c->tensors.find("a")->as_array().size(), 3u);

  // The same record as a 7-element array.
  const auto arr = parse_bundle_config("[\"orvo-quant-bundle\", 1, \"cb4\", 64, -5, " + kModel +
                                       ", {\"a\": [1, -2, 3.5], \"b\": {\"kind\": \"codebook\"}}]");
  ASSERT_TRUE(arr.has_value()) << arr.error();
  EXPECT_EQ(arr->format, c->format);
  EXPECT_EQ(arr->model, c->model);
  EXPECT_EQ(arr->hadamard_seed, c->hadamard_seed);
  EXPECT_EQ(json::to_json(json::Value(arr->tensors)), json::to_json(json::Value(c->tensors)));

  // Defaults of the top-level record.
  const auto d = parse_bundle_config(config_with(""));
  ASSERT_TRUE(d.has_value()) << d.error();
  EXPECT_EQ(d->group_size_default, 0u);
  EXPECT_FALSE(d->hadamard_seed.has_value());
  EXPECT_TRUE(d->tensors.empty());
}

TEST(BundleConfigRead, NestingLimit) {
  // Declared containers count: the record is level 1, tensors 2, its entries 3.
  auto nest = [](int levels) { return std::string(levels, '[') + std::string(levels, ']'); };
  auto with_tensors = [](const std::string& t) {
    return R"({"format":"f","format_version":1,"quantization":"q","model":)" + kModel +
           R"(,"tensors":)" + t + "}";
  };
  // 125 nested arrays in a tensors entry are accepted and 126 are not. Column 347 is the 126th
  // `[`, the one that would go a level too deep.
  EXPECT_TRUE(parse_bundle_config(with_tensors("{\"t\":" + nest(125) + "}")).has_value());
  const auto deep = parse_bundle_config(with_tensors("{\"t\":" + nest(126) + "}"));
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error(), "recursion limit exceeded at line 1 column 347");
  // Undeclared keys are exempt at any depth.
  EXPECT_TRUE(parse_bundle_config(config_with("\"x\":" + nest(100000) + ",")).has_value());
}

}  // namespace
}  // namespace orvo
