// A loaded model bundle: configuration, tensor table and the mapped weight.bin.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "bundle/bundle_dir.h"
#include "bundle/config.h"
#include "bundle/floats.h"
#include "error.h"
#include "json/json.h"

namespace orvo {

namespace ops {
struct PackedWeight;
}

// One entry of the tensor table, decoded at load.
struct TensorData {
  // kind "raw": values as 32-bit floats (f32 ones borrowed from the mapping).
  struct Raw {
    std::string dtype;          // "f16" when the entry has none
    std::vector<size_t> shape;  // as written; not compared with the data
    FloatBuffer data;           // null only while `half` waits
    // A binary16 matrix (two dimensions that match its length) stays the
    // file's bytes until asked for: kept packed, the products read it as it
    // is; anything else converts it then.
    std::span<const uint8_t> half;
    std::shared_ptr<const void> half_owner;  // keeps `half` alive

    std::span<const float> values() const {
      return data ? std::span<const float>(*data) : std::span<const float>();
    }
  };
  // kind "codebook": packed indices and a codebook, expanded on demand.
  struct Codebook {
    std::string codebook_share;                // "group", else per column within a row group
    std::span<const uint8_t> packed_indices;   // kept alive by packed_owner
    std::shared_ptr<const void> packed_owner;  // the mapping (or a test's bytes)
    FloatBuffer codebook;                      // never null
    std::vector<size_t> codebook_shape;        // [G, kc] for "group", else [R, N, kc]
    json::Value hadamard;                      // rotation metadata; {} when absent
    size_t group_size = 0;
    size_t rows = 0;  // K
    size_t cols = 0;  // N
    size_t row_pad = 0;
    uint8_t bits = 0;
  };

  std::variant<Raw, Codebook> value;

  bool is_raw() const { return std::holds_alternative<Raw>(value); }
  bool is_codebook() const { return std::holds_alternative<Codebook>(value); }
  const Raw* raw() const { return std::get_if<Raw>(&value); }
  const Codebook* codebook() const { return std::get_if<Codebook>(&value); }
};

// A codebook (or binary16) matrix kept packed: the product kernels read it
// as it is, where `packed` lies (the file's bytes, or a copy that
// WeightPlacement made).
struct PackedTensor {
  std::span<const uint8_t> packed;  // the index stream, borrowed
  FloatBuffer codebook;
  std::shared_ptr<const void> owner;  // keeps `packed` alive
  uint8_t bits = 0;
  size_t rows = 0, cols = 0, group_rows = 0;
  bool per_channel = false;
  bool paired = false;  // rows rearranged two by two (ops::pair_rows)

  ops::PackedWeight weight() const;
};

// One tensor: dense row-major 32-bit floats, or (on request) a codebook
// matrix left packed.
struct LoadedWeight {
  // Never null for dense values. A raw tensor's buffer is the bundle's own, shared.
  FloatBuffer data;
  // Set instead of `data` when the matrix stays packed (fully validated).
  std::shared_ptr<const PackedTensor> packed;
  // `data` is a binary32 matrix (two dimensions) as the bundle holds it,
  // asked for as a matrix the products read.
  bool f32_matrix = false;

  std::span<const float> values() const {
    return data ? std::span<const float>(*data) : std::span<const float>();
  }
  size_t len() const { return packed ? packed->rows * packed->cols : data ? data->size() : 0; }
};

// Read-only mapping of a whole file; unmapped when the last owner goes. It
// keeps no descriptor: the mapping stays valid once the file is closed.
struct MappedFile {
  const uint8_t* data = nullptr;
  size_t size = 0;
  // The file mapped, to tell it from another one put under its name since.
  uint64_t dev = 0, ino = 0;

  MappedFile() = default;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  ~MappedFile();

  std::span<const uint8_t> bytes() const { return {data, size}; }
};

// A mapped file opened once more while copies are made out of it: reads come
// from the page cache and fault nothing into the mapping. The descriptor is
// closed when the reader goes, so whoever copies holds it only that long.
class MappedFileReader {
 public:
  // `name` in `dir`, when it is still the file `mapped` maps; otherwise
  // nothing is open and every read fails.
  MappedFileReader(const BundleDir& dir, const char* name, const MappedFile& mapped);
  MappedFileReader(const MappedFileReader&) = delete;
  MappedFileReader& operator=(const MappedFileReader&) = delete;
  ~MappedFileReader();

  bool is_open() const { return fd_ >= 0; }
  // Copies the file's bytes [at, at + n) to dst with reads, not through the
  // mapping; false when nothing is open, the range is not the mapping's, or
  // a read fails or comes up short.
  bool read_into(size_t at, size_t n, uint8_t* dst) const;

 private:
  int fd_ = -1;
  size_t size_ = 0;  // the mapping's
};

struct Bundle {
  std::filesystem::path dir;  // as given to load_bundle
  ModelConfig config;
  std::string quantization;
  std::map<std::string, TensorData, std::less<>> tensors;
  std::shared_ptr<const MappedFile> mmap;
  std::optional<int64_t> hadamard_seed;
  size_t group_size_default = 0;

  const TensorData* find(std::string_view name) const {
    const auto it = tensors.find(name);
    return it == tensors.end() ? nullptr : &it->second;
  }

  // Tensor expansion (bundle/expand.cpp). Format errors mean only "absent".
  // With keep_packed, a codebook matrix without a rotation comes back packed
  // (after every check its expansion would make) instead of expanded, and a
  // binary16 matrix as half floats. Either borrows the file's bytes (the
  // codebook stream cut to what its rows read), and a binary32 matrix is the
  // bundle's own buffer: where the products read them from is the weights'
  // concern (WeightPlacement, session/weights.h).
  Result<LoadedWeight> weight_loaded(std::string_view name, bool keep_packed = false) const;
  Result<LoadedWeight> weight_loaded_any(const std::vector<std::string>& names,
                                         bool keep_packed = false) const;
};

// Bytes of the file that a keep_packed lookup of this tensor hands out for
// the products to read: a codebook tensor's stream without a rotation, a
// binary16 or a binary32 matrix; 0 for anything else.
size_t product_stream_bytes(const TensorData& t);

Result<Bundle> load_bundle(const std::filesystem::path& dir);
// Every file read through the one directory handle (see BundleDir).
Result<Bundle> load_bundle(const BundleDir& dir);

// Byte range [start, start+len) named by offsets[part].
struct OffsetPair {
  uint64_t start = 0;
  uint64_t len = 0;
};
Result<OffsetPair> offset_pair(const json::Value& offsets, std::string_view part);
// The bytes of a range of weight.bin, bounds-checked.
Result<std::span<const uint8_t>> read_slice(std::span<const uint8_t> bin, uint64_t start,
                                            uint64_t len);
// Little-endian binary16 values, converted exactly.
Result<std::vector<float>> f16_bytes_to_f32(std::span<const uint8_t> bytes);
// binary16 values (an even byte count) converted on the pool.
FloatBuffer f16_floats(std::span<const uint8_t> bytes);
// Little-endian binary32 values, bit for bit.
Result<std::vector<float>> f32_bytes_to_f32(std::span<const uint8_t> bytes);

// Decodes one tensor-table entry against the mapped weight.bin; what it
// borrows from the mapping keeps `owner` alive.
Result<TensorData> decode_tensor_entry(std::string_view name, const json::Value& entry,
                                       std::span<const uint8_t> bin, size_t group_size_default,
                                       const std::shared_ptr<const void>& owner = nullptr);

}  // namespace orvo
