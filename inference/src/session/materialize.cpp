// Builds ModelWeights from a bundle's tensors by alias-name lookup and checks
// the sizes the forward pass relies on.
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "bundle/bundle.h"
#include "bundle/config.h"
#include "cuda_rt.h"
#include "family/choices.h"
#include "large_pages.h"
#include "parallel.h"
#include "profile/profile.h"
#include "session/weights.h"
#include "tensor_names/tensor_names.h"
#include "util/text.h"

namespace orvo {

namespace tn = tensor_names;
using Names = std::vector<std::string>;

// Keeps the shared packed tensor alive in src_ and caches its weight view in w_, which every
// expansion below reads; the initialiser reads src_ after the move, so it relies on src_ being set
// up before w_.
PackedMat::PackedMat(std::shared_ptr<const PackedTensor> src)
    : src_(std::move(src)), w_(src_->weight()) {}

// Releases the address range that gpu_key reserved; key_ stays null when nothing was reserved, as
// for an empty matrix or a failed mmap.
PackedMat::~PackedMat() {
  if (key_ != nullptr) ::munmap(key_, key_bytes_);
}

// Expands the whole packed matrix to floats on the first call only; concurrent and later callers
// all share dense_. If the expansion fails, dense_ holds an empty array, so the span is empty
// rather than len() values.
std::span<const float> PackedMat::dense() const {
  std::call_once(dense_once_, [&] {
    FloatArray out = FloatArray::uninit(len());
    // The matrix passed check_packed when it was opened, so this cannot fail.
    if (!ops::expand_packed_rows(w_, 0, w_.rows, out.span())) out = FloatArray();
    dense_ = make_floats(std::move(out));
  });
  return dense_->span();
}

// Returns a stable per-matrix address that serves as the GPU key. It is reserved lazily under
// gpu_mu_ as len()*sizeof(float) bytes of inaccessible, swap-unreserved memory. It returns null
// for an empty matrix or when mmap fails, and a failed attempt is tried again on the next call
// because key_ stays null.
const float* PackedMat::gpu_key() const {
  std::lock_guard<std::mutex> lock(gpu_mu_);
  if (key_ == nullptr && len() != 0) {
    // Address space only: no page is backed until a staging writes into it.
    const size_t bytes = len() * sizeof(float);
    void* p = ::mmap(nullptr, bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) return nullptr;
    key_ = p;
    key_bytes_ = bytes;
  }
  return static_cast<const float*>(key_);
}

// Makes the reserved range writable and expands the matrix into it, so an upload reads the values
// from the very address gpu_key hands out. An empty span comes back when there is no key. The lock
// is taken only after gpu_key returns because gpu_key locks the same mutex. The caller must call
// unstage afterwards.
Result<std::span<const float>> PackedMat::stage_dense() const {
  const float* key = gpu_key();
  if (key == nullptr) return std::span<const float>();
  std::lock_guard<std::mutex> lock(gpu_mu_);
  if (::mprotect(key_, key_bytes_, PROT_READ | PROT_WRITE) != 0)
    return fail(EngineError::from_errno(errno));
  float* dst = static_cast<float*>(key_);
  // Fills exactly len() floats: rows 0 through rows-1 at the matrix's own width.
  ORVO_CHECK(ops::expand_packed_rows(w_, 0, w_.rows, std::span<float>(dst, len())));
  return std::span<const float>(dst, len());
}

// Drops the staged pages (MADV_DONTNEED on a private anonymous mapping frees them) and makes the
// range inaccessible again, keeping the address reserved for gpu_key. Does nothing when no range
// was reserved.
void PackedMat::unstage() const {
  std::lock_guard<std::mutex> lock(gpu_mu_);
  if (key_ == nullptr) return;
  ::madvise(key_, key_bytes_, MADV_DONTNEED);
  ::mprotect(key_, key_bytes_, PROT_NONE);
}

// A packed weight becomes a shared PackedMat that is expanded only on demand; otherwise the float
// buffer is taken over. A null buffer is replaced by an empty array, so data is non-null whenever
// packed is null.
MatWeight MatWeight::from_loaded(LoadedWeight&& w) {
  MatWeight m;
  if (w.packed) {
    m.packed = std::make_shared<const PackedMat>(std::move(w.packed));
    return m;
  }
  // The loaded buffer itself (for a raw tensor, the bundle's own): no copy.
  m.data = std::move(w.data);
  if (!m.data) m.data = make_floats(std::vector<float>());
  return m;
}

MatWeight MatWeight::from_values(std::vector<float> values) {
  MatWeight m;
  m.data = make_floats(std::move(values));
  return m;
}

// Builds one dense buffer holding first's values followed by second's; for row-major parts of
// equal width this stacks their rows. Packed parts are expanded straight into the joined buffer,
// and a failed expansion leaves zeros in that part. Example: a 3x4 part and a 1x4 part give 16
// floats, with the second starting at offset 12.
MatWeight MatWeight::concat_out(const MatWeight& first, const MatWeight& second) {
  FloatArray joined = FloatArray::uninit(first.len() + second.len());
  float* at = joined.data();
  // `at` advances by each part's length, so the second part lands right after the first.
  for (const MatWeight* part : {&first, &second}) {
    if (part->packed) {
      const ops::PackedWeight& pw = part->packed->weight();
      // Checked at open: the expansion cannot fail.
      if (!ops::expand_packed_rows(pw, 0, pw.rows, std::span<float>(at, part->len())))
        std::fill_n(at, part->len(), 0.0f);
    } else if (part->len() != 0) {
      // Reached only for a non-empty dense part, so an empty part's buffer pointer is never passed
      // to memcpy.
      std::memcpy(at, part->data->data(), part->len() * sizeof(float));
    }
    at += part->len();
  }
  MatWeight m;
  m.data = make_floats(std::move(joined));
  return m;
}

// Copies `width` values starting at row*width into out, treating the weight as rows of that width,
// which need not match the packed matrix's column count. The bounds are checked with
// overflow-checked arithmetic before anything is read. A zero width succeeds and copies nothing.
Result<void> MatWeight::copy_row(size_t row, size_t width, std::span<float> out) const {
  size_t start = 0, end = 0;
  if (out.size() != width || __builtin_mul_overflow(row, width, &start) ||
      __builtin_add_overflow(start, width, &end) || end > len()) {
    return fail(EngineError::shape("weight row " + std::to_string(row) + " of width " +
                                   std::to_string(width) + " outside " + std::to_string(len()) +
                                   " values"));
  }
  if (width == 0) return {};
  if (!packed) {
    std::memcpy(out.data(), data->data() + start, width * sizeof(float));
    return {};
  }
  const ops::PackedWeight& pw = packed->weight();
  // When the widths match, `row` is a matrix row, and that one row is expanded directly into out.
  if (width == pw.cols) return ops::expand_packed_rows(pw, row, 1, out);
  // A row that does not line up with the matrix rows: expand the rows it spans.
  const size_t r0 = start / pw.cols, r1 = (end - 1) / pw.cols + 1;
  std::vector<float> rows((r1 - r0) * pw.cols);
  ORVO_CHECK(ops::expand_packed_rows(pw, r0, r1 - r0, rows));
  std::memcpy(out.data(), rows.data() + (start - r0 * pw.cols), width * sizeof(float));
  return {};
}

namespace {

// Arena bytes backed at a time: enough huge pages for every thread.
constexpr size_t kBackWindow = size_t{32} << 20;
// Bytes copied per task once the pages are backed.
constexpr size_t kCopyGrain = size_t{256} << 10;

// Faults in the pages of `r` on the pool, a huge page per task: the first
// touch zeroes a page, the slow part of a copy into fresh memory. The data
// are left as they are (a failure leaves the pages to fault in on the copy).
void back_pages(std::span<uint8_t> r) {
#ifdef MADV_POPULATE_WRITE
  // b is the span's start rounded down to a huge-page boundary, so each task covers one aligned
  // huge-page slice.
  const uintptr_t b = reinterpret_cast<uintptr_t>(r.data()) / kHugePage * kHugePage;
  const uintptr_t e = reinterpret_cast<uintptr_t>(r.data() + r.size());
  // The task count is the number of huge pages the span touches, and the grain is 1, so the pool
  // can hand each page to a different thread.
  parallel::for_range((e - b + kHugePage - 1) / kHugePage, 1, [&](size_t lo, size_t hi) {
    // Clamps the slice to the span; only the first and last slices can be partial.
    const uintptr_t from = std::max(b + lo * kHugePage, reinterpret_cast<uintptr_t>(r.data()));
    const uintptr_t to = std::min(b + hi * kHugePage, e);
    constexpr uintptr_t kMask = kSmallPage - 1;
    // Widens the slice to small-page bounds because madvise needs a page-aligned start. Each added
    // byte lies in a page that also holds bytes of r. MADV_POPULATE_WRITE faults in writable pages
    // without changing their contents, and its result is ignored.
    const uintptr_t p0 = from & ~kMask, p1 = (to + kMask) & ~kMask;
    if (p1 > p0) ::madvise(reinterpret_cast<void*>(p0), p1 - p0, MADV_POPULATE_WRITE);
  });
#else
  (void)r;
#endif
}

}  // namespace

// Copies a byte range of the mapped bundle into the arena and returns the copy, with owner set to
// share the arena's lifetime. An empty result means the caller keeps using the bytes in place.
// That happens for empty input, no mapping, a range outside the file, too little free memory, or
// no room left in the arena.
std::span<uint8_t> WeightPlacement::resident_stream(std::span<const uint8_t> bytes,
                                                    std::shared_ptr<const void>& owner) {
  const std::shared_ptr<const MappedFile>& mmap = bundle_.mmap;
  if (bytes.empty() || !mmap || mmap->data == nullptr) return {};
  const std::span<const uint8_t> file = mmap->bytes();
  // Only ranges lying wholly inside the mapped file are copied, because `at` below is their file
  // offset.
  if (bytes.data() < file.data() || bytes.data() + bytes.size() > file.data() + file.size())
    return {};
  // Whether to copy is decided once per placement, on the first stream; after that, in_place_ or
  // arena_ fixes the choice for every later stream.
  if (!arena_ && !in_place_) {
    // Copies cannot be evicted as the file's pages can: a model that would
    // take more than half the memory still free is read in place.
    const size_t want = room(bundle_);
    const size_t avail = available_memory_bytes();
    // A zero from available_memory_bytes is taken as unknown, and the arena is reserved anyway.
    // Example: wanting 10 GiB with 16 GiB free fails 10 <= 8, so the model is read in place. A
    // null reserve likewise leaves in_place_ set.
    if (avail == 0 || want <= avail / 2) arena_ = ByteArena::reserve(want);
    in_place_ = arena_ == nullptr;
  }
  std::span<uint8_t> unbacked;
  // take also reports in `unbacked` a range whose pages are faulted in next, so the copy does not
  // pay for first-touch zeroing.
  uint8_t* dst = arena_ ? arena_->take(bytes.size(), kBackWindow, unbacked) : nullptr;
  // No room (a stream taken twice): read in place.
  if (dst == nullptr) return {};
  back_pages(unbacked);
  // at is the stream's offset in the file, which read_into needs.
  const size_t n = bytes.size(), at = static_cast<size_t>(bytes.data() - file.data());
  std::atomic<bool> mapped_read{false};
  // Copies in kCopyGrain chunks across the pool. Example: a 1 MiB stream gives 4 chunks of 256
  // KiB, and the last hi is clamped to n.
  parallel::for_range((n + kCopyGrain - 1) / kCopyGrain, 1, [&](size_t b, size_t e) {
    const size_t lo = b * kCopyGrain, hi = std::min(n, e * kCopyGrain);
    // Reads from the page cache fault nothing in; the mapping is the fallback.
    if (file_ == nullptr || !file_->read_into(at + lo, hi - lo, dst + lo)) {
      std::memcpy(dst + lo, bytes.data() + lo, hi - lo);
      mapped_read.store(true, std::memory_order_relaxed);
    }
  });
  // The pages a fallback brought in, once per stream: every call interrupts
  // all threads to flush their TLBs.
  if (mapped_read.load()) release_mapped_pages(bytes);
  // Aliasing shared_ptr: it shares the arena's ownership but points at dst, so the arena outlives
  // every copy still referenced.
  owner = std::shared_ptr<const void>(arena_, dst);
  return {dst, n};
}

// Bounds the arena size by the sum of each tensor's stream bytes rounded up to 64, capped at the
// file size plus 64 per tensor. An overflow in the cap returns 0, and an overflow in the sum
// returns the cap. Example: streams of 100 and 30 bytes sum to 128+64=192, then are capped against
// the file size plus 128.
size_t WeightPlacement::room(const Bundle& bundle) {
  // Never more than the file and each stream's alignment: tensors of a
  // damaged bundle may share its bytes.
  size_t cap = 0;
  if (!bundle.mmap || __builtin_mul_overflow(bundle.tensors.size(), size_t{64}, &cap) ||
      __builtin_add_overflow(cap, bundle.mmap->size, &cap))
    return 0;
  size_t total = 0;
  for (const auto& [name, td] : bundle.tensors) {
    // Each starts on a 64-byte boundary.
    if (__builtin_add_overflow(total, (product_stream_bytes(td) + 63) / 64 * 64, &total))
      return cap;
  }
  return std::min(total, cap);
}

// Moves a loaded weight's bytes into resident memory when possible. Dense weights are placed only
// when flagged f32_matrix. Packed weights get their packed stream copied. Whenever a copy cannot
// be made, w is returned unchanged, so callers always get a usable weight.
LoadedWeight WeightPlacement::place(LoadedWeight w) {
  if (w.data) {
    // A binary32 matrix is copied as the packed streams are: on huge pages it
    // streams without a page walk every 4 KiB.
    if (!w.f32_matrix) return w;
    const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(w.data->data()),
                                         w.data->size() * sizeof(float));
    std::shared_ptr<const void> owner;
    const std::span<uint8_t> copy = resident_stream(bytes, owner);
    // The new Floats points into the copy and holds owner, so the arena memory stays alive with
    // it.
    if (!copy.empty())
      w.data = std::make_shared<const Floats>(reinterpret_cast<const float*>(copy.data()),
                                              w.data->size(), std::move(owner));
    return w;
  }
  if (!w.packed) return w;
  // Any bit width other than 16 counts as a codebook tensor, which also gets its rows paired.
  const bool codebook = w.packed->bits != 16;
  auto sw = profile::Stopwatch::now();
  // Works on a copy of the PackedTensor so that w keeps its original stream if the copy fails;
  // resident_stream sets p.owner directly.
  PackedTensor p = *w.packed;
  const std::span<uint8_t> copy = resident_stream(p.packed, p.owner);
  if (copy.empty()) return w;
  p.packed = copy;
  if (codebook) {
    // Only a copy is rearranged: the file's bytes stay as they are.
    p.paired = ops::pair_rows(p.weight(), copy);
    // Counted with the codebook tensor's other work at open.
    if (LOAD_ON) profile::load_profile_add_dequant(sw.elapsed_ms());
  }
  w.packed = std::make_shared<const PackedTensor>(std::move(p));
  return w;
}

// Returns the device-side key for a weight, uploading it on first use. Dense values are uploaded
// from their host span. A packed matrix is staged into its reserved key range, uploaded, unstaged,
// and then marked on_gpu so later calls skip staging. For packed matrices, the returned address is
// only a key: its memory is inaccessible after unstage.
Result<std::span<const float>> gpu_weight(CudaContext& ctx, const MatWeight& m) {
  if (!m.packed) {
    const std::span<const float> v = m.values();
    ORVO_CHECK(ctx.upload(v));
    return v;
  }
  const PackedMat& p = *m.packed;
  if (!p.on_gpu()) {
    auto staged = p.stage_dense();
    if (!staged) {
      // Unstages on the failure path too, so the range is made inaccessible again either way.
      p.unstage();
      return fail(std::move(staged.error()));
    }
    auto up = ctx.upload(*staged);
    p.unstage();
    // The upload result is checked only after unstage, so the pages are dropped even when the
    // upload fails; set_on_gpu is then skipped and a later call retries.
    ORVO_CHECK(std::move(up));
    p.set_on_gpu();
  }
  return std::span<const float>(p.gpu_key(), p.len());
}

// Any kind other than Sliding is named Full.
const char* attn_kind_name(AttnKind kind) {
  return kind == AttnKind::Sliding ? "Sliding" : "Full";
}

namespace {

using text::ascii_lower;
using text::contains;

std::string num(size_t v) {
  return std::to_string(v);
}

// Loads the first name in the alias list that the bundle has and returns its values as a plain
// vector.
Result<std::vector<float>> any_vec(const Bundle& b, const Names& names) {
  auto w = ORVO_TRY(b.weight_loaded_any(names));
  const auto v = w.values();
  return std::vector<float>(v.begin(), v.end());
}

// Optional lookup: any error means absent.
template <class T>
std::optional<T> optional_of(Result<T> r) {
  if (!r) return std::nullopt;
  return std::move(*r);
}

// Optional, missing only: a Format error means absent, any other error fails.
template <class T>
Result<std::optional<T>> missing_only(Result<T> r) {
  if (r) return std::optional<T>(std::move(*r));
  if (r.error().is_format()) return std::optional<T>();
  return fail(std::move(r.error()));
}

// Appends b after a, so a's names are tried first in alias lookups.
Names concat_names(Names a, const Names& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// State shared across one materialization. last_k and last_v hold the most recent K and V
// projections loaded, so a later layer that lacks its own can reuse them; they are cleared once
// every layer has loaded.
struct Ctx {
  const Bundle& bundle;
  std::string_view id;
  const ModelConfig& cfg;
  size_t hidden;
  size_t n_layers;
  const FamilyChoices& family;
  WeightPlacement& placement;
  std::optional<MatWeight> last_k;
  std::optional<MatWeight> last_v;
};

// Codebook matrices stay packed; vectors (any_vec) are always expanded.
Result<MatWeight> any_mat(Ctx& c, const Names& names) {
  // keep_packed leaves codebook matrices packed, and placement may then move their bytes into
  // resident memory.
  auto w = ORVO_TRY(c.bundle.weight_loaded_any(names, /*keep_packed=*/true));
  return MatWeight::from_loaded(c.placement.place(std::move(w)));
}

// Loads one attention layer. The last num_kv_shared_layers layers are consumers and load no K or
// V. Every other layer loads its own K and V, or falls back to the most recent earlier ones.
// Gating follows from the Q and O sizes. Example: H=2048 with q_len=2048*8192 and o_len=2048*4096
// gives qo=8192 and oi=4096, so q_gate is set.
Result<AttentionOp> load_attention(Ctx& c, size_t i) {
  const size_t H = c.hidden;
  AttentionOp op;
  const size_t v = c.cfg.num_kv_shared_layers.value_or(0);
  // Example: 30 layers with 10 shared makes layers 20 to 29 consumers. When v >= n_layers and v >
  // 0, every layer is a consumer.
  const size_t first_consumer = v >= c.n_layers ? 0 : c.n_layers - v;
  const bool consumer = v > 0 && i >= first_consumer;
  if (!consumer) {
    auto k = any_mat(c, tn::attn_k_names(i));
    // On success the weight goes both into this op and into the sharing cache: it is copied into
    // op first, then moved into the cache.
    if (k) {
      op.k_proj = *k;
      c.last_k = std::move(*k);
    } else if (c.last_k) {
      op.k_proj = *c.last_k;
    } else {
      return fail(EngineError::format("missing k_proj for layer " + num(i) +
                                      " and no prior KV to share (" + k.error().to_string() + ")"));
    }
    auto vw = any_mat(c, tn::attn_v_names(i));
    if (vw) {
      op.v_proj = *vw;
      c.last_v = std::move(*vw);
    } else if (c.last_v) {
      op.v_proj = *c.last_v;
    } else {
      return fail(EngineError::format("missing v_proj for layer " + num(i) +
                                      " and no prior KV to share (" + vw.error().to_string() +
                                      ")"));
    }
  }
  op.q_proj = ORVO_TRY(any_mat(c, tn::attn_q_names(i)));
  op.o_proj = ORVO_TRY(any_mat(c, tn::attn_o_names(i)));
  const size_t q_len = op.q_proj.len();
  const size_t o_len = op.o_proj.len();
  // A zero hidden size is rejected here, which also keeps the divisions below from dividing by
  // zero.
  if (H == 0 || q_len % H != 0) {
    return fail(EngineError::shape("attn q proj weight not divisible by hidden_size (len=" +
                                   num(q_len) + " hidden=" + num(H) + ")"));
  }
  if (o_len % H != 0) {
    return fail(EngineError::shape("attn output proj weight not divisible by hidden_size (len=" +
                                   num(o_len) + " hidden=" + num(H) + ")"));
  }
  const size_t qo = q_len / H;
  const size_t oi = o_len / H;
  if (qo == oi) {
    op.q_gate = false;
  } else if (qo == 2 * oi) {
    op.q_gate = true;
  } else {
    return fail(EngineError::shape("attn output proj weight shape mismatch (wo_len=" + num(o_len) +
                                   " hidden=" + num(H) + " q_out=" + num(qo) + ")"));
  }
  // The three norms are optional, and any lookup error leaves them empty.
  op.q_norm = optional_of(any_vec(c.bundle, tn::attn_q_norm_names(i)));
  op.k_norm = optional_of(any_vec(c.bundle, tn::attn_k_norm_names(i)));
  op.v_norm = optional_of(any_vec(c.bundle, tn::attn_v_norm_names(i)));

  const size_t heads = c.cfg.num_attention_heads;
  const size_t d = c.cfg.head_dim.value_or(0);
  const size_t g = c.cfg.global_head_dim.value_or(0);
  std::optional<AttnKind> kind;
  // The per-head width decides the kind only when the two head dims differ. Example: heads=8 and
  // oi=4096 give p=512; p equal to global_head_dim means Full, and p equal to head_dim means
  // Sliding. Otherwise the layer type string decides.
  if (heads > 0 && d > 0 && g > 0 && d != g && oi % heads == 0) {
    const size_t p = oi / heads;
    if (p == g) {
      kind = AttnKind::Full;
    } else if (p == d) {
      kind = AttnKind::Sliding;
    }
  }
  if (!kind) {
    // A substring test on the lower-cased type, so a type such as "sliding_attention" gives
    // Sliding and anything else gives Full.
    kind = contains(layer_type_str(c.cfg, i), "sliding") ? AttnKind::Sliding : AttnKind::Full;
  }
  op.attn_kind = *kind;
  return op;
}

// Short-convolution layer: in_proj must hold 3*H*H values, out_proj H*H, and the kernel
// H*kernel_size. Example: H=1024 with 3072 taps gives kernel_size=3.
Result<ShortConvOp> load_short_conv(Ctx& c, size_t i) {
  const size_t H = c.hidden;
  ShortConvOp op;
  op.in_proj = ORVO_TRY(any_mat(c, tn::conv_in_proj_names(i)));
  op.out_proj = ORVO_TRY(any_mat(c, tn::conv_out_proj_names(i)));
  MatWeight taps = ORVO_TRY(any_mat(c, tn::conv_kernel_names(i)));
  const size_t t_len = taps.len();
  if (H == 0 || t_len % H != 0) {
    return fail(EngineError::shape("layer " + num(i) + " conv kernel len " + num(t_len) +
                                   " not divisible by hidden " + num(H)));
  }
  size_t ks = t_len / H;
  // For an empty kernel tensor, kernel_size comes from conv_l_cache (at least 1), or 3 when that
  // is unset.
  if (t_len == 0) ks = c.cfg.conv_l_cache ? std::max<size_t>(*c.cfg.conv_l_cache, 1) : 3;
  size_t ks_h = 0;
  if (__builtin_mul_overflow(ks, H, &ks_h) || ks_h != t_len) {
    return fail(EngineError::shape("layer " + num(i) + " conv kernel len " + num(t_len) +
                                   " != hidden*kernel " + num(H) + "*" + num(ks)));
  }
  if (op.in_proj.len() != 3 * H * H) {
    return fail(EngineError::shape("layer " + num(i) + " conv in_proj len " +
                                   num(op.in_proj.len()) + " != 3*hidden*hidden"));
  }
  if (op.out_proj.len() != H * H) {
    return fail(EngineError::shape("layer " + num(i) + " conv out_proj len " +
                                   num(op.out_proj.len()) + " != hidden*hidden"));
  }
  op.kernel_size = ks;
  // The taps are kept as dense floats whether they were loaded packed or not.
  op.kernel.assign(taps.values().begin(), taps.values().end());
  return op;
}

// Gated DeltaNet layer. The Q, K, V and Z input projections come fused or are concatenated from
// qkv and z, and the same goes for b and a. The sizes are then derived from the in_proj_qkvz
// output width Q. Example: H=2048, nv=32, Q=16384 gives vd=4096, hd=128 and conv_dim=12288; a
// conv1d of 49152 values then gives kernel_size 4, and in_proj_ba must have an output width of 64.
Result<GatedDeltaNetOp> load_gated_delta(Ctx& c, size_t i) {
  const size_t H = c.hidden;
  auto X = [i](std::string_view s) { return tn::linear_attn_names(i, s); };
  GatedDeltaNetOp op;

  // A missing fused tensor means the split ones are tried next; any other error aborts the layer.
  auto fused_qkvz = ORVO_TRY(missing_only(any_mat(c, X("in_proj_qkvz.weight"))));
  if (fused_qkvz) {
    op.in_proj_qkvz = std::move(*fused_qkvz);
  } else {
    MatWeight qkv = ORVO_TRY(any_mat(c, X("in_proj_qkv.weight")));
    MatWeight z = ORVO_TRY(any_mat(c, X("in_proj_z.weight")));
    op.in_proj_qkvz = MatWeight::concat_out(qkv, z);
  }
  auto fused_ba = ORVO_TRY(missing_only(any_mat(c, X("in_proj_ba.weight"))));
  if (fused_ba) {
    op.in_proj_ba = std::move(*fused_ba);
  } else {
    MatWeight b = ORVO_TRY(any_mat(c, X("in_proj_b.weight")));
    MatWeight a = ORVO_TRY(any_mat(c, X("in_proj_a.weight")));
    op.in_proj_ba = MatWeight::concat_out(b, a);
  }
  MatWeight taps = ORVO_TRY(any_mat(c, X("conv1d.weight")));
  op.out_proj = ORVO_TRY(any_mat(c, X("out_proj.weight")));
  // A_log and dt_bias each come from either name; their length is the head count nv.
  op.a_log = ORVO_TRY(any_vec(c.bundle, concat_names(X("A_log"), X("_fp32_params.A_log"))));
  op.dt_bias = ORVO_TRY(any_vec(c.bundle, concat_names(X("dt_bias"), X("_fp32_params.dt_bias"))));

  const size_t nv = op.a_log.size();
  if (nv == 0 || op.dt_bias.size() != nv) {
    return fail(EngineError::shape("layer " + num(i) + " A_log/dt_bias head mismatch"));
  }
  const size_t ba_len = op.in_proj_ba.len();
  if (H == 0 || ba_len % H != 0) {
    return fail(EngineError::shape("linear in_proj_ba not divisible by hidden"));
  }
  if (ba_len / H != 2 * nv) {
    return fail(EngineError::shape("layer " + num(i) + " in_proj_ba out " + num(ba_len / H) +
                                   " != 2*n_v_heads " + num(2 * nv)));
  }
  const size_t qkvz_len = op.in_proj_qkvz.len();
  if (qkvz_len % H != 0) {
    return fail(EngineError::shape("linear in_proj_qkvz not divisible by hidden"));
  }
  const size_t Q = qkvz_len / H;
  if (Q % 4 != 0) {
    return fail(
        EngineError::shape("layer " + num(i) + " qkvz out " + num(Q) + " not divisible by 4"));
  }
  const size_t vd = Q / 4;
  if (vd % nv != 0) {
    return fail(EngineError::shape("layer " + num(i) + " cannot infer DeltaNet head dims"));
  }
  const size_t hd = vd / nv;
  // The convolution runs over half plus a quarter of the Q width.
  const size_t conv_dim = Q / 2 + Q / 4;
  const size_t t_len = taps.len();
  if (conv_dim == 0 || t_len % conv_dim != 0) {
    return fail(EngineError::shape("layer " + num(i) + " conv1d len " + num(t_len) +
                                   " not divisible by conv_dim " + num(conv_dim)));
  }
  op.kernel_size = t_len / conv_dim;
  if (op.out_proj.len() != vd * H) {
    return fail(EngineError::shape("layer " + num(i) + " linear out_proj len " +
                                   num(op.out_proj.len()) + " != hidden*value_dim"));
  }
  auto out_norm =
      optional_of(any_vec(c.bundle, concat_names(X("norm.weight"), X("out_norm.weight"))));
  if (!out_norm) {
    // An absent norm becomes all ones at the head width.
    op.out_norm.assign(hd, 1.0f);
  } else if (out_norm->size() != hd) {
    return fail(EngineError::shape("layer " + num(i) + " linear_attn.norm len " +
                                   num(out_norm->size()) + " != head_v " + num(hd)));
  } else {
    op.out_norm = std::move(*out_norm);
  }
  op.conv1d.assign(taps.values().begin(), taps.values().end());
  // Key and value heads are set to the same count and width, both derived from A_log and Q.
  op.n_k_heads = nv;
  op.n_v_heads = nv;
  op.head_k_dim = hd;
  op.head_v_dim = hd;
  return op;
}

Result<DenseFfn> load_dense(Ctx& c, size_t i) {
  DenseFfn d;
  d.gate = ORVO_TRY(any_mat(c, tn::ffn_gate_names(i)));
  d.up = ORVO_TRY(any_mat(c, tn::ffn_up_names(i)));
  d.down = ORVO_TRY(any_mat(c, tn::ffn_down_names(i)));
  return d;
}

// Uses a mixture of experts only when num_experts is nonzero and a router tensor loads; any router
// error falls back to a dense FFN. The router must hold E*H values, and experts 0 to E-1 are
// loaded in order with gate, up and down each. The reserve is bounded by the tensor table, so a
// large E cannot reserve more than the bundle could fill.
Result<FfnWeights> load_ffn(Ctx& c, size_t i, size_t top_k, bool sigmoid_router) {
  const size_t E = c.cfg.num_experts.value_or(0);
  if (E == 0) return FfnWeights(ORVO_TRY(load_dense(c, i)));
  auto router = any_mat(c, tn::moe_router_names(i));
  if (!router) return FfnWeights(ORVO_TRY(load_dense(c, i)));
  const size_t H = c.hidden;
  size_t want = 0;
  // A wrapped product must not let a hostile expert count through.
  if (__builtin_mul_overflow(E, H, &want) || router->len() != want) {
    return fail(EngineError::shape("layer " + num(i) + " MoE router len " + num(router->len()) +
                                   " != num_experts*hidden " + num(E) + "*" + num(H)));
  }
  MoeFfn moe;
  moe.router = std::move(*router);
  moe.experts.reserve(std::min(E, c.bundle.tensors.size()));
  for (size_t e = 0; e < E; ++e) {
    ExpertWeights ex;
    ex.gate = ORVO_TRY(any_mat(c, tn::moe_expert_gate_names(i, e)));
    ex.up = ORVO_TRY(any_mat(c, tn::moe_expert_up_names(i, e)));
    ex.down = ORVO_TRY(any_mat(c, tn::moe_expert_down_names(i, e)));
    moe.experts.push_back(std::move(ex));
  }
  moe.top_k = top_k;
  moe.sigmoid_router = sigmoid_router;
  return FfnWeights(std::move(moe));
}

// Optional, missing only, into a default-built slot: true when found. (Plain
// slots instead of optionals keep gcc's uninitialised-use analysis quiet.)
template <class T>
Result<bool> missing_only_into(Result<T> r, T& out) {
  if (r) {
    out = std::move(*r);
    return true;
  }
  if (r.error().is_format()) return false;
  return fail(std::move(r.error()));
}

// Any error counts as absent: it returns false and leaves the slot untouched.
template <class T>
bool optional_into(Result<T> r, T& out) {
  if (!r) return false;
  out = std::move(*r);
  return true;
}

// AltUp tensors are all or nothing: either none of the five is present, or all are. Non-format
// errors on the router or coefficient matrices abort, while any error on the norm or scale vectors
// counts as absent. Example: a router present but no correct_output_scale gives a format error.
Result<std::optional<LayerAltUp>> load_altup(Ctx& c, size_t i) {
  LayerAltUp a;
  const bool router =
      ORVO_TRY(missing_only_into(any_mat(c, tn::layer_altup_router_names(i)), a.router));
  const bool router_norm =
      optional_into(any_vec(c.bundle, tn::layer_altup_router_norm_names(i)), a.router_norm);
  const bool pred = ORVO_TRY(
      missing_only_into(any_mat(c, tn::layer_altup_prediction_coef_names(i)), a.prediction_coefs));
  const bool corr = ORVO_TRY(
      missing_only_into(any_mat(c, tn::layer_altup_correction_coef_names(i)), a.correction_coefs));
  const bool scale = optional_into(any_vec(c.bundle, tn::layer_altup_correct_scale_names(i)),
                                   a.correct_output_scale);
  const bool rest_all = router_norm && pred && corr && scale;
  const bool rest_none = !router_norm && !pred && !corr && !scale;
  if (!router && rest_none) return std::optional<LayerAltUp>();
  if (router && rest_all) return std::optional<LayerAltUp>(std::move(a));
  return fail(
      EngineError::format("layer " + num(i) +
                          ": partial Gemma-3n AltUp tensors (need router, norms, pred/corr coefs, "
                          "correct_output_scale)"));
}

// Laurel tensors are all or nothing. rank is left.len()/H, and right must hold H*rank values.
// Example: H=2048 with left of 131072 values gives rank 64, so right must also hold 131072.
Result<std::optional<LayerLaurel>> load_laurel(Ctx& c, size_t i) {
  LayerLaurel l;
  const bool left = ORVO_TRY(missing_only_into(any_mat(c, tn::layer_laurel_left_names(i)), l.left));
  const bool right =
      ORVO_TRY(missing_only_into(any_mat(c, tn::layer_laurel_right_names(i)), l.right));
  const bool post = optional_into(any_vec(c.bundle, tn::layer_laurel_norm_names(i)), l.post_norm);
  if (!left && !right && !post) return std::optional<LayerLaurel>();
  if (!left || !right || !post) {
    return fail(EngineError::format("layer " + num(i) + ": partial Gemma-3n Laurel tensors"));
  }
  const size_t H = c.hidden;
  if (H == 0 || l.left.len() % H != 0) {
    return fail(EngineError::shape("layer " + num(i) + " laurel left not divisible by hidden"));
  }
  l.rank = l.left.len() / H;
  if (l.rank == 0 || l.right.len() != H * l.rank) {
    return fail(EngineError::shape("layer " + num(i) + " laurel rank/shape mismatch"));
  }
  return std::optional<LayerLaurel>(std::move(l));
}

// Returns the first finite entry. An absent vector, or one with no finite entry, gives 1.
float first_finite_or_one(const std::optional<std::vector<float>>& v) {
  if (!v) return 1.0f;
  for (float x : *v) {
    if (std::isfinite(x)) return x;
  }
  return 1.0f;
}

// Loads one layer's norms, token mixer, FFN and optional extras. When a pre_feedforward_layernorm
// exists, it becomes ffn_norm and attn_post_norm is also looked up; otherwise the plain FFN norm
// is required. Per-layer PLE is set only when all three of its tensors load.
Result<LayerWeights> load_layer(Ctx& c, size_t i, size_t top_k, bool sigmoid_router) {
  LayerWeights lw;
  lw.attn_norm = ORVO_TRY(any_vec(c.bundle, tn::attn_norm_names(i)));
  auto pre_ffn =
      optional_of(any_vec(c.bundle, tn::with_layer_suffix(i, "pre_feedforward_layernorm.weight")));
  if (pre_ffn) lw.attn_post_norm = optional_of(any_vec(c.bundle, tn::attn_post_norm_names(i)));
  lw.ffn_post_norm = optional_of(any_vec(c.bundle, tn::ffn_post_norm_names(i)));
  if (pre_ffn) {
    lw.ffn_norm = std::move(*pre_ffn);
  } else {
    lw.ffn_norm = ORVO_TRY(any_vec(c.bundle, tn::ffn_norm_names(i)));
  }

  // "conv" is tested before the linear-attention names; every other type, including the default
  // "full_attention", loads as attention.
  const std::string t = layer_type_str(c.cfg, i);
  if (contains(t, "conv")) {
    lw.op = ORVO_TRY(load_short_conv(c, i));
  } else if (contains(t, "linear_attention") || contains(t, "delta")) {
    lw.op = ORVO_TRY(load_gated_delta(c, i));
  } else {
    lw.op = ORVO_TRY(load_attention(c, i));
  }

  lw.ffn = ORVO_TRY(load_ffn(c, i, top_k, sigmoid_router));

  auto ple_gate = optional_of(any_mat(c, tn::layer_ple_gate_names(i)));
  auto ple_proj = optional_of(any_mat(c, tn::layer_ple_proj_names(i)));
  auto ple_norm = optional_of(any_vec(c.bundle, tn::layer_ple_post_norm_names(i)));
  if (ple_gate && ple_proj && ple_norm) {
    lw.ple = LayerPle{std::move(*ple_gate), std::move(*ple_proj), std::move(*ple_norm)};
  }

  lw.altup = ORVO_TRY(load_altup(c, i));
  lw.laurel = ORVO_TRY(load_laurel(c, i));

  // activation_sparsity is handed this layer's index and the layer count.
  lw.activation_sparsity = c.family.activation_sparsity(i, c.n_layers);
  lw.layer_scalar = first_finite_or_one(optional_of(any_vec(c.bundle, tn::layer_scalar_names(i))));
  return lw;
}

// Tried in order; the first name present is used.
const Names kEmbedNames = {"token_embd.weight", "model.language_model.embed_tokens.weight",
                           "language_model.model.embed_tokens.weight", "model.embed_tokens.weight",
                           "model.model.embed_tokens.weight"};
// The embedding names come last, so an untied head with no output tensor reuses the embedding
// table's bytes.
const Names kHeadNames = {"output.weight",
                          "lm_head.weight",
                          "model.language_model.embed_tokens.weight",
                          "language_model.model.embed_tokens.weight",
                          "model.embed_tokens.weight",
                          "model.model.embed_tokens.weight"};
const Names kPleTableNames = {"model.language_model.embed_tokens_per_layer.weight",
                              "language_model.model.embed_tokens_per_layer.weight",
                              "model.embed_tokens_per_layer.weight"};
const Names kPleProjNames = {"model.per_layer_model_projection.weight",
                             "model.language_model.per_layer_model_projection.weight",
                             "language_model.model.per_layer_model_projection.weight"};
const Names kPleNormNames = {"model.per_layer_projection_norm.weight",
                             "model.language_model.per_layer_projection_norm.weight",
                             "language_model.model.per_layer_projection_norm.weight"};
const Names kFinalNormNames = {"output_norm.weight", "model.norm.weight",
                               "model.language_model.norm.weight",
                               "language_model.model.norm.weight", "model.model.norm.weight"};
// Projector and action head are optional, and any lookup error leaves them unset.
const Names kProjectorNames = {"mm_projector.weight",
                               "vision_projector.weight",
                               "multi_modal_projector.linear.weight",
                               "multi_modal_projector.weight",
                               "model.visual.merger.mlp.0.weight",
                               "visual.merger.mlp.0.weight",
                               "model.mm_projector.weight",
                               "vision_tower.projector.weight"};
const Names kActionHeadNames = {"action_head.weight", "action_out.weight",
                                "model.action_head.weight", "model.action_out_proj.weight",
                                "policy.action_out.weight"};

// Loads the per-layer embedding model. The table, projection and norm are all needed; without them
// the result is absent, unless the family requires it. With dim = norm length and packed =
// n_layers*dim, the table must be a multiple of packed and the projection exactly packed*H.
// Example: 30 layers with dim 256 gives packed 7680, so with H=2048 the projection must hold
// 15728640 values.
Result<std::optional<PleModel>> load_ple_model(Ctx& c, const std::vector<LayerWeights>& layers) {
  const size_t H = c.hidden;
  const bool required = c.family.ple_required;
  auto table = c.bundle.weight_loaded_any(kPleTableNames);
  auto proj = any_mat(c, kPleProjNames);
  auto norm = optional_of(any_vec(c.bundle, kPleNormNames));
  if (!table || !proj || !norm) {
    if (!required) return std::optional<PleModel>();
    return fail(EngineError::format(
        std::string(c.id) + ": codebook PLE required (embed_tokens_per_layer=" +
        (table ? std::string("ok") : table.error().to_string()) +
        ", per_layer_model_projection=" + (proj ? std::string("ok") : proj.error().to_string()) +
        ", per_layer_projection_norm=" + (norm ? "ok" : "missing") + ")"));
  }
  const size_t dim = norm->size();
  if (dim == 0) return fail(EngineError::shape("PLE projection norm dim is 0"));
  PleModel ple;
  ple.embed = table->data ? std::move(table->data) : make_floats(std::vector<float>());
  ple.proj = std::move(*proj);
  ple.proj_norm = std::move(*norm);
  ple.dim = dim;
  size_t packed = 0;
  // Saturates on overflow, so the checks below fail instead of passing a wrapped value.
  if (__builtin_mul_overflow(c.n_layers, dim, &packed)) packed = std::numeric_limits<size_t>::max();
  const size_t table_len = ple.embed->size();
  const size_t proj_len = ple.proj.len();
  size_t want_proj = 0;
  const bool proj_overflow = __builtin_mul_overflow(packed, H, &want_proj);
  if (packed == 0 || table_len % packed != 0 || proj_overflow || proj_len != want_proj) {
    return fail(EngineError::shape("PLE shapes: embed " + num(table_len) + " proj " +
                                   num(proj_len) + " expected packed=" + num(packed) +
                                   " hidden=" + num(H)));
  }
  // Every layer must then have its own PLE tensors: gate and proj of dim*H values each, and a
  // post_norm of H.
  for (size_t i = 0; i < layers.size(); ++i) {
    const auto& lp = layers[i].ple;
    if (!lp) {
      return fail(EngineError::format("PLE model tensors present but layer " + num(i) +
                                      " missing gate/proj/norm"));
    }
    if (lp->gate.len() != dim * H || lp->proj.len() != dim * H) {
      return fail(EngineError::shape("layer " + num(i) + " PLE gate/proj shape mismatch (d=" +
                                     num(dim) + ", hidden=" + num(H) + ")"));
    }
    if (lp->post_norm.size() != H) {
      return fail(EngineError::shape("layer " + num(i) + " PLE post_norm len " +
                                     num(lp->post_norm.size()) + " != hidden " + num(H)));
    }
  }
  return std::optional<PleModel>(std::move(ple));
}

// Loads three projection and three unembed matrices, all or none, and each must hold H*H values.
// found counts the present ones from 0 to 6.
Result<void> load_altup_matrices(Ctx& c, ModelWeights& w) {
  std::vector<std::optional<MatWeight>> proj, unembed;
  for (size_t k = 0; k < 3; ++k) {
    proj.push_back(ORVO_TRY(missing_only(any_mat(c, tn::altup_projection_names(k)))));
    unembed.push_back(ORVO_TRY(missing_only(any_mat(c, tn::altup_unembed_names(k)))));
  }
  size_t found = 0;
  for (size_t k = 0; k < 3; ++k) found += (proj[k] ? 1 : 0) + (unembed[k] ? 1 : 0);
  if (found == 0) return {};
  if (found != 6) {
    return fail(
        EngineError::format("partial Gemma-3n altup_projections / altup_unembed_projections"));
  }
  const size_t H = c.hidden;
  // Each entry is non-empty here because found == 6 was checked.
  for (const auto* list : {&proj, &unembed}) {
    for (const auto& m : *list) {
      if (m->len() != H * H) {
        return fail(EngineError::shape("Gemma-3n altup projection len " + num(m->len()) +
                                       " != hidden\xC2\xB2 " + num(H)));
      }
    }
  }
  for (auto& m : proj) w.altup_projections.push_back(std::move(*m));
  for (auto& m : unembed) w.altup_unembed_projections.push_back(std::move(*m));
  return {};
}

}  // namespace

// Returns the lower-cased type; without a list, or for an index past its end, it returns
// "full_attention", which load_layer treats as attention.
std::string layer_type_str(const ModelConfig& config, size_t i) {
  if (!config.layer_types || i >= config.layer_types->size()) return "full_attention";
  return ascii_lower((*config.layer_types)[i]);
}

// Loads the layers in ascending order, which the K and V sharing through last_k and last_v depends
// on. The sharing cache is then cleared, and the embedding and head are loaded. PLE comes after
// the layers because it checks each layer's PLE tensors. The final norm is required; the projector
// and action head are optional.
Result<ModelWeights> materialize_with_config(const Bundle& bundle, std::string_view model_id,
                                             const ModelConfig& config,
                                             const FamilyChoices& family,
                                             const MappedFileReader* weight_file) {
  WeightPlacement placement(bundle, weight_file);
  Ctx c{bundle, model_id,  config,       config.hidden_size, config.num_layers,
        family, placement, std::nullopt, std::nullopt};
  // top_k is at least 1, and 1 when the config gives no count.
  const size_t top_k =
      config.num_experts_per_tok ? std::max<size_t>(*config.num_experts_per_tok, 1) : 1;
  // The router is sigmoid exactly when the config lists layer types.
  const bool sigmoid_router = config.layer_types.has_value();

  ModelWeights w;
  // Each layer needs tensors of its own: never reserve past the tensor table.
  w.layers.reserve(std::min(c.n_layers, bundle.tensors.size()));
  for (size_t i = 0; i < c.n_layers; ++i) {
    w.layers.push_back(ORVO_TRY(load_layer(c, i, top_k, sigmoid_router)));
  }
  c.last_k.reset();
  c.last_v.reset();

  w.embed = MatWeight::from_loaded(
      placement.place(ORVO_TRY(bundle.weight_loaded_any(kEmbedNames, true))));
  if (c.family.tied_head) {
    // A tied head is a copy of embed's MatWeight, sharing its buffers.
    w.lm_head = w.embed;
  } else {
    w.lm_head = MatWeight::from_loaded(
        placement.place(ORVO_TRY(bundle.weight_loaded_any(kHeadNames, true))));
  }
  w.ple = ORVO_TRY(load_ple_model(c, w.layers));
  ORVO_CHECK(load_altup_matrices(c, w));
  const LoadedWeight final_norm = ORVO_TRY(bundle.weight_loaded_any(kFinalNormNames));
  w.final_norm.assign(final_norm.values().begin(), final_norm.values().end());
  w.mm_projector = optional_of(any_mat(c, kProjectorNames));
  w.action_head = optional_of(any_mat(c, kActionHeadNames));
  return w;
}

}  // namespace orvo
