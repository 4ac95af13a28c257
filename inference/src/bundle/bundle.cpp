#include "bundle/bundle.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <utility>

#include "half.h"
#include "parallel.h"
#include "tokenizer/hf/unicode.h"

namespace orvo {
namespace {

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

Result<std::string> read_text_file(const BundleDir& dir, const char* name) {
  Fd f;
  f.fd = dir.open_file(name);
  if (f.fd < 0) return fail(EngineError::from_errno(errno));
  // Read straight into the heap: hosts may call from threads with small stacks.
  std::string text;
  struct stat st;
  if (::fstat(f.fd, &st) == 0 && st.st_size > 0) text.reserve(static_cast<size_t>(st.st_size) + 1);
  size_t len = 0;
  for (;;) {
    if (text.size() - len < 4096) text.resize(std::max(text.capacity(), len + (size_t{1} << 16)));
    const ssize_t n = ::read(f.fd, text.data() + len, text.size() - len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(EngineError::from_errno(errno));
    }
    if (n == 0) break;
    len += static_cast<size_t>(n);
  }
  text.resize(len);
  if (!hf::uni::is_valid_utf8(text)) return fail(EngineError::invalid_utf8_stream());
  return text;
}

Result<std::shared_ptr<const MappedFile>> map_file(const BundleDir& dir, const char* name) {
  Fd f;
  f.fd = dir.open_file(name);
  if (f.fd < 0) return fail(EngineError::from_errno(errno));
  struct stat st;
  if (::fstat(f.fd, &st) != 0) return fail(EngineError::from_errno(errno));
  auto m = std::make_shared<MappedFile>();
  m->dev = static_cast<uint64_t>(st.st_dev);
  m->ino = static_cast<uint64_t>(st.st_ino);
  const size_t size = static_cast<size_t>(st.st_size);
  if (size > 0) {
    void* addr = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, f.fd, 0);
    if (addr == MAP_FAILED) return fail(EngineError::from_errno(errno));
#ifdef MADV_HUGEPAGE
    // Weights left in place (raw f32 tensors other than matrices, and every
    // matrix of a model too large to copy) are read from the mapping itself:
    // large pages where the kernel offers them for file pages (advice only;
    // ignored otherwise).
    ::madvise(addr, size, MADV_HUGEPAGE);
#endif
    m->data = static_cast<const uint8_t*>(addr);
    m->size = size;
  }
  // The descriptor closes here: a host may close or reuse any number between
  // calls, so an open model holds none.
  return std::shared_ptr<const MappedFile>(std::move(m));
}

// Values per task when converting on the pool: large enough to amortise the
// hand-off, small enough to spread one tensor over every thread.
constexpr size_t kConvertGrain = size_t{1} << 19;

// binary16 ranges waiting for their conversion into final buffers. The load
// converts all of them in one pass on the pool, in tasks of whole huge pages,
// so every thread is busy even on the many mid-sized tensors and each one
// writes (and so faults in) its own pages.
struct F16Jobs {
  struct Job {
    std::span<const uint8_t> bytes;
    float* out;
  };
  std::vector<Job> jobs;

  void run() {
    // Tasks never straddle two tensors: each one is a (job, first value) pair.
    std::vector<std::pair<size_t, size_t>> tasks;
    for (size_t j = 0; j < jobs.size(); ++j) {
      for (size_t v = 0; v < jobs[j].bytes.size() / 2; v += kConvertGrain) tasks.emplace_back(j, v);
    }
    parallel::for_range(tasks.size(), 1, [&](size_t b, size_t e) {
      for (size_t t = b; t < e; ++t) {
        const Job& job = jobs[tasks[t].first];
        const size_t first = tasks[t].second;
        const size_t n = std::min(kConvertGrain, job.bytes.size() / 2 - first);
        const std::span<const uint8_t> src = job.bytes.subspan(2 * first, 2 * n);
        f16_to_f32_n(src.data(), n, job.out + first);
        // Converted: the file's pages and the floats are not kept together.
        release_mapped_pages(src);
      }
    });
    // The pages that straddled two tasks.
    for (const Job& job : jobs) release_mapped_pages(job.bytes);
    jobs.clear();
  }
};

// The buffer of a binary16 range, converted now, or (with jobs) later.
FloatBuffer convert_f16(std::span<const uint8_t> bytes, F16Jobs* jobs) {
  FloatArray out = FloatArray::uninit(bytes.size() / 2);
  F16Jobs local;
  F16Jobs& todo = jobs != nullptr ? *jobs : local;
  if (out.size() != 0) todo.jobs.push_back({bytes, out.data()});
  FloatBuffer buf = make_floats(std::move(out));
  if (jobs == nullptr) local.run();
  return buf;
}

// Little-endian binary32 values: the mapped bytes are already the values, so
// an aligned range is used in place; only a misaligned one is copied.
FloatBuffer borrow_f32(std::span<const uint8_t> bytes, const std::shared_ptr<const void>& owner) {
  const size_t n = bytes.size() / 4;
  if (n == 0) return make_floats(std::vector<float>());
  if (reinterpret_cast<uintptr_t>(bytes.data()) % alignof(float) == 0) {
    return std::make_shared<const Floats>(reinterpret_cast<const float*>(bytes.data()), n, owner);
  }
  FloatArray out = FloatArray::uninit(n);
  float* dst = out.data();
  parallel::for_range(n, kConvertGrain, [&](size_t b, size_t e) {
    std::memcpy(dst + b, bytes.data() + 4 * b, 4 * (e - b));
  });
  release_mapped_pages(bytes);
  return make_floats(std::move(out));
}

Result<TensorData> decode_raw(const json::Value& entry, const json::Value& offsets,
                              std::span<const uint8_t> bin,
                              const std::shared_ptr<const void>& owner, F16Jobs* jobs) {
  TensorData::Raw raw;
  const json::Value* dtype = entry.find("dtype");
  raw.dtype = dtype != nullptr && dtype->is_string() ? dtype->as_string() : "f16";
  const json::Value* shape = entry.find("shape");
  if (shape == nullptr || !shape->is_array()) return fail(EngineError::format("raw shape"));
  raw.shape.reserve(shape->as_array().size());
  for (const json::Value& d : shape->as_array()) {
    if (!d.is_uint()) return fail(EngineError::format("raw shape"));
    raw.shape.push_back(static_cast<size_t>(d.as_uint()));
  }
  const OffsetPair at = ORVO_TRY(offset_pair(offsets, "data"));
  const std::span<const uint8_t> bytes = ORVO_TRY(read_slice(bin, at.start, at.len));
  if (raw.dtype == "f32") {
    if (bytes.size() % 4 != 0) return fail(EngineError::format("f32 byte length not aligned"));
    raw.data = borrow_f32(bytes, owner);
  } else {
    if (bytes.size() % 2 != 0) return fail(EngineError::format("f16 byte length odd"));
    size_t n = 0;
    if (raw.shape.size() == 2 && !__builtin_mul_overflow(raw.shape[0], raw.shape[1], &n) &&
        n != 0 && n == bytes.size() / 2) {
      raw.half = bytes;
      raw.half_owner = owner;
    } else {
      raw.data = convert_f16(bytes, jobs);
    }
  }
  return TensorData{std::move(raw)};
}

Result<TensorData> decode_codebook(const json::Value& entry, const json::Value& offsets,
                                   std::span<const uint8_t> bin, size_t group_size_default,
                                   const std::shared_ptr<const void>& owner, F16Jobs* jobs) {
  TensorData::Codebook cb;
  const json::Value* bits = entry.find("bits");
  if (bits == nullptr || !bits->is_uint()) return fail(EngineError::quant("bits"));
  const uint64_t b = bits->as_uint();
  if (b != 1 && b != 2 && b != 3 && b != 4 && b != 8) {
    return fail(EngineError::quant("unsupported bits " + std::to_string(b)));
  }
  cb.bits = static_cast<uint8_t>(b);
  const json::Value* gs = entry.find("group_size");
  cb.group_size =
      gs != nullptr && gs->is_uint() ? static_cast<size_t>(gs->as_uint()) : group_size_default;
  const json::Value* shape = entry.find("shape");
  if (shape == nullptr || !shape->is_array()) return fail(EngineError::format("shape"));
  const json::Array& dims = shape->as_array();
  if (dims.size() != 2 || !dims[0].is_uint() || !dims[1].is_uint()) {
    return fail(EngineError::format("codebook shape must be [K,N]"));
  }
  cb.rows = static_cast<size_t>(dims[0].as_uint());
  cb.cols = static_cast<size_t>(dims[1].as_uint());
  const json::Value* pad = entry.find("row_pad");
  cb.row_pad = pad != nullptr && pad->is_uint() ? static_cast<size_t>(pad->as_uint()) : 0;
  const json::Value* share = entry.find("codebook_share");
  cb.codebook_share = share != nullptr && share->is_string() ? share->as_string() : "group";

  const OffsetPair packed_at = ORVO_TRY(offset_pair(offsets, "packed_indices"));
  const OffsetPair codebook_at = ORVO_TRY(offset_pair(offsets, "codebook"));
  // The indices stay in the mapping: where the products read them from is
  // the weights' placement (a copy, or in place).
  cb.packed_indices = ORVO_TRY(read_slice(bin, packed_at.start, packed_at.len));
  cb.packed_owner = owner;
  const std::span<const uint8_t> cb_bytes =
      ORVO_TRY(read_slice(bin, codebook_at.start, codebook_at.len));
  // Converted with the raw tensors, on the pool (per-channel tables are
  // a quarter as many values as the weights).
  if (cb_bytes.size() % 2 != 0) return fail(EngineError::format("f16 byte length odd"));
  cb.codebook = convert_f16(cb_bytes, jobs);

  const size_t u = cb.codebook->size();
  const size_t kc = size_t{1} << cb.bits;
  if (cb.codebook_share == "group") {
    if (u % kc != 0) return fail(EngineError::shape("bad group codebook size"));
    cb.codebook_shape = {u / kc, kc};
  } else {
    size_t d = 0;
    if (__builtin_mul_overflow(cb.cols, kc, &d)) {
      // N x kc beyond 64 bits: only an empty codebook is a multiple of it.
      if (u != 0) return fail(EngineError::shape("bad channel codebook size"));
      cb.codebook_shape = {0, cb.cols, kc};
    } else {
      if (d == 0 || u % d != 0) return fail(EngineError::shape("bad channel codebook size"));
      cb.codebook_shape = {u / d, cb.cols, kc};
    }
  }
  const json::Value* hadamard = entry.find("hadamard");
  cb.hadamard = hadamard != nullptr ? *hadamard : json::Value(json::Object{});
  return TensorData{std::move(cb)};
}

}  // namespace

MappedFile::~MappedFile() {
  if (data != nullptr && size > 0) ::munmap(const_cast<uint8_t*>(data), size);
}

MappedFileReader::MappedFileReader(const BundleDir& dir, const char* name,
                                   const MappedFile& mapped)
    : size_(mapped.size) {
  if (mapped.size == 0) return;
  Fd f;
  f.fd = dir.open_file(name);
  struct stat st;
  // A file put under the name since the load (by rename) holds other bytes.
  if (f.fd < 0 || ::fstat(f.fd, &st) != 0 || static_cast<uint64_t>(st.st_dev) != mapped.dev ||
      static_cast<uint64_t>(st.st_ino) != mapped.ino)
    return;
  fd_ = std::exchange(f.fd, -1);
}

MappedFileReader::~MappedFileReader() {
  if (fd_ >= 0) ::close(fd_);
}

bool MappedFileReader::read_into(size_t at, size_t n, uint8_t* dst) const {
  if (fd_ < 0 || at > size_ || n > size_ - at) return false;
  while (n > 0) {
    const ssize_t got = ::pread(fd_, dst, n, static_cast<off_t>(at));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    dst += got;
    at += static_cast<size_t>(got);
    n -= static_cast<size_t>(got);
  }
  return true;
}

Result<OffsetPair> offset_pair(const json::Value& offsets, std::string_view part) {
  const json::Value* v = offsets.find(part);
  if (v == nullptr || !v->is_array())
    return fail(EngineError::format("missing offset " + std::string(part)));
  const json::Array& a = v->as_array();
  if (a.size() != 2) return fail(EngineError::format("bad offset " + std::string(part)));
  if (!a[0].is_uint()) return fail(EngineError::format("offset start"));
  if (!a[1].is_uint()) return fail(EngineError::format("offset len"));
  return OffsetPair{a[0].as_uint(), a[1].as_uint()};
}

Result<std::span<const uint8_t>> read_slice(std::span<const uint8_t> bin, uint64_t start,
                                            uint64_t len) {
  uint64_t end = 0;
  if (__builtin_add_overflow(start, len, &end)) return fail(EngineError::format("offset overflow"));
  if (end > bin.size()) {
    return fail(EngineError::format("offset [" + std::to_string(start) + "," + std::to_string(len) +
                                    "] out of range (bin size " + std::to_string(bin.size()) +
                                    ")"));
  }
  return bin.subspan(static_cast<size_t>(start), static_cast<size_t>(len));
}

FloatBuffer f16_floats(std::span<const uint8_t> bytes) {
  return convert_f16(bytes, nullptr);
}

Result<std::vector<float>> f16_bytes_to_f32(std::span<const uint8_t> bytes) {
  if (bytes.size() % 2 != 0) return fail(EngineError::format("f16 byte length odd"));
  std::vector<float> out(bytes.size() / 2);
  f16_to_f32_n(bytes.data(), out.size(), out.data());
  return out;
}

Result<std::vector<float>> f32_bytes_to_f32(std::span<const uint8_t> bytes) {
  if (bytes.size() % 4 != 0) return fail(EngineError::format("f32 byte length not aligned"));
  std::vector<float> out(bytes.size() / 4);
  // Little-endian host: the bytes are the values, NaN payloads included.
  if (!out.empty()) std::memcpy(out.data(), bytes.data(), bytes.size());
  return out;
}

namespace {

Result<TensorData> decode_entry(std::string_view name, const json::Value& entry,
                                std::span<const uint8_t> bin, size_t group_size_default,
                                const std::shared_ptr<const void>& owner, F16Jobs* jobs) {
  const json::Value* kind = entry.find("kind");
  if (kind == nullptr || !kind->is_string()) {
    return fail(EngineError::format("tensor " + std::string(name) + " missing kind"));
  }
  const json::Value* offsets = entry.find("offsets");
  if (offsets == nullptr)
    return fail(EngineError::format("tensor " + std::string(name) + " missing offsets"));
  const std::string& k = kind->as_string();
  if (k == "raw") return decode_raw(entry, *offsets, bin, owner, jobs);
  if (k == "codebook") return decode_codebook(entry, *offsets, bin, group_size_default, owner, jobs);
  return fail(EngineError::format("unknown tensor kind " + json::quoted_form(k)));
}

}  // namespace

Result<TensorData> decode_tensor_entry(std::string_view name, const json::Value& entry,
                                       std::span<const uint8_t> bin, size_t group_size_default,
                                       const std::shared_ptr<const void>& owner) {
  return decode_entry(name, entry, bin, group_size_default, owner, nullptr);
}

Result<Bundle> load_bundle(const std::filesystem::path& dir) {
  return load_bundle(BundleDir(dir));
}

Result<Bundle> load_bundle(const BundleDir& dir) {
  if (!dir.has_regular_file("config.json")) {
    return fail(EngineError::format("missing config.json in " +
                                    hf::uni::from_utf8_lossy(dir.path().native())));
  }
  if (!dir.has_regular_file("weight.bin")) {
    return fail(EngineError::format("missing weight.bin in " +
                                    hf::uni::from_utf8_lossy(dir.path().native())));
  }
  const std::string text = ORVO_TRY(read_text_file(dir, "config.json"));
  auto parsed = parse_bundle_config(text);
  if (!parsed) return fail(EngineError::format(std::move(parsed.error())));
  BundleConfig& cfg = *parsed;
  if (cfg.format != "orvo-quant-bundle") {
    return fail(EngineError::format("unsupported format " + json::quoted_form(cfg.format)));
  }
  if (cfg.format_version != 1 && cfg.format_version != 2) {
    return fail(
        EngineError::format("unsupported format_version " + std::to_string(cfg.format_version)));
  }
  std::shared_ptr<const MappedFile> mapped = ORVO_TRY(map_file(dir, "weight.bin"));

  Bundle b;
  const std::span<const uint8_t> bin = mapped->bytes();
  const std::shared_ptr<const void> owner = mapped;
  // A failed load drops the tensors and their unconverted buffers together.
  F16Jobs f16_jobs;
  for (const auto& [name, entry] : cfg.tensors) {
    TensorData t =
        ORVO_TRY(decode_entry(name, entry, bin, cfg.group_size_default, owner, &f16_jobs));
    b.tensors.emplace_hint(b.tensors.end(), name, std::move(t));
  }
  f16_jobs.run();
  b.dir = dir.path();
  b.config = std::move(cfg.model);
  b.quantization = std::move(cfg.quantization);
  b.mmap = std::move(mapped);
  b.hadamard_seed = cfg.hadamard_seed;
  b.group_size_default = cfg.group_size_default;
  return b;
}

}  // namespace orvo
