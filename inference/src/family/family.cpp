/*
 * Maps bundle directory paths to registry model ids, and corrects the rotary base for qwen ids
 * that leave it at the generic value. infer_family_path takes the last path component and strips a
 * trailing "_tiny" and a quantisation suffix. It then looks the rest up in MODEL_REGISTRY and
 * returns a view into the registry. effective_rope_theta works independently of that lookup.
 */
#include "family/family.h"

#include <cmath>
#include <string>

#include "util/text.h"

namespace orvo::family {
namespace {

using text::ascii_lower;

// Last path component, ignoring trailing separators and "." components after
// the first; none when the path ends in ".." or has no normal component.
std::optional<std::string_view> file_name(std::string_view path) {
  std::string_view last;
  bool any = false;
  size_t pos = 0;
  // Running up to pos == size handles a final empty component after a trailing slash; pos then
  // passes size and the loop ends. For example, "models/x_q4//." yields "models", "x_q4", one
  // empty part and a non-leading ".", leaving "x_q4".
  while (pos <= path.size()) {
    size_t slash = path.find('/', pos);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view part = path.substr(pos, slash - pos);
    // A leading "." is a real component ("./x" stays relative); later ones vanish.
    if (!part.empty() && (part != "." || pos == 0)) {
      last = part;
      any = true;
    }
    pos = slash + 1;
  }
  if (!any || last == "." || last == "..") return std::nullopt;
  return last;
}

bool ends_with(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

std::string_view base_name(std::string_view name) {
  // "_tiny" is removed only at the very end, before the quantisation suffix is examined; "_tiny"
  // alone leaves an empty name.
  if (name.size() >= 5 && ends_with(name, "_tiny")) name.remove_suffix(5);
  // The last "_q" is used. For example, "lfm2-8b-a1b_q4_channel" gives suffix "4_channel", then
  // "4", so the name becomes "lfm2-8b-a1b"; "x_qat_q4" keeps "x_qat".
  const size_t i = name.rfind("_q");
  if (i == std::string_view::npos) return name;
  std::string_view suffix = name.substr(i + 2);
  if (ends_with(suffix, "_channel")) {
    suffix.remove_suffix(8);
  } else if (ends_with(suffix, "_group")) {
    suffix.remove_suffix(6);
  }
  // A bare "_q" or a suffix with letters such as "4x" is not a quantisation suffix, so the name is
  // kept whole.
  if (suffix.empty()) return name;
  for (char c : suffix) {
    if (!((c >= '0' && c <= '9') || c == '.')) return name;
  }
  return name.substr(0, i);
}

std::string_view short_id(std::string_view model_id) {
  const size_t slash = model_id.rfind('/');
  return slash == std::string_view::npos ? model_id : model_id.substr(slash + 1);
}

}  // namespace

const ModelSpec* find_model_spec(std::string_view id) {
  for (const ModelSpec& model_spec : MODEL_REGISTRY) {
    if (model_spec.model_id == id) return &model_spec;
  }
  return nullptr;
}

std::optional<std::string_view> infer_family_path(std::string_view path) {
  // When no normal component exists, the whole path is tried as it is; "/" then matches nothing.
  const std::string_view name = file_name(path).value_or(path);
  const std::string_view base = base_name(name);
  if (base.empty()) return std::nullopt;
  if (const ModelSpec* model_spec = find_model_spec(base)) return model_spec->model_id;
  // Comparison is case-sensitive against the part after the last '/', and the first matching entry
  // wins.
  for (const ModelSpec& model_spec : MODEL_REGISTRY) {
    if (short_id(model_spec.model_id) == base) return model_spec.model_id;
  }
  return std::nullopt;
}

float effective_rope_theta(std::string_view model, float rope_theta) {
  const float d = std::fabs(rope_theta - 10000.0f);
  // Values at least 0.5 away from 10000 are kept. NaN, which fails every comparison, is handled
  // like the generic value.
  if (!(d < 0.5f || std::isnan(rope_theta))) return rope_theta;
  const std::string lower = ascii_lower(model);
  // "qwen3.5" is tested first because it also contains "qwen".
  if (lower.find("qwen3.5") != std::string::npos) return 10000000.0f;
  if (lower.find("qwen") != std::string::npos) return 1000000.0f;
  return rope_theta;
}

}  // namespace orvo::family
