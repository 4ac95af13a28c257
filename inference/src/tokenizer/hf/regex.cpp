/*
 * Wraps the Oniguruma engine for UTF-8 patterns. compile and literal build a compiled pattern
 * shared through a shared_ptr, and find_all lists the byte ranges of successive matches.
 * find_matches and find_char_matches turn those ranges into Span lists that cover the whole text
 * in order, alternating gaps and matches. The engine is set up once, on the first compile, under a
 * mutex.
 */
#include "tokenizer/hf/regex.h"

#include <oniguruma.h>

#include <atomic>
#include <mutex>

#include "fork_handlers.h"
#include "tokenizer/hf/unicode.h"

namespace orvo::hf {

namespace {

// The regex engine's one-time set-up. Its lock is held across a fork (see
// fork_handlers.h): a child never finds the set-up half done.
constinit std::mutex g_onig_mu;
// Set only after onig_initialize returns, so the fast path in init_onig can skip the lock once
// setup is done.
constinit std::atomic<bool> g_onig_done{false};
const fork_handlers::Registration g_fork(fork_handlers::Stage::RegexSetUp,
                                         fork_handlers::kHeldAcross<g_onig_mu>);

// The flag is checked again under the lock, so a thread that waited for the lock does not
// initialize a second time.
void init_onig() {
  if (g_onig_done.load(std::memory_order_acquire)) [[likely]]
    return;
  std::lock_guard<std::mutex> lock(g_onig_mu);
  if (g_onig_done.load(std::memory_order_relaxed)) return;
  OnigEncoding encs[] = {ONIG_ENCODING_UTF8};
  onig_initialize(encs, 1);
  g_onig_done.store(true, std::memory_order_release);
}

// info carries pattern details from a failed compile; search errors pass null. A non-positive
// length gives an empty message.
std::string onig_message(int code, OnigErrorInfo* info) {
  OnigUChar buf[ONIG_MAX_ERROR_MESSAGE_LEN];
  const int n = info ? onig_error_code_to_str(buf, code, info) : onig_error_code_to_str(buf, code);
  return std::string(reinterpret_cast<const char*>(buf), n > 0 ? static_cast<size_t>(n) : 0);
}

// These are the characters that literal escapes with a backslash so they match themselves,
// including space and the whitespace controls.
bool is_meta(char c) {
  switch (c) {
    case '\\':
    case '.':
    case '+':
    case '*':
    case '?':
    case '(':
    case ')':
    case '|':
    case '[':
    case ']':
    case '{':
    case '}':
    case '^':
    case '$':
    case '#':
    case '&':
    case '-':
    case '~':
    case ' ':
    case '\t':
    case '\n':
    case '\r':
    case '\v':
    case '\f': return true;
    default: return false;
  }
}

}  // namespace

// Deleter for the shared_ptr that owns a compiled pattern.
void Regex::Free::operator()(void* re) const {
  onig_free(static_cast<OnigRegex>(re));
}

// Rejects patterns that are not valid UTF-8 before the engine sees them. On a compile error, any
// partly built object is freed and the message quotes the pattern. Copies of the result share one
// compiled pattern.
std::expected<Regex, std::string> Regex::compile(std::string_view pattern) {
  if (!uni::is_valid_utf8(pattern)) return std::unexpected(std::string("regex is not valid UTF-8"));
  init_onig();
  OnigRegex re = nullptr;
  OnigErrorInfo info{};
  const auto* p = reinterpret_cast<const OnigUChar*>(pattern.data());
  const int rc = onig_new(&re, p, p + pattern.size(), ONIG_OPTION_NONE, ONIG_ENCODING_UTF8,
                          ONIG_SYNTAX_ONIGURUMA, &info);
  if (rc != ONIG_NORMAL) {
    if (re) onig_free(re);
    return std::unexpected("invalid regex '" + std::string(pattern) +
                           "': " + onig_message(rc, &info));
  }
  Regex r;
  r.re_ = std::shared_ptr<void>(re, Free{});
  return r;
}

// Builds a pattern that matches the string exactly. Control characters are written as escapes, NUL
// as a hex escape, and other meta characters get a backslash.
std::expected<Regex, std::string> Regex::literal(std::string_view literal) {
  std::string escaped;
  for (const char c : literal) {
    if (c == '\n') {
      escaped += "\\n";
    } else if (c == '\t') {
      escaped += "\\t";
    } else if (c == '\r') {
      escaped += "\\r";
    } else if (c == '\v') {
      escaped += "\\v";
    } else if (c == '\f') {
      escaped += "\\f";
    } else if (c == '\0') {
      escaped += "\\x00";
    } else {
      if (is_meta(c)) escaped.push_back('\\');
      escaped.push_back(c);
    }
  }
  return compile(escaped);
}

// Collects [start, end) byte offsets of successive matches; each search starts where the previous
// match ended.
std::expected<std::vector<std::pair<size_t, size_t>>, std::string> Regex::find_all(
    std::string_view text) const {
  std::vector<std::pair<size_t, size_t>> out;
  auto* re = static_cast<OnigRegex>(re_.get());
  OnigRegion* region = onig_region_new();
  const auto* begin = reinterpret_cast<const OnigUChar*>(text.data());
  const auto* end = begin + text.size();
  size_t last_end = 0;
  bool have_last = false;
  size_t last_match_end = 0;
  std::string error;
  while (last_end <= text.size()) {
    onig_region_clear(region);
    const int rc = onig_search(re, begin, end, begin + last_end, end, region, ONIG_OPTION_NONE);
    if (rc == ONIG_MISMATCH) break;
    if (rc < 0) {
      error = "regex search failed: " + onig_message(rc, nullptr);
      break;
    }
    const auto s = static_cast<size_t>(region->beg[0]);
    const auto e = static_cast<size_t>(region->end[0]);
    // An empty match where the last match ended would be found again forever. The start instead
    // moves forward one code point, or past the end, which stops the loop.
    if (s == e && have_last && last_match_end == e) {
      last_end += last_end < text.size() ? uni::char_len(text, last_end) : 1;
      continue;
    }
    last_end = e;
    have_last = true;
    last_match_end = e;
    out.emplace_back(s, e);
  }
  // The region is freed on both the success and the error path.
  onig_region_free(region, 1);
  if (!error.empty()) return std::unexpected(std::move(error));
  return out;
}

// Empty text gives one empty gap span, so callers always get at least one span.
std::expected<std::vector<Span>, std::string> Regex::find_matches(std::string_view text) const {
  if (text.empty()) return std::vector<Span>{{0, 0, false}};
  auto matches = find_all(text);
  if (!matches) return std::unexpected(std::move(matches.error()));
  std::vector<Span> out;
  size_t prev = 0;
  for (const auto& [s, e] : *matches) {
    if (prev != s) out.push_back({prev, s, false});
    out.push_back({s, e, true});
    prev = e;
  }
  if (prev != text.size()) out.push_back({prev, text.size(), false});
  return out;
}

// Tiles the text like find_matches, but tests one code point at a time. Each matching code point
// is its own match span, so adjacent matches stay separate.
std::vector<Span> find_char_matches(std::string_view text,
                                    const std::function<bool(char32_t)>& pred) {
  if (text.empty()) return {{0, 0, false}};
  std::vector<Span> out;
  size_t last_offset = 0;
  size_t i = 0;
  while (i < text.size()) {
    const size_t b = i;
    const char32_t c = uni::next_cp(text, i);
    if (pred(c)) {
      if (last_offset < b) out.push_back({last_offset, b, false});
      out.push_back({b, i, true});
      last_offset = i;
    }
  }
  if (text.size() > last_offset) out.push_back({last_offset, text.size(), false});
  return out;
}

}  // namespace orvo::hf
