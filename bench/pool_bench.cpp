// The worker pool when the process does not have the machine to itself,
// measured as a host sees it: liborvo.so loaded with dlopen, decode t/s from
// orvo_complete (max_tokens 33 minus max_tokens 1 on the same 32-id prompt).
// Each situation runs in a fresh process (the pool is sized once per
// process), which limits its own CPUs with sched_setaffinity before it loads
// the libraries; busy neighbours are processes this program starts, pinned to
// a core, and stops again:
//   all idle         every CPU the bench may use, nothing else of ours busy
//   all, 2 busy      the same with two of those CPUs busy
//   all, 2 busy, omp N
//                    the same with OMP_NUM_THREADS at the CPUs left free (a
//                    pool fitted by hand, for reference)
//   2 cpus           the first two CPUs only
//   2 cpus, omp 8    the same with OMP_NUM_THREADS=8
//   2 cpus, 1 busy, 1 thread / pool
//                    the second CPU busy; OMP_NUM_THREADS=1, then the default
// and, with --prefill, a 512-id prompt at max_tokens 1 on all CPUs idle.
// With several libraries (--lib, e.g. the build before and this one) each
// process loads them all (each with its own pool) and alternates their
// requests, so that a change in the machine's load hits them alike. A figure
// is the median over the rounds of each process's median; ratios are taken
// within a round. The machine is shared: check `uptime` first.
//
//   make_bundle --model qwen3-0.6b --hidden 1024 --layers 28 --heads 16
//     --kv-heads 8 --head-dim 128 --intermediate 3072 --vocab 151936
//     --context 4096 --qk-norm --tokenizer --scale 0.05 --quant cb4
//     --out /tmp/b/cb4/qwen3-0.6b
//   build/bench/pool_bench --bundle /tmp/b/cb4/qwen3-0.6b [--prefill]
//     [--rounds 3] [--lib OLD/liborvo.so --lib build/ffi/liborvo.so]
//
// --bundle DIR without a config.json writes the 4-bit bundle there first
// (--f32: f32 weights); the directory's name must be the model's. Without
// --lib the library of this build is measured.
#include <dlfcn.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "chat/chat.h"
#include "model_bundle.h"
#include "orvo.h"
#include "tokenizer/bundle_tokenizer.h"

extern char** environ;

namespace {

using namespace orvo;

#ifndef ORVO_LIB_PATH
#define ORVO_LIB_PATH "liborvo.so"
#endif

testkit::ModelBundleSpec shape(bool f32) {
  testkit::ModelBundleSpec r = testkit::family_preset("qwen/qwen3-0.6b");
  r.hidden = 1024;
  r.layers = 28;
  r.heads = 16;
  r.kv_heads = 8;
  r.head_dim = 128;
  r.intermediate = 3072;
  r.vocab = 151936;
  r.context = 4096;
  r.qk_norm = true;
  r.quant = f32 ? testkit::Quant::F32 : testkit::Quant::Codebook;
  r.bits = 4;
  r.tokenizer = true;
  r.scale = 0.05f;
  return r;
}

// A user message whose chat prompt encodes to exactly `ids` ids ("" when no
// content length gets there).
std::string messages_for(const BundleTokenizer& tok, size_t ids) {
  const std::string_view family = tok.chat_family_hint().value_or("qwen/qwen3-0.6b");
  std::string content;
  for (size_t len = 0; len < 8 * ids + 64; ++len) {
    const std::vector<chat::ChatTurn> turns = {{"user", content}};
    const auto enc = tok.encode(chat::apply_chat_template(family, turns));
    const size_t n = enc ? enc->size() : 0;
    if (n == ids) return "[{\"role\":\"user\",\"content\":\"" + content + "\"}]";
    if (n > ids) break;
    content.push_back(len % 4 == 3 ? ' ' : char('a' + (len * 7) % 26));
  }
  return {};
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t h = v.size() / 2;
  return v.size() % 2 ? v[h] : (v[h - 1] + v[h]) / 2;
}

std::vector<int> allowed_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> cpus;
  if (sched_getaffinity(0, sizeof(set), &set) != 0) return cpus;
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &set)) cpus.push_back(c);
  return cpus;
}

bool pin(const std::vector<int>& cpus) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int c : cpus) CPU_SET(c, &set);
  return sched_setaffinity(0, sizeof(set), &set) == 0;
}

// ---- the measuring process ----

using InitFn = decltype(&orvo_model_init);
using CompleteFn = decltype(&orvo_complete);
using LastErrorFn = decltype(&orvo_last_error);

size_t total_tokens(const std::string& out) {
  const auto at = out.find("\"total_tokens\":");
  return at == std::string::npos ? 0 : std::stoul(out.substr(at + 15));
}

// One library's model, opened in this process.
struct Loaded {
  CompleteFn complete = nullptr;
  LastErrorFn last_error = nullptr;
  OrvoModel* model = nullptr;
};

std::optional<Loaded> load(const std::string& lib, const std::string& bundle) {
  void* h = dlopen(lib.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (h == nullptr) {
    std::fprintf(stderr, "dlopen %s: %s\n", lib.c_str(), dlerror());
    return std::nullopt;
  }
  Loaded l;
  auto init = reinterpret_cast<InitFn>(dlsym(h, "orvo_model_init"));
  l.complete = reinterpret_cast<CompleteFn>(dlsym(h, "orvo_complete"));
  l.last_error = reinterpret_cast<LastErrorFn>(dlsym(h, "orvo_last_error"));
  if (!init || !l.complete || !l.last_error) {
    std::fprintf(stderr, "missing symbols in %s\n", lib.c_str());
    return std::nullopt;
  }
  l.model = init(bundle.c_str());
  if (l.model == nullptr) {
    std::fprintf(stderr, "open: %s\n", l.last_error() ? l.last_error() : "?");
    return std::nullopt;
  }
  return l;
}

// argv: --child BUNDLE CPUS(comma list) WHAT(decode|prefill) REPEATS MSGFILE LIB...
// Each library has its own pool in this process (RTLD_LOCAL): their
// requests alternate, so that a change in the machine's load hits all of
// them. Prints "result <library index> <t/s>" (the median of its repeats).
int child(int argc, char** argv) {
  const std::string bundle = argv[0], cpus_s = argv[1], what = argv[2];
  const int repeats = std::atoi(argv[3]);
  std::vector<int> cpus;
  for (std::stringstream ss(cpus_s); ss.good();) {
    std::string c;
    std::getline(ss, c, ',');
    if (!c.empty()) cpus.push_back(std::atoi(c.c_str()));
  }
  if (!pin(cpus)) {
    std::fprintf(stderr, "sched_setaffinity failed\n");
    return 1;
  }
  std::ifstream mf(argv[4]);
  const std::string msgs((std::istreambuf_iterator<char>(mf)), std::istreambuf_iterator<char>());
  std::vector<Loaded> libs;
  for (int i = 5; i < argc; ++i) {
    auto l = load(argv[i], bundle);
    if (!l) return 1;
    libs.push_back(*l);
  }
  std::string out;
  auto timed = [&](const Loaded& l, const char* opts, double& secs) {
    out.assign(1 << 16, '\0');
    const auto t0 = std::chrono::steady_clock::now();
    const int rc = l.complete(l.model, msgs.c_str(), opts, nullptr, out.data(), out.size());
    secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    out.resize(out.find('\0'));
    if (rc != 0) std::fprintf(stderr, "complete: %s\n", l.last_error() ? l.last_error() : "?");
    return rc == 0;
  };
  double s1 = 0, s33 = 0;
  // Untimed: the first request faults in the weights and the scratch.
  for (const Loaded& l : libs)
    if (!timed(l, "{\"max_tokens\":1}", s1)) return 1;
  std::vector<std::vector<double>> rates(libs.size());
  for (int r = 0; r < repeats; ++r) {
    for (size_t k = 0; k < libs.size(); ++k) {
      const size_t li = r % 2 == 0 ? k : libs.size() - 1 - k;
      const Loaded& l = libs[li];
      if (what == "prefill") {
        if (!timed(l, "{\"max_tokens\":1}", s1)) return 1;
        rates[li].push_back(512.0 / s1);
        continue;
      }
      if (!timed(l, "{\"max_tokens\":1}", s1)) return 1;
      const size_t one = total_tokens(out);
      if (!timed(l, "{\"max_tokens\":33}", s33)) return 1;
      const size_t many = total_tokens(out);
      if (many <= one || s33 <= s1) return 1;
      rates[li].push_back(double(many - one) / (s33 - s1));
    }
  }
  for (size_t li = 0; li < libs.size(); ++li)
    std::printf("result %zu %.3f\n", li, median(rates[li]));
  return 0;
}

// ---- the driver ----

struct Situation {
  std::string name;
  bool two_cpus;    // the first two CPUs only, else all
  std::string omp;  // OMP_NUM_THREADS, or empty for none
  int busy;         // busy neighbours, pinned to the last CPUs used
  bool prefill;     // a 512-id prompt instead of decode
};

// A process spinning on `cpu` until it is killed.
pid_t start_busy(int cpu) {
  const pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlives the bench
    pin({cpu});
    for (;;) asm volatile("" ::: "memory");
  }
  return pid;
}

// Runs one situation in a fresh process with every library; their t/s in
// order (nullopt where it failed).
std::vector<std::optional<double>> run_child(const std::string& self,
                                             const std::vector<std::string>& libs,
                                             const std::string& bundle,
                                             const std::vector<int>& cpus, const Situation& s,
                                             int repeats, const std::string& msg_file) {
  std::vector<std::optional<double>> got(libs.size());
  std::string cpu_list;
  for (int c : cpus) {
    if (!cpu_list.empty()) cpu_list += ',';
    cpu_list += std::to_string(c);
  }
  std::vector<std::string> args = {self,
                                   "--child",
                                   bundle,
                                   cpu_list,
                                   s.prefill ? "prefill" : "decode",
                                   std::to_string(repeats),
                                   msg_file};
  args.insert(args.end(), libs.begin(), libs.end());
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e)
    if (std::strncmp(*e, "OMP_NUM_THREADS=", 16) != 0) env.emplace_back(*e);
  if (!s.omp.empty()) env.push_back("OMP_NUM_THREADS=" + s.omp);
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  // The neighbours first: they must not hold the pipe open.
  std::vector<pid_t> busy;
  for (int i = 0; i < s.busy; ++i) busy.push_back(start_busy(cpus[cpus.size() - 1 - i]));
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return got;
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], 1);
    execve(self.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  close(fds[1]);
  std::string text;
  char buf[256];
  for (ssize_t k; (k = read(fds[0], buf, sizeof(buf))) > 0;) text.append(buf, size_t(k));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  for (pid_t b : busy) {
    kill(b, SIGKILL);
    waitpid(b, nullptr, 0);
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return got;
  std::stringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    size_t li = 0;
    double v = 0;
    if (std::sscanf(line.c_str(), "result %zu %lf", &li, &v) == 2 && li < got.size()) got[li] = v;
  }
  return got;
}

int usage() {
  std::fprintf(stderr,
               "usage: pool_bench --bundle DIR [--f32] [--prefill] [--rounds N] [--repeats N]\n"
               "                  [--lib PATH]... [--only NAME-PREFIX]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--child") == 0) {
    if (argc < 8) return usage();
    return child(argc - 2, argv + 2);
  }
  std::string bundle, only;
  std::vector<std::string> libs;
  bool f32 = false, prefill = false;
  int rounds = 3, repeats = 3;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool more = i + 1 < argc;
    if (a == "--bundle" && more) {
      bundle = argv[++i];
    } else if (a == "--lib" && more) {
      libs.push_back(std::filesystem::absolute(argv[++i]).string());
    } else if (a == "--rounds" && more) {
      rounds = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--repeats" && more) {
      repeats = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--only" && more) {
      only = argv[++i];
    } else if (a == "--f32") {
      f32 = true;
    } else if (a == "--prefill") {
      prefill = true;
    } else {
      return usage();
    }
  }
  if (bundle.empty()) return usage();
  if (libs.empty()) libs.push_back(ORVO_LIB_PATH);
  bundle = std::filesystem::absolute(bundle).string();
  if (!std::filesystem::exists(std::filesystem::path(bundle) / "config.json")) {
    std::fprintf(stderr, "writing the bundle to %s\n", bundle.c_str());
    std::filesystem::create_directories(bundle);
    if (auto w = testkit::write_model_bundle(bundle, shape(f32)); !w) {
      std::fprintf(stderr, "%s\n", w.error().to_string().c_str());
      return 1;
    }
  }
  auto tok = BundleTokenizer::try_load(bundle);
  if (!tok || !*tok) {
    std::fprintf(stderr, "no tokenizer in the bundle\n");
    return 1;
  }
  const std::vector<int> cpus = allowed_cpus();
  if (cpus.size() < 4) {
    std::fprintf(stderr, "needs at least 4 usable CPUs (has %zu)\n", cpus.size());
    return 1;
  }
  const std::vector<int> two = {cpus[0], cpus[1]};
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const std::string tmp =
      (std::filesystem::temp_directory_path() / ("pool_bench_" + std::to_string(getpid())))
          .string();
  const std::string decode_msgs = tmp + ".32", prefill_msgs = tmp + ".512";
  std::ofstream(decode_msgs) << messages_for(**tok, 32);
  std::ofstream(prefill_msgs) << messages_for(**tok, 512);

  // A pool told the CPUs left free, for reference.
  const std::string fitted = std::to_string(cpus.size() - 2);
  std::vector<Situation> sits = {
      {"all idle", false, "", 0, false},
      {"all, 2 busy", false, "", 2, false},
      {"all, 2 busy, omp " + fitted, false, fitted, 2, false},
      {"2 cpus", true, "", 0, false},
      {"2 cpus, omp 8", true, "8", 0, false},
      {"2 cpus, 1 busy, 1 thread", true, "1", 1, false},
      {"2 cpus, 1 busy, pool", true, "", 1, false},
  };
  if (prefill) sits.push_back({"all idle, prefill 512", false, "", 0, true});
  std::erase_if(sits, [&](const Situation& s) { return s.name.rfind(only, 0) != 0; });

  std::printf("%zu CPUs; %s decode t/s (32-id prompt, 32 steps), median of %d rounds\n",
              cpus.size(), f32 ? "f32" : "bundle", rounds);
  for (size_t l = 0; l < libs.size(); ++l) std::printf("lib %zu: %s\n", l, libs[l].c_str());
  // got[situation][lib][round]; NaN where a run failed.
  std::vector<std::vector<std::vector<double>>> got(
      sits.size(), std::vector<std::vector<double>>(libs.size(), std::vector<double>(rounds, NAN)));
  for (int r = 0; r < rounds; ++r) {
    for (size_t si = 0; si < sits.size(); ++si) {
      const Situation& s = sits[si];
      // Every other round loads the libraries in the opposite order: the
      // first model opened may be placed differently in memory.
      std::vector<std::string> order = libs;
      if (r % 2 == 1) std::reverse(order.begin(), order.end());
      auto v = run_child(self, order, bundle, s.two_cpus ? two : cpus, s, repeats,
                         s.prefill ? prefill_msgs : decode_msgs);
      if (r % 2 == 1) std::reverse(v.begin(), v.end());
      for (size_t li = 0; li < libs.size(); ++li) {
        if (!v[li]) {
          std::fprintf(stderr, "%s, lib %zu: failed\n", s.name.c_str(), li);
          continue;
        }
        got[si][li][r] = *v[li];
        std::fprintf(stderr, "round %d  %-26s lib %zu  %8.1f\n", r, s.name.c_str(), li, *v[li]);
      }
    }
  }
  std::remove(decode_msgs.c_str());
  std::remove(prefill_msgs.c_str());

  const auto index_of = [&](const char* name) {
    for (size_t si = 0; si < sits.size(); ++si)
      if (sits[si].name == name) return si;
    return sits.size();
  };
  // The median over rounds of a/b, each round's figures taken from the same
  // round (so a slow spell of the machine hits both).
  const auto ratio = [&](size_t a, size_t la, size_t b, size_t lb) {
    std::vector<double> q;
    if (a >= sits.size() || b >= sits.size()) return double(NAN);
    for (int r = 0; r < rounds; ++r) {
      const double x = got[a][la][r], y = got[b][lb][r];
      if (std::isfinite(x) && std::isfinite(y) && y > 0) q.push_back(x / y);
    }
    return q.empty() ? double(NAN) : median(q);
  };
  const auto finite = [](const std::vector<double>& v) {
    std::vector<double> f;
    for (double x : v)
      if (std::isfinite(x)) f.push_back(x);
    return f;
  };
  std::printf("\n%-30s", "t/s: median (min-max)");
  for (size_t l = 0; l < libs.size(); ++l)
    std::printf("  %-22s", ("lib " + std::to_string(l)).c_str());
  std::printf("\n");
  for (size_t si = 0; si < sits.size(); ++si) {
    std::printf("%-30s", sits[si].name.c_str());
    for (size_t l = 0; l < libs.size(); ++l) {
      const auto v = finite(got[si][l]);
      if (v.empty()) {
        std::printf("  %-22s", "-");
        continue;
      }
      std::printf("  %7.1f (%5.1f-%5.1f) ", median(v), *std::min_element(v.begin(), v.end()),
                  *std::max_element(v.begin(), v.end()));
    }
    std::printf("\n");
  }
  struct Ratio {
    const char *what, *num, *den;
  };
  const Ratio ratios[] = {
      {"2 cpus: omp 8 / default", "2 cpus, omp 8", "2 cpus"},
      {"1 busy: pool / 1 thread", "2 cpus, 1 busy, pool", "2 cpus, 1 busy, 1 thread"},
      {"all: 2 busy / idle", "all, 2 busy", "all idle"},
  };
  std::printf("\nratios in the same round\n");
  for (const Ratio& q : ratios) {
    const size_t a = index_of(q.num), b = index_of(q.den);
    if (a == sits.size() || b == sits.size()) continue;
    std::printf("%-30s", q.what);
    for (size_t l = 0; l < libs.size(); ++l) std::printf("  %6.2fx%16s", ratio(a, l, b, l), "");
    std::printf("\n");
  }
  if (libs.size() > 1) {
    std::printf("\nagainst lib 0 in the same round\n");
    for (size_t si = 0; si < sits.size(); ++si) {
      std::printf("%-30s", sits[si].name.c_str());
      for (size_t l = 0; l < libs.size(); ++l) std::printf("  %6.2fx%16s", ratio(si, l, si, 0), "");
      std::printf("\n");
    }
  }
  return 0;
}
