// Replays fuzz inputs (files, or every file under directories) through the
// fuzz entry, so a g++ build checks the committed corpus as a regression test.
// With --mutate N it also runs N inputs mutated from the corpus (fixed seed,
// or --seed S): a small stand-in fuzzer where libFuzzer is not available.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

void run(const std::string& bytes) {
  LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

// Pieces that make structural changes likely to reach deep paths.
const char* const kTokens[] = {
    "{",
    "}",
    "[",
    "]",
    ",",
    ":",
    "\"",
    "\\",
    "\\u",
    "\\uD800",
    "\\uDC00",
    "null",
    "true",
    "false",
    "-0",
    "1e400",
    "18446744073709551616",
    "-9223372036854775809",
    "0.5",
    "\"kind\"",
    "\"raw\"",
    "\"codebook\"",
    "\"offsets\"",
    "\"bits\"",
    "\"shape\"",
    "\"format\"",
    "\"model\"",
    "\"tensors\"",
    "\"hidden_size\"",
    "\"layer_types\"",
    "[0,4]",
    "\n",
    " ",
    "\t",
    "\x01",
    "\xC3\xA9",
    "\xFF",
};

std::string mutate(std::string s, const std::vector<std::string>& corpus, std::mt19937_64& rng) {
  const int steps = 1 + static_cast<int>(rng() % 4);
  for (int k = 0; k < steps; ++k) {
    const size_t pos = s.empty() ? 0 : rng() % (s.size() + 1);
    switch (rng() % 6) {
      case 0:  // flip a bit
        if (!s.empty()) s[pos % s.size()] ^= static_cast<char>(1u << (rng() % 8));
        break;
      case 1:  // drop a range
        if (!s.empty()) s.erase(pos % s.size(), 1 + rng() % 8);
        break;
      case 2:  // insert a token
        s.insert(pos, kTokens[rng() % (sizeof kTokens / sizeof kTokens[0])]);
        break;
      case 3:  // cut the tail
        s.resize(pos);
        break;
      case 4: {  // splice from another input
        const std::string& o = corpus[rng() % corpus.size()];
        if (!o.empty()) {
          const size_t a = rng() % o.size();
          s.insert(pos, o.substr(a, 1 + rng() % 32));
        }
        break;
      }
      default:  // replace a byte
        if (!s.empty()) s[pos % s.size()] = static_cast<char>(rng());
        break;
    }
  }
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> corpus;
  uint64_t mutations = 0;
  uint64_t seed = 1;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--mutate") == 0 && i + 1 < argc) {
      mutations = std::strtoull(argv[++i], nullptr, 10);
      continue;
    }
    if (std::strcmp(argv[i], "--seed") == 0 && i + 1 < argc) {
      seed = std::strtoull(argv[++i], nullptr, 10);
      continue;
    }
    const std::filesystem::path arg(argv[i]);
    std::vector<std::filesystem::path> files;
    if (std::filesystem::is_directory(arg)) {
      for (const auto& e : std::filesystem::recursive_directory_iterator(arg)) {
        if (e.is_regular_file()) files.push_back(e.path());
      }
    } else {
      files.push_back(arg);
    }
    for (const auto& p : files) {
      std::ifstream f(p, std::ios::binary);
      if (!f) return 2;
      corpus.emplace_back((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    }
  }
  // A test that ran no input proves nothing.
  if (corpus.empty()) return 1;
  for (const std::string& c : corpus) run(c);
  std::mt19937_64 rng(seed);
  for (uint64_t n = 0; n < mutations; ++n) run(mutate(corpus[rng() % corpus.size()], corpus, rng));
  return 0;
}
