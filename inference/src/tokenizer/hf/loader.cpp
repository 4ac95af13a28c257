// Reading tokenizer.json into a TokenizerImpl. Every component a file names must
// be known here: an unknown one is a load error, never a silent difference.
#include <array>
#include <string>

#include "json/json.h"
#include "tokenizer/hf/impl.h"

namespace orvo::hf {

namespace {

using json::Value;
template <class T>
using Res = std::expected<T, std::string>;

std::unexpected<std::string> err(std::string m) { return std::unexpected(std::move(m)); }

Res<bool> get_bool(const Value& obj, std::string_view key, bool def, std::string_view where) {
  const Value* v = obj.find(key);
  if (!v || v->is_null()) return def;
  if (!v->is_bool()) return err(std::string(where) + ": '" + std::string(key) + "' must be a boolean");
  return v->as_bool();
}

Res<std::optional<std::string>> get_opt_string(const Value& obj, std::string_view key, std::string_view where) {
  const Value* v = obj.find(key);
  if (!v || v->is_null()) return std::optional<std::string>();
  if (!v->is_string()) return err(std::string(where) + ": '" + std::string(key) + "' must be a string");
  return std::optional<std::string>(v->as_string());
}

Res<std::string> get_string(const Value& obj, std::string_view key, std::string_view where) {
  auto s = get_opt_string(obj, key, where);
  if (!s) return err(std::move(s.error()));
  if (!*s) return err(std::string(where) + ": missing '" + std::string(key) + "'");
  return std::move(**s);
}

Res<uint64_t> get_uint(const Value& obj, std::string_view key, uint64_t def, std::string_view where) {
  const Value* v = obj.find(key);
  if (!v || v->is_null()) return def;
  if (!v->is_uint()) return err(std::string(where) + ": '" + std::string(key) + "' must be a non-negative integer");
  return v->as_uint();
}

Res<char32_t> get_char(const Value& obj, std::string_view key, std::string_view where) {
  auto s = get_string(obj, key, where);
  if (!s) return err(std::move(s.error()));
  if (s->empty() || uni::char_len(*s, 0) != s->size())
    return err(std::string(where) + ": '" + std::string(key) + "' must be a single character");
  size_t i = 0;
  return uni::next_cp(*s, i);
}

Res<std::string> type_of(const Value& v, std::string_view where) {
  if (!v.is_object()) return err(std::string(where) + " must be an object");
  auto t = get_string(v, "type", where);
  if (!t) return err(std::move(t.error()));
  return t;
}

// {"String": "..."} or {"Regex": "..."}
Res<Regex> get_pattern(const Value& obj, std::string_view where) {
  const Value* p = obj.find("pattern");
  if (!p || !p->is_object() || p->as_object().size() != 1)
    return err(std::string(where) + ": 'pattern' must be {\"String\": ...} or {\"Regex\": ...}");
  const auto& [kind, text] = *p->as_object().begin();
  if (!text.is_string()) return err(std::string(where) + ": pattern text must be a string");
  Res<Regex> re = kind == "String"  ? Regex::literal(text.as_string())
                  : kind == "Regex" ? Regex::compile(text.as_string())
                                    : err(std::string(where) + ": unknown pattern kind '" + kind + "'");
  if (!re) return err(std::string(where) + ": " + re.error());
  return re;
}

Res<SplitBehavior> get_behavior(const Value& obj, std::string_view where, SplitBehavior def) {
  const Value* v = obj.find("behavior");
  if (!v || v->is_null()) return def;
  if (v->is_string()) {
    const std::string& b = v->as_string();
    if (b == "Removed") return SplitBehavior::Removed;
    if (b == "Isolated") return SplitBehavior::Isolated;
    if (b == "MergedWithPrevious") return SplitBehavior::MergedWithPrevious;
    if (b == "MergedWithNext") return SplitBehavior::MergedWithNext;
    if (b == "Contiguous") return SplitBehavior::Contiguous;
  }
  return err(std::string(where) + ": unknown split behavior");
}

Res<std::vector<const Value*>> get_list(const Value& obj, std::string_view key, std::string_view where) {
  const Value* v = obj.find(key);
  if (!v || !v->is_array()) return err(std::string(where) + ": '" + std::string(key) + "' must be an array");
  std::vector<const Value*> out;
  for (const auto& e : v->as_array()) out.push_back(&e);
  return out;
}

Res<void> load_normalizer(const Value& v, std::vector<norm::Step>& out) {
  auto type = type_of(v, "normalizer");
  if (!type) return err(std::move(type.error()));
  const std::string& t = *type;
  const std::string where = "normalizer " + t;
  if (t == "Sequence") {
    auto list = get_list(v, "normalizers", where);
    if (!list) return err(std::move(list.error()));
    for (const Value* n : *list) {
      auto r = load_normalizer(*n, out);
      if (!r) return r;
    }
  } else if (t == "NFC") {
    out.emplace_back(norm::Unicode{uni::NormForm::NFC});
  } else if (t == "NFD") {
    out.emplace_back(norm::Unicode{uni::NormForm::NFD});
  } else if (t == "NFKC") {
    out.emplace_back(norm::Unicode{uni::NormForm::NFKC});
  } else if (t == "NFKD") {
    out.emplace_back(norm::Unicode{uni::NormForm::NFKD});
  } else if (t == "Replace") {
    auto re = get_pattern(v, where);
    if (!re) return err(std::move(re.error()));
    auto content = get_string(v, "content", where);
    if (!content) return err(std::move(content.error()));
    out.emplace_back(norm::Replace{std::move(*re), std::move(*content)});
  } else if (t == "Prepend") {
    auto p = get_string(v, "prepend", where);
    if (!p) return err(std::move(p.error()));
    out.emplace_back(norm::Prepend{std::move(*p)});
  } else if (t == "Strip") {
    auto l = get_bool(v, "strip_left", true, where);
    if (!l) return err(std::move(l.error()));
    auto r = get_bool(v, "strip_right", true, where);
    if (!r) return err(std::move(r.error()));
    out.emplace_back(norm::Strip{*l, *r});
  } else if (t == "Lowercase") {
    out.emplace_back(norm::Lowercase{});
  } else if (t == "StripAccents") {
    out.emplace_back(norm::StripAccents{});
  } else if (t == "Nmt") {
    out.emplace_back(norm::Nmt{});
  } else if (t == "ByteLevel") {
    out.emplace_back(norm::ByteLevel{});
  } else {
    return err("unsupported normalizer type '" + t + "'");
  }
  return {};
}

Res<void> load_pre_tokenizer(const Value& v, std::vector<pretok::Step>& out) {
  auto type = type_of(v, "pre_tokenizer");
  if (!type) return err(std::move(type.error()));
  const std::string& t = *type;
  const std::string where = "pre_tokenizer " + t;
  if (t == "Sequence") {
    auto list = get_list(v, "pretokenizers", where);
    if (!list) return err(std::move(list.error()));
    for (const Value* n : *list) {
      auto r = load_pre_tokenizer(*n, out);
      if (!r) return r;
    }
  } else if (t == "Split") {
    auto re = get_pattern(v, where);
    if (!re) return err(std::move(re.error()));
    const Value* b = v.find("behavior");
    if (!b) return err(where + ": missing 'behavior'");
    auto behavior = get_behavior(v, where, SplitBehavior::Isolated);
    if (!behavior) return err(std::move(behavior.error()));
    auto invert = get_bool(v, "invert", false, where);
    if (!invert) return err(std::move(invert.error()));
    out.emplace_back(pretok::Split{std::move(*re), *behavior, *invert});
  } else if (t == "ByteLevel") {
    auto aps = get_bool(v, "add_prefix_space", true, where);
    if (!aps) return err(std::move(aps.error()));
    auto ur = get_bool(v, "use_regex", true, where);
    if (!ur) return err(std::move(ur.error()));
    auto trim = get_bool(v, "trim_offsets", true, where);  // offsets only
    if (!trim) return err(std::move(trim.error()));
    auto re = Regex::compile(kGpt2Pattern);
    if (!re) return err(std::move(re.error()));
    out.emplace_back(pretok::ByteLevel{*aps, *ur, std::move(*re)});
  } else if (t == "Metaspace") {
    auto rep = get_char(v, "replacement", where);
    if (!rep) return err(std::move(rep.error()));
    auto aps = get_bool(v, "add_prefix_space", true, where);
    if (!aps) return err(std::move(aps.error()));
    auto scheme_s = get_opt_string(v, "prepend_scheme", where);
    if (!scheme_s) return err(std::move(scheme_s.error()));
    PrependScheme scheme = PrependScheme::Always;
    if (*scheme_s) {
      if (**scheme_s == "always") scheme = PrependScheme::Always;
      else if (**scheme_s == "first") scheme = PrependScheme::First;
      else if (**scheme_s == "never") scheme = PrependScheme::Never;
      else return err(where + ": unknown prepend_scheme '" + **scheme_s + "'");
    }
    if (!*aps) scheme = PrependScheme::Never;
    auto split = get_bool(v, "split", true, where);
    if (!split) return err(std::move(split.error()));
    out.emplace_back(pretok::Metaspace{*rep, scheme, *split});
  } else if (t == "Digits") {
    auto ind = get_bool(v, "individual_digits", false, where);
    if (!ind) return err(std::move(ind.error()));
    out.emplace_back(pretok::Digits{*ind});
  } else if (t == "Punctuation") {
    auto behavior = get_behavior(v, where, SplitBehavior::Isolated);
    if (!behavior) return err(std::move(behavior.error()));
    out.emplace_back(pretok::Punctuation{*behavior});
  } else if (t == "Whitespace") {
    auto re = Regex::compile(R"(\w+|[^\w\s]+)");
    if (!re) return err(std::move(re.error()));
    out.emplace_back(pretok::Whitespace{std::move(*re)});
  } else if (t == "WhitespaceSplit") {
    out.emplace_back(pretok::WhitespaceSplit{});
  } else if (t == "CharDelimiterSplit") {
    auto d = get_char(v, "delimiter", where);
    if (!d) return err(std::move(d.error()));
    out.emplace_back(pretok::CharDelimiterSplit{*d});
  } else {
    return err("unsupported pre_tokenizer type '" + t + "'");
  }
  return {};
}

Res<void> load_decoder(const Value& v, std::vector<dec::Step>& out) {
  auto type = type_of(v, "decoder");
  if (!type) return err(std::move(type.error()));
  const std::string& t = *type;
  const std::string where = "decoder " + t;
  if (t == "Sequence") {
    auto list = get_list(v, "decoders", where);
    if (!list) return err(std::move(list.error()));
    for (const Value* n : *list) {
      auto r = load_decoder(*n, out);
      if (!r) return r;
    }
  } else if (t == "ByteLevel") {
    out.emplace_back(dec::ByteLevel{});
  } else if (t == "Replace") {
    auto re = get_pattern(v, where);
    if (!re) return err(std::move(re.error()));
    auto content = get_string(v, "content", where);
    if (!content) return err(std::move(content.error()));
    out.emplace_back(dec::Replace{std::move(*re), std::move(*content)});
  } else if (t == "BPEDecoder") {
    auto suffix = get_opt_string(v, "suffix", where);
    if (!suffix) return err(std::move(suffix.error()));
    out.emplace_back(dec::BpeSuffix{suffix->value_or("</w>")});
  } else if (t == "ByteFallback") {
    out.emplace_back(dec::ByteFallback{});
  } else if (t == "Fuse") {
    out.emplace_back(dec::Fuse{});
  } else if (t == "Strip") {
    auto c = get_char(v, "content", where);
    if (!c) return err(std::move(c.error()));
    auto start = get_uint(v, "start", 0, where);
    if (!start) return err(std::move(start.error()));
    auto stop = get_uint(v, "stop", 0, where);
    if (!stop) return err(std::move(stop.error()));
    out.emplace_back(dec::Strip{*c, static_cast<size_t>(*start), static_cast<size_t>(*stop)});
  } else if (t == "Metaspace") {
    auto rep = get_char(v, "replacement", where);
    if (!rep) return err(std::move(rep.error()));
    auto aps = get_bool(v, "add_prefix_space", true, where);
    if (!aps) return err(std::move(aps.error()));
    auto scheme_s = get_opt_string(v, "prepend_scheme", where);
    if (!scheme_s) return err(std::move(scheme_s.error()));
    bool prepend = true;
    if (*scheme_s) {
      if (**scheme_s == "never") prepend = false;
      else if (**scheme_s != "always" && **scheme_s != "first")
        return err(where + ": unknown prepend_scheme '" + **scheme_s + "'");
    }
    if (!*aps) prepend = false;
    out.emplace_back(dec::Metaspace{*rep, prepend});
  } else {
    return err("unsupported decoder type '" + t + "'");
  }
  return {};
}

Res<void> load_bpe(const Value& m, Bpe& bpe) {
  const std::string where = "model BPE";
  const Value* dropout = m.find("dropout");
  if (dropout && !dropout->is_null()) {
    if (!dropout->is_number()) return err(where + ": 'dropout' must be a number");
    const double d = dropout->as_double();
    if (!(d >= 0.0 && d <= 1.0)) return err(where + ": dropout must be between 0 and 1");
    if (d != 0.0) return err(where + ": dropout is not supported");
  }
  auto unk = get_opt_string(m, "unk_token", where);
  if (!unk) return err(std::move(unk.error()));
  auto prefix = get_opt_string(m, "continuing_subword_prefix", where);
  if (!prefix) return err(std::move(prefix.error()));
  auto suffix = get_opt_string(m, "end_of_word_suffix", where);
  if (!suffix) return err(std::move(suffix.error()));
  auto fuse = get_bool(m, "fuse_unk", false, where);
  if (!fuse) return err(std::move(fuse.error()));
  auto bf = get_bool(m, "byte_fallback", false, where);
  if (!bf) return err(std::move(bf.error()));
  auto im = get_bool(m, "ignore_merges", false, where);
  if (!im) return err(std::move(im.error()));
  bpe.unk_token = std::move(*unk);
  bpe.continuing_subword_prefix = std::move(*prefix);
  bpe.end_of_word_suffix = std::move(*suffix);
  bpe.fuse_unk = *fuse;
  bpe.byte_fallback = *bf;
  bpe.ignore_merges = *im;

  const Value* vocab = m.find("vocab");
  if (!vocab || !vocab->is_object()) return err(where + ": 'vocab' must be an object");
  const json::Object& entries = vocab->as_object();
  bpe.vocab.reserve(entries.size());
  constexpr size_t kAhead = 16;
  std::array<StrIdMap::Key, kAhead> upcoming;
  auto prepare_entry = [&](size_t i) {
    upcoming[i % kAhead] = StrIdMap::key_of((entries.begin() + static_cast<std::ptrdiff_t>(i))->first);
    bpe.vocab.prefetch(upcoming[i % kAhead]);
  };
  for (size_t i = 0; i < std::min(kAhead, entries.size()); ++i) prepare_entry(i);
  for (size_t i = 0; i < entries.size(); ++i) {
    const auto& [token, id] = *(entries.begin() + static_cast<std::ptrdiff_t>(i));
    const StrIdMap::Key key = upcoming[i % kAhead];
    if (i + kAhead < entries.size()) prepare_entry(i + kAhead);
    if (!id.is_uint() || id.as_uint() > UINT32_MAX)
      return err(where + ": id of vocabulary token '" + token + "' is not a 32-bit unsigned integer");
    bpe.vocab.set(key, static_cast<uint32_t>(id.as_uint()));
  }
  bpe.finish_vocab();

  const Value* merges = m.find("merges");
  if (!merges || merges->is_null()) return {};
  if (!merges->is_array()) return err(where + ": 'merges' must be an array");
  const auto& list = merges->as_array();
  bpe.merges.reserve(list.size());
  const size_t prefix_len = bpe.continuing_subword_prefix ? bpe.continuing_subword_prefix->size() : 0;
  const bool legacy = !list.empty() && list.front().is_string();
  // First the texts of every merge, then the lookups, issued a few merges ahead
  // so the table reads overlap.
  struct MergeText {
    std::string_view a, b;
    size_t joined_off, joined_len;
  };
  std::vector<MergeText> texts;
  texts.reserve(list.size());
  std::string joined;
  for (const auto& e : list) {
    std::string_view a, b;
    if (legacy) {
      if (!e.is_string()) return err(where + ": merges mix strings and pairs");
      const std::string& line = e.as_string();
      if (line.starts_with("#version")) continue;
      const size_t sp = line.find(' ');
      if (sp == std::string::npos || line.find(' ', sp + 1) != std::string::npos)
        return err(where + ": merge " + std::to_string(texts.size() + 1) +
                   " is not two tokens separated by a space");
      a = std::string_view(line).substr(0, sp);
      b = std::string_view(line).substr(sp + 1);
    } else {
      if (!e.is_array() || e.as_array().size() != 2 || !e.as_array()[0].is_string() ||
          !e.as_array()[1].is_string())
        return err(where + ": merge " + std::to_string(texts.size() + 1) + " is not a pair of strings");
      a = e.as_array()[0].as_string();
      b = e.as_array()[1].as_string();
    }
    if (b.size() < prefix_len) return err(where + ": merge token '" + std::string(b) + "' lacks the subword prefix");
    const size_t off = joined.size();
    joined.append(a);
    joined.append(b.substr(prefix_len));
    texts.push_back(MergeText{a, b, off, joined.size() - off});
  }
  if (texts.size() > UINT32_MAX) return err(where + ": too many merges");
  std::array<std::array<StrIdMap::Key, 3>, kAhead> ring;
  auto prepare = [&](size_t i) {
    const MergeText& t = texts[i];
    auto& keys = ring[i % kAhead];
    keys[0] = StrIdMap::key_of(t.a);
    keys[1] = StrIdMap::key_of(t.b);
    keys[2] = StrIdMap::key_of(std::string_view(joined).substr(t.joined_off, t.joined_len));
    for (const auto& k : keys) bpe.vocab.prefetch(k);
  };
  for (size_t i = 0; i < std::min(kAhead, texts.size()); ++i) prepare(i);
  struct Resolved {
    uint32_t a, b, new_id;
  };
  std::vector<Resolved> resolved;
  resolved.reserve(texts.size());
  for (size_t i = 0; i < texts.size(); ++i) {
    const auto keys = ring[i % kAhead];
    if (i + kAhead < texts.size()) prepare(i + kAhead);
    auto a_id = bpe.vocab.find(keys[0]);
    if (!a_id) return err(where + ": merge token '" + std::string(keys[0].text) + "' is not in the vocabulary");
    auto b_id = bpe.vocab.find(keys[1]);
    if (!b_id) return err(where + ": merge token '" + std::string(keys[1].text) + "' is not in the vocabulary");
    auto new_id = bpe.vocab.find(keys[2]);
    if (!new_id) return err(where + ": merged token '" + std::string(keys[2].text) + "' is not in the vocabulary");
    resolved.push_back(Resolved{*a_id, *b_id, *new_id});
  }
  // A pair given twice keeps its later rank.
  for (size_t i = 0; i < resolved.size(); ++i) {
    if (i + kAhead < resolved.size()) bpe.merges.prefetch(resolved[i + kAhead].a, resolved[i + kAhead].b);
    bpe.merges.set(resolved[i].a, resolved[i].b, MergeInfo{static_cast<uint32_t>(i), resolved[i].new_id});
  }
  return {};
}

Res<std::vector<AddedToken>> load_added(const Value& root) {
  std::vector<AddedToken> out;
  const Value* list = root.find("added_tokens");
  if (!list || list->is_null()) return out;
  if (!list->is_array()) return err("'added_tokens' must be an array");
  out.reserve(list->as_array().size());
  for (const auto& e : list->as_array()) {
    if (!e.is_object()) return err("added token must be an object");
    AddedToken t;
    auto id = get_uint(e, "id", UINT64_MAX, "added token");
    if (!id) return err(std::move(id.error()));
    if (*id > UINT32_MAX) return err("added token: 'id' must be a 32-bit unsigned integer");
    t.id = static_cast<uint32_t>(*id);
    auto content = get_string(e, "content", "added token");
    if (!content) return err(std::move(content.error()));
    t.content = std::move(*content);
    const std::string where = "added token '" + t.content + "'";
    auto special = get_bool(e, "special", false, where);
    if (!special) return err(std::move(special.error()));
    auto single_word = get_bool(e, "single_word", false, where);
    if (!single_word) return err(std::move(single_word.error()));
    auto lstrip = get_bool(e, "lstrip", false, where);
    if (!lstrip) return err(std::move(lstrip.error()));
    auto rstrip = get_bool(e, "rstrip", false, where);
    if (!rstrip) return err(std::move(rstrip.error()));
    auto normalized = get_bool(e, "normalized", !*special, where);
    if (!normalized) return err(std::move(normalized.error()));
    t.special = *special;
    t.single_word = *single_word;
    t.lstrip = *lstrip;
    t.rstrip = *rstrip;
    t.normalized = *normalized;
    out.push_back(std::move(t));
  }
  return out;
}

}  // namespace

std::expected<std::unique_ptr<TokenizerImpl>, std::string> load_tokenizer(std::string_view json_text) {
  // Every text of the file reaches the regex engine, which needs valid UTF-8.
  if (!uni::is_valid_utf8(json_text)) return err("tokenizer.json is not valid UTF-8");
  auto parsed = json::parse(json_text);
  if (!parsed) return err(std::move(parsed.error()));
  const Value& root = *parsed;
  if (!root.is_object()) return err("tokenizer.json must hold an object");
  auto impl = std::make_unique<TokenizerImpl>();

  const Value* model = root.find("model");
  if (!model || !model->is_object()) return err("'model' must be an object");
  std::string model_type = "BPE";
  if (const Value* t = model->find("type")) {
    if (!t->is_string()) return err("model: 'type' must be a string");
    model_type = t->as_string();
  } else if (!model->find("merges")) {
    return err("model: missing 'type'");
  }
  if (model_type != "BPE") return err("unsupported model type '" + model_type + "'");
  auto bpe = load_bpe(*model, impl->model);
  if (!bpe) return err(std::move(bpe.error()));

  if (const Value* n = root.find("normalizer"); n && !n->is_null()) {
    auto r = load_normalizer(*n, impl->normalizer);
    if (!r) return err(std::move(r.error()));
    impl->has_normalizer = true;
  }
  if (const Value* p = root.find("pre_tokenizer"); p && !p->is_null()) {
    auto r = load_pre_tokenizer(*p, impl->pre_tokenizer);
    if (!r) return err(std::move(r.error()));
  }
  if (const Value* d = root.find("decoder"); d && !d->is_null()) {
    std::vector<dec::Step> steps;
    auto r = load_decoder(*d, steps);
    if (!r) return err(std::move(r.error()));
    impl->decoder = std::move(steps);
  }
  auto added = load_added(root);
  if (!added) return err(std::move(added.error()));
  auto r = impl->add_tokens(std::move(*added));
  if (!r) return err(std::move(r.error()));
  return impl;
}

}  // namespace orvo::hf
