#include "bundle/bundle.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "cpu_features.h"
#include "half.h"
#include "model_bundle.h"
#include "ops/packed.h"
#include "session/weights.h"
#include "test_util.h"

namespace orvo {
namespace {

namespace fs = std::filesystem;

const char kModel[] = R"({"hidden_size":8,"num_layers":1,"num_attention_heads":2,"num_kv_heads":1,)"
                      R"("intermediate_size":16,"vocab_size":32,"context_length":64})";

// A fresh bundle directory per test, removed afterwards.
class BundleDir : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = fs::temp_directory_path() / ("orvo_bundle_" + std::to_string(::getpid()) + "_" +
                                        info->test_suite_name() + "_" + info->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  void write_file(const std::string& name, const std::string& bytes) {
    std::ofstream f(dir_ / name, std::ios::binary);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  void write_bin(const std::vector<uint8_t>& bytes) {
    write_file("weight.bin", std::string(bytes.begin(), bytes.end()));
  }
  // config.json with the given tensors object and extra top-level members.
  void write_config(const std::string& tensors, const std::string& extra = "",
                    const std::string& format = "orvo-quant-bundle", int version = 1) {
    write_file("config.json", "{\"format\":\"" + format + "\",\"format_version\":" +
                                  std::to_string(version) + ",\"quantization\":\"cb4\"," + extra +
                                  "\"model\":" + kModel + ",\"tensors\":" + tensors + "}");
  }
  // weight.bin opened again, as a model open does for the copies it places.
  std::unique_ptr<MappedFileReader> reopen(const Bundle& b) const {
    return std::make_unique<MappedFileReader>(orvo::BundleDir(dir_), "weight.bin", *b.mmap);
  }
  // Loads a bundle with one tensor entry "t" over `bin` and returns its error text.
  std::string entry_error(const std::string& entry, const std::vector<uint8_t>& bin) {
    write_config("{\"t\":" + entry + "}");
    write_bin(bin);
    auto b = load_bundle(dir_);
    if (b.has_value()) return "loaded";
    return b.error().to_string();
  }

  fs::path dir_;
};

const std::vector<uint8_t> kSixBytes = {0x00, 0x3C, 0x00, 0xC0, 0x01, 0x00};

// The mapping made unreadable while it lives: a placement that copied
// through it, rather than reading the file, would fault.
class UnreadableMapping {
 public:
  explicit UnreadableMapping(const MappedFile& m) : m_(m) {
    EXPECT_EQ(::mprotect(const_cast<uint8_t*>(m_.data), m_.size, PROT_NONE), 0);
  }
  ~UnreadableMapping() { ::mprotect(const_cast<uint8_t*>(m_.data), m_.size, PROT_READ); }
  UnreadableMapping(const UnreadableMapping&) = delete;
  UnreadableMapping& operator=(const UnreadableMapping&) = delete;

 private:
  const MappedFile& m_;
};

// Descriptors of this process on `dir` or anything in it.
std::vector<std::string> descriptors_in(const fs::path& dir) {
  const std::string prefix = fs::canonical(dir).string();
  std::vector<std::string> found;
  for (const fs::directory_entry& e : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const std::string target = fs::read_symlink(e.path(), ec).string();
    if (!ec && target.rfind(prefix, 0) == 0) found.push_back(target);
  }
  return found;
}

TEST_F(BundleDir, MissingFiles) {
  auto r = load_bundle(dir_);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ErrorKind::Format);
  EXPECT_EQ(r.error().message(), "missing config.json in " + dir_.string());
  write_config("{}");
  r = load_bundle(dir_);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "missing weight.bin in " + dir_.string());
  // A directory named config.json is not a file.
  fs::remove(dir_ / "config.json");
  fs::create_directory(dir_ / "config.json");
  write_bin({});
  EXPECT_EQ(load_bundle(dir_).error().message(), "missing config.json in " + dir_.string());
  // Non-UTF-8 bytes of the path are shown as U+FFFD.
  EXPECT_EQ(load_bundle(dir_ / "a\xFFz").error().message(),
            "missing config.json in " + (dir_ / "a\xEF\xBF\xBDz").string());
}

// The directory is opened once and its files read through that handle; the
// paths that open (or report a missing file) stay those that did by name.
TEST_F(BundleDir, PathsThroughLinksAndNonDirectories) {
  const fs::path real = dir_ / "real";
  fs::create_directories(real / "files");
  {
    std::ofstream(real / "files" / "c.json")
        << "{\"format\":\"orvo-quant-bundle\",\"format_version\":1,\"quantization\":\"q\","
           "\"model\":"
        << kModel << ",\"tensors\":{}}";
    std::ofstream(real / "files" / "w.bin");
  }
  // Links inside the directory are followed.
  fs::create_symlink("files/c.json", real / "config.json");
  fs::create_symlink(real / "files" / "w.bin", real / "weight.bin");
  fs::create_directory_symlink("real", dir_ / "link");
  fs::create_symlink("nowhere", dir_ / "dangling");

  struct Case {
    fs::path dir;
    const char* error;  // "" when it loads
  };
  const Case cases[] = {
      {real, ""},
      {dir_ / "link", ""},
      {dir_ / "link/", ""},
      {real / "files" / "c.json", "missing config.json in "},  // a file, not a directory
      {dir_ / "dangling", "missing config.json in "},
      {real / "files", "missing config.json in "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dir.string());
    auto b = load_bundle(c.dir);
    if (*c.error == '\0') {
      ASSERT_TRUE(b.has_value()) << b.error().to_string();
      EXPECT_EQ(b->dir, c.dir);
      EXPECT_EQ(b->config.hidden_size, 8u);
    } else {
      ASSERT_FALSE(b.has_value());
      EXPECT_EQ(b.error().message(), c.error + c.dir.string());
    }
  }

  // An empty path is the working directory, as "" / "config.json" names.
  const fs::path cwd = fs::current_path();
  fs::current_path(real);
  auto here = load_bundle("");
  fs::current_path(cwd);
  ASSERT_TRUE(here.has_value()) << here.error().to_string();
  EXPECT_EQ(here->dir, fs::path());
}

TEST_F(BundleDir, ConfigTextErrors) {
  write_bin({});
  write_file("config.json", "");
  EXPECT_EQ(load_bundle(dir_).error().to_string(),
            "format: EOF while parsing a value at line 1 column 0");
  write_file("config.json", "{\"format\":\"\xC3\x28\"}");
  auto r = load_bundle(dir_);
  EXPECT_EQ(r.error().kind(), ErrorKind::Io);
  EXPECT_EQ(r.error().message(), "stream did not contain valid UTF-8");
  write_config("{}", "", "orvo-quant-bundlE");
  EXPECT_EQ(load_bundle(dir_).error().to_string(),
            "format: unsupported format \"orvo-quant-bundlE\"");
  write_config("{}", "", "a\\\"b");
  EXPECT_EQ(load_bundle(dir_).error().to_string(), "format: unsupported format \"a\\\"b\"");
  for (int v : {0, 3}) {
    write_config("{}", "", "orvo-quant-bundle", v);
    EXPECT_EQ(load_bundle(dir_).error().to_string(),
              "format: unsupported format_version " + std::to_string(v));
  }
}

TEST_F(BundleDir, LoadsRawTensorsAndSettings) {
  write_bin(kSixBytes);
  write_config(R"({"t":{"kind":"raw","offsets":{"data":[0,6],"other":"x"},"shape":[3]},)"
               R"("f":{"kind":"raw","dtype":"f32","offsets":{"data":[0,4]},"shape":[]},)"
               R"("e":{"kind":"raw","offsets":{"data":[6,0]},"shape":[0, 7]}})",
               R"("hadamard_seed":-5,"group_size_default":32,)");
  for (int version : {1, 2}) {
    write_config(R"({"t":{"kind":"raw","offsets":{"data":[0,6],"other":"x"},"shape":[3]},)"
                 R"("f":{"kind":"raw","dtype":"f32","offsets":{"data":[0,4]},"shape":[]},)"
                 R"("e":{"kind":"raw","offsets":{"data":[6,0]},"shape":[0, 7]}})",
                 R"("hadamard_seed":-5,"group_size_default":32,)", "orvo-quant-bundle", version);
    auto b = load_bundle(dir_);
    ASSERT_TRUE(b.has_value()) << b.error();
    EXPECT_EQ(b->dir, dir_);
    EXPECT_EQ(b->quantization, "cb4");
    EXPECT_EQ(b->config.hidden_size, 8u);
    EXPECT_EQ(b->hadamard_seed, -5);
    EXPECT_EQ(b->group_size_default, 32u);
    ASSERT_EQ(b->tensors.size(), 3u);
    const TensorData::Raw* t = b->find("t")->raw();
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->dtype, "f16");
    EXPECT_EQ(t->shape, std::vector<size_t>{3});
    ASSERT_EQ(t->data->size(), 3u);
    EXPECT_EQ((*t->data)[0], 1.0f);
    EXPECT_EQ((*t->data)[1], -2.0f);
    EXPECT_EQ((*t->data)[2], 0x1p-24f);
    const TensorData::Raw* f = b->find("f")->raw();
    ASSERT_EQ(f->data->size(), 1u);
    uint32_t bits;
    std::memcpy(&bits, f->data->data(), 4);
    EXPECT_EQ(bits, 0xC0003C00u);
    EXPECT_TRUE(b->find("e")->raw()->data->empty());
    EXPECT_EQ(b->find("missing"), nullptr);
    EXPECT_EQ(b->mmap->size, 6u);
  }
}

TEST_F(BundleDir, EmptyWeightFileAndEmptyTable) {
  write_bin({});
  write_config("{}");
  auto b = load_bundle(dir_);
  ASSERT_TRUE(b.has_value()) << b.error();
  EXPECT_TRUE(b->tensors.empty());
  EXPECT_EQ(b->mmap->size, 0u);
  EXPECT_FALSE(b->hadamard_seed.has_value());
}

TEST_F(BundleDir, RawEntryErrors) {
  struct Case {
    const char* entry;
    const char* error;
  };
  const Case cases[] = {
      {R"({"kind":"raw","dtype":"f32","offsets":{"data":[0,6]},"shape":[3]})",
       "format: f32 byte length not aligned"},
      {R"({"kind":"raw","offsets":{"data":[0,5]},"shape":[3]})", "format: f16 byte length odd"},
      {R"({"kind":"raw","dtype":"F32","offsets":{"data":[0,5]},"shape":[3]})",
       "format: f16 byte length odd"},
      {R"({"kind":"raw","offsets":{"data":[4,4]},"shape":[3]})",
       "format: offset [4,4] out of range (bin size 6)"},
      {R"({"kind":"raw","offsets":{"data":[7,0]},"shape":[3]})",
       "format: offset [7,0] out of range (bin size 6)"},
      {R"({"kind":"raw","offsets":{"data":[18446744073709551615,1]},"shape":[3]})",
       "format: offset overflow"},
      {R"({"kind":"raw","offsets":{"data":[-1,4]},"shape":[3]})", "format: offset start"},
      {R"({"kind":"raw","offsets":{"data":[0,4.0]},"shape":[3]})", "format: offset len"},
      {R"({"kind":"raw","offsets":{"data":[0]},"shape":[3]})", "format: bad offset data"},
      {R"({"kind":"raw","offsets":{"data":[0,1,2]},"shape":[3]})", "format: bad offset data"},
      {R"({"kind":"raw","offsets":{"dat":[0,2]},"shape":[3]})", "format: missing offset data"},
      {R"({"kind":"raw","offsets":{"data":{"a":1}},"shape":[3]})", "format: missing offset data"},
      {R"({"kind":"raw","offsets":[0,2],"shape":[3]})", "format: missing offset data"},
      {R"({"kind":"raw","offsets":{"data":[0,2]},"shape":[3,"4"]})", "format: raw shape"},
      {R"({"kind":"raw","offsets":{"data":[0,2]},"shape":3})", "format: raw shape"},
      {R"({"kind":"raw","offsets":{"data":[0,2]}})", "format: raw shape"},
      {R"({"kind":"raw","offsets":{"data":[0,2]},"shape":[-3]})", "format: raw shape"},
      {R"({"kind":"Raw","offsets":{"data":[0,2]},"shape":[3]})",
       "format: unknown tensor kind \"Raw\""},
      {R"(5)", "format: tensor t missing kind"},
      {R"({"kind":5})", "format: tensor t missing kind"},
      {R"({"kind":"dense"})", "format: tensor t missing offsets"},
  };
  for (const auto& c : cases) EXPECT_EQ(entry_error(c.entry, kSixBytes), c.error) << c.entry;
}

TEST_F(BundleDir, CodebookEntries) {
  // 16 bytes of packed indices, then 12 binary16 codebook values (1.0 each).
  std::vector<uint8_t> bin(16, 0xAB);
  for (int i = 0; i < 12; ++i) {
    bin.push_back(0x00);
    bin.push_back(0x3C);
  }
  write_bin(bin);
  write_config(
      R"({"g":{"kind":"codebook","bits":2,"shape":[4,3],"offsets":{"packed_indices":[0,3],"codebook":[16,16]},)"
      R"("hadamard":{"applied":true,"seed":7}},)"
      R"("c":{"kind":"codebook","bits":1,"group_size":2,"row_pad":5,"codebook_share":"channel","shape":[4,3],)"
      R"("offsets":{"packed_indices":[0,2],"codebook":[16,24]},"hadamard":null},)"
      R"("d":{"kind":"codebook","bits":8,"group_size":"x","row_pad":1.5,"codebook_share":1,"shape":[1,1],)"
      R"("offsets":{"packed_indices":[0,0],"codebook":[16,0]}}})",
      R"("group_size_default":64,)");
  auto b = load_bundle(dir_);
  ASSERT_TRUE(b.has_value()) << b.error();
  const TensorData::Codebook* g = b->find("g")->codebook();
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(g->codebook_share, "group");
  EXPECT_EQ(std::vector<uint8_t>(g->packed_indices.begin(), g->packed_indices.end()),
            std::vector<uint8_t>(3, 0xAB));
  EXPECT_EQ(std::vector<float>(*g->codebook), std::vector<float>(8, 1.0f));
  EXPECT_EQ(g->codebook_shape, (std::vector<size_t>{2, 4}));
  EXPECT_EQ(json::to_json(g->hadamard), R"({"applied":true,"seed":7})");
  EXPECT_EQ(g->group_size, 64u);
  EXPECT_EQ(g->rows, 4u);
  EXPECT_EQ(g->cols, 3u);
  EXPECT_EQ(g->row_pad, 0u);
  EXPECT_EQ(g->bits, 2u);

  const TensorData::Codebook* c = b->find("c")->codebook();
  EXPECT_EQ(c->codebook_share, "channel");
  EXPECT_EQ(c->codebook_shape, (std::vector<size_t>{2, 3, 2}));
  EXPECT_TRUE(c->hadamard.is_null());
  EXPECT_EQ(c->group_size, 2u);
  EXPECT_EQ(c->row_pad, 5u);

  const TensorData::Codebook* d = b->find("d")->codebook();
  EXPECT_EQ(d->codebook_share, "group");
  EXPECT_EQ(d->group_size, 64u);
  EXPECT_EQ(d->row_pad, 0u);
  EXPECT_EQ(d->codebook_shape, (std::vector<size_t>{0, 256}));
  EXPECT_EQ(json::to_json(d->hadamard), "{}");
}

TEST_F(BundleDir, CodebookEntryErrors) {
  std::vector<uint8_t> bin(4, 0);
  for (int i = 0; i < 10; ++i) {
    bin.push_back(0x00);
    bin.push_back(0x3C);
  }
  // 24 bytes: 4 packed, then 10 codebook values.
  struct Case {
    std::string entry;
    const char* error;
  };
  const std::string off = R"("offsets":{"packed_indices":[0,4],"codebook":[4,16]})";
  const Case cases[] = {
      {R"({"kind":"codebook","bits":"2","shape":[2,2],)" + off + "}", "quant: bits"},
      {R"({"kind":"codebook","shape":[2,2],)" + off + "}", "quant: bits"},
      {R"({"kind":"codebook","bits":5,"shape":[2,2],)" + off + "}", "quant: unsupported bits 5"},
      {R"({"kind":"codebook","bits":257,"shape":[2,2],)" + off + "}",
       "quant: unsupported bits 257"},
      {R"({"kind":"codebook","bits":0,"shape":[2,2],)" + off + "}", "quant: unsupported bits 0"},
      {R"({"kind":"codebook","bits":2,)" + off + "}", "format: shape"},
      {R"({"kind":"codebook","bits":2,"shape":{},)" + off + "}", "format: shape"},
      {R"({"kind":"codebook","bits":2,"shape":[4],)" + off + "}",
       "format: codebook shape must be [K,N]"},
      {R"({"kind":"codebook","bits":2,"shape":[4,-1],)" + off + "}",
       "format: codebook shape must be [K,N]"},
      {R"({"kind":"codebook","bits":2,"shape":[4,1,1],)" + off + "}",
       "format: codebook shape must be [K,N]"},
      {R"({"kind":"codebook","bits":2,"shape":[2,2],"offsets":{"codebook":[4,16]}})",
       "format: missing offset packed_indices"},
      {R"({"kind":"codebook","bits":2,"shape":[2,2],"offsets":{"packed_indices":[0,400]}})",
       "format: missing offset codebook"},
      {R"({"kind":"codebook","bits":2,"shape":[2,2],"offsets":{"packed_indices":[0,400],"codebook":[4,16]}})",
       "format: offset [0,400] out of range (bin size 24)"},
      {R"({"kind":"codebook","bits":2,"shape":[2,2],"offsets":{"packed_indices":[0,4],"codebook":[4,15]}})",
       "format: f16 byte length odd"},
      {R"({"kind":"codebook","bits":2,"shape":[2,2],"offsets":{"packed_indices":[0,4],"codebook":[5,20]}})",
       "format: offset [5,20] out of range (bin size 24)"},
      {R"({"kind":"codebook","bits":2,"shape":[2,2],)" + off + "}", "loaded"},
      {R"({"kind":"codebook","bits":2,"shape":[2,2],"offsets":{"packed_indices":[0,4],"codebook":[4,10]}})",
       "shape mismatch: bad group codebook size"},
      {R"({"kind":"codebook","bits":1,"codebook_share":"col","shape":[2,0],)" + off + "}",
       "shape mismatch: bad channel codebook size"},
      {R"({"kind":"codebook","bits":1,"codebook_share":"col","shape":[2,3],)" + off + "}",
       "shape mismatch: bad channel codebook size"},
      // N x kc beyond 64 bits.
      {R"({"kind":"codebook","bits":8,"codebook_share":"col","shape":[2,18446744073709551615],)" +
           off + "}",
       "shape mismatch: bad channel codebook size"},
      {R"({"kind":"codebook","bits":1,"codebook_share":"col","shape":[2,4],)" + off + "}",
       "loaded"},
  };
  for (const auto& c : cases) EXPECT_EQ(entry_error(c.entry, bin), c.error) << c.entry;
}

TEST_F(BundleDir, FailedLoadNamesTheFailingEntry) {
  write_bin(kSixBytes);
  write_config(
      R"({"a":{"kind":"raw","offsets":{"data":[0,2]},"shape":[1]},"b":{"kind":"x","offsets":{}}})");
  EXPECT_EQ(load_bundle(dir_).error().to_string(), "format: unknown tensor kind \"x\"");
}

// The reader hands packed streams out as the file's bytes; placed for the
// products they are copied out of the mapping once, and a stream placed again
// (the arena has room for each tensor once) stays in the file's pages. Every
// form holds the file's values (a copy may hold them rearranged for the
// products), also after the mapping's pages were dropped.
TEST_F(BundleDir, PackedStreamsAreCopiedOutOfTheMapping) {
  std::vector<uint8_t> bin(256);
  for (size_t i = 0; i < bin.size(); ++i) bin[i] = static_cast<uint8_t>(i * 37 + 11);
  for (int i = 0; i < 16; ++i) {  // a 4-bit table of binary16 1 + i/1024
    bin.push_back(static_cast<uint8_t>(i));
    bin.push_back(0x3C);
  }
  write_bin(bin);
  const std::string book = R"("codebook":[256,32]})";
  write_config(
      R"({"a":{"kind":"codebook","bits":4,"group_size":16,"shape":[16,16],"offsets":{"packed_indices":[0,128],)" +
      book +
      R"(},"b":{"kind":"codebook","bits":4,"group_size":16,"shape":[16,16],"offsets":{"packed_indices":[128,128],)" +
      book +
      R"(},"r":{"kind":"codebook","bits":4,"group_size":16,"shape":[16,16],"offsets":{"packed_indices":[0,128],)" +
      book +
      R"(,"hadamard":{"applied":true}},"c":{"kind":"codebook","bits":4,"group_size":16,"shape":[16,16],"offsets":{"packed_indices":[0,256],)" +
      book + R"(}})");
  auto b = load_bundle(dir_);
  ASSERT_TRUE(b.has_value()) << b.error();
  const std::span<const uint8_t> file = b->mmap->bytes();
  auto in_file = [&](std::span<const uint8_t> s) {
    return s.data() >= file.data() && s.data() + s.size() <= file.data() + file.size();
  };
  const auto file_reader = reopen(*b);
  WeightPlacement placement(*b, file_reader.get());
  auto stream = [&](const char* name) -> std::shared_ptr<const PackedTensor> {
    auto w = b->weight_loaded(name, true);
    EXPECT_TRUE(w && w->packed) << name;
    if (!w || !w->packed) return nullptr;
    EXPECT_TRUE(in_file(w->packed->packed)) << name;
    EXPECT_FALSE(w->packed->paired) << name;
    const UnreadableMapping copies_read_the_file(*b->mmap);
    return placement.place(std::move(*w)).packed;
  };
  const auto a1 = stream("a"), a2 = stream("a"), b1 = stream("b"), c1 = stream("c");
  ASSERT_TRUE(a1 && a2 && b1 && c1);
  // Room for a, b and c once each (c only what its shape reads, and a little
  // slack): a second a takes some of it, so c finds none and stays in place.
  EXPECT_EQ(WeightPlacement::room(*b), 128u + 128u + 192u);
  EXPECT_FALSE(in_file(a1->packed));
  EXPECT_FALSE(in_file(a2->packed));
  EXPECT_FALSE(in_file(b1->packed));
  EXPECT_TRUE(in_file(c1->packed));
  EXPECT_EQ(c1->packed.size(), 192u);
  EXPECT_FALSE(c1->paired);
  // On the wide unit the copies are rearranged two rows by two.
  if (detected_simd_level() >= SimdLevel::Avx512) {
    EXPECT_TRUE(a1->paired && b1->paired);
  }
  EXPECT_EQ(std::vector<uint8_t>(c1->packed.begin(), c1->packed.end()),
            std::vector<uint8_t>(bin.begin(), bin.begin() + 192));
  // The values of 16x16 indices from byte `at` of the file.
  const std::vector<uint8_t> saved(bin);
  auto file_values = [&](size_t at) {
    ops::PackedWeight w = a1->weight();
    w.packed = std::span<const uint8_t>(saved).subspan(at, 128);
    w.paired = false;
    std::vector<float> v(256);
    EXPECT_TRUE(ops::expand_packed_rows(w, 0, 16, v));
    return v;
  };
  auto values = [](const PackedTensor& p) {
    std::vector<float> v(256);
    EXPECT_TRUE(ops::expand_packed_rows(p.weight(), 0, 16, v));
    return v;
  };
  release_mapped_pages(file);
  const std::vector<float> want_a = file_values(0), want_b = file_values(128);
  for (const auto* p : {a1.get(), a2.get(), c1.get()}) EXPECT_EQ(values(*p), want_a);
  EXPECT_EQ(values(*b1), want_b);
  EXPECT_NE(want_a, want_b);
  // The copy outlives the bundle that made it.
  b = fail(EngineError::format("closed"));
  EXPECT_EQ(values(*a1), want_a);
}

// A binary16 matrix stays the file's bytes until asked for: kept packed it is
// a half-float matrix (placed, a copy out of the mapping), asked for as
// floats it is converted then; a vector, or a matrix whose shape does not match its
// length, is converted at load as before. Every form has the same values.
TEST_F(BundleDir, HalfFloatMatricesStayHalfUntilAskedFor) {
  std::vector<uint8_t> bin;
  for (int i = 0; i < 12; ++i) {  // 1 + i/1024, then a subnormal and -2
    bin.push_back(static_cast<uint8_t>(i));
    bin.push_back(0x3C);
  }
  bin.insert(bin.end(), {0x01, 0x00, 0x00, 0xC0});
  write_bin(bin);
  write_config(R"({"m":{"kind":"raw","offsets":{"data":[0,28]},"shape":[2,7]},)"
               R"("v":{"kind":"raw","offsets":{"data":[0,28]},"shape":[14]},)"
               R"("odd":{"kind":"raw","offsets":{"data":[0,28]},"shape":[3,5]}})");
  auto b = load_bundle(dir_);
  ASSERT_TRUE(b.has_value()) << b.error();
  std::vector<float> want(14);
  f16_to_f32_n_scalar(bin.data(), 14, want.data());
  EXPECT_EQ(want[12], 0x1p-24f);
  EXPECT_EQ(want[13], -2.0f);
  EXPECT_FALSE(b->find("m")->raw()->half.empty());
  EXPECT_EQ(b->find("m")->raw()->data, nullptr);
  for (const char* name : {"v", "odd"}) {
    const TensorData::Raw* r = b->find(name)->raw();
    EXPECT_TRUE(r->half.empty()) << name;
    ASSERT_NE(r->data, nullptr);
    EXPECT_EQ(std::vector<float>(r->data->begin(), r->data->end()), want) << name;
  }
  EXPECT_EQ(WeightPlacement::room(*b), 64u);
  auto packed = b->weight_loaded("m", true);
  ASSERT_TRUE(packed && packed->packed);
  const std::span<const uint8_t> file = b->mmap->bytes();
  auto in_file = [&](const ops::PackedWeight& w) {
    return w.packed.data() >= file.data() && w.packed.data() < file.data() + file.size();
  };
  EXPECT_TRUE(in_file(packed->packed->weight()));
  const auto file_reader = reopen(*b);
  WeightPlacement placement(*b, file_reader.get());
  LoadedWeight placed;
  {
    const UnreadableMapping copies_read_the_file(*b->mmap);
    placed = placement.place(std::move(*packed));
  }
  ASSERT_TRUE(placed.packed);
  const ops::PackedWeight w = placed.packed->weight();
  EXPECT_EQ(w.bits, 16);
  EXPECT_EQ(w.rows, 2u);
  EXPECT_EQ(w.cols, 7u);
  EXPECT_FALSE(in_file(w));
  std::vector<float> got(14);
  ASSERT_TRUE(ops::expand_packed_rows(w, 0, 2, got));
  EXPECT_EQ(got, want);
  auto floats = b->weight_loaded("m");
  ASSERT_TRUE(floats && floats->data && !floats->packed);
  EXPECT_EQ(std::vector<float>(floats->data->begin(), floats->data->end()), want);
  // Still an error: an odd byte count.
  write_config(R"({"m":{"kind":"raw","offsets":{"data":[0,27]},"shape":[1,13]}})");
  EXPECT_EQ(load_bundle(dir_).error().to_string(), "format: f16 byte length odd");
}

// A binary32 matrix the products read is placed as a copy out of the
// mapping (with the file's values, also once the mapping's pages are
// dropped); asked for as plain floats, or as a vector, it stays in place.
TEST_F(BundleDir, SingleFloatMatricesAreCopiedOutOfTheMapping) {
  std::vector<float> want(8);
  for (size_t i = 0; i < want.size(); ++i) want[i] = 0.25f * static_cast<float>(i) - 1.0f;
  std::vector<uint8_t> bin(want.size() * 4);
  std::memcpy(bin.data(), want.data(), bin.size());
  write_bin(bin);
  write_config(R"({"m":{"kind":"raw","dtype":"f32","offsets":{"data":[0,32]},"shape":[2,4]},)"
               R"("v":{"kind":"raw","dtype":"f32","offsets":{"data":[0,32]},"shape":[8]}})");
  auto b = load_bundle(dir_);
  ASSERT_TRUE(b.has_value()) << b.error();
  const std::span<const uint8_t> file = b->mmap->bytes();
  auto in_file = [&](const LoadedWeight& w) {
    const auto* p = reinterpret_cast<const uint8_t*>(w.data->data());
    return p >= file.data() && p < file.data() + file.size();
  };
  EXPECT_EQ(WeightPlacement::room(*b), 64u);
  const auto file_reader = reopen(*b);
  WeightPlacement placement(*b, file_reader.get());
  auto matrix = b->weight_loaded("m", true);
  ASSERT_TRUE(matrix && matrix->data && !matrix->packed);
  EXPECT_TRUE(matrix->f32_matrix);
  EXPECT_TRUE(in_file(*matrix));
  LoadedWeight copied;
  {
    const UnreadableMapping copies_read_the_file(*b->mmap);
    copied = placement.place(std::move(*matrix));
  }
  ASSERT_TRUE(copied.data && !copied.packed);
  EXPECT_FALSE(in_file(copied));
  // Plain floats, a vector, and the matrix placed again (the room is for one
  // copy of each) are the file's own bytes.
  struct Case {
    const char* name;
    bool keep_packed;
  };
  for (const Case& c : {Case{"m", false}, Case{"v", true}, Case{"m", true}}) {
    auto w = b->weight_loaded(c.name, c.keep_packed);
    ASSERT_TRUE(w && w->data && !w->packed) << c.name;
    const LoadedWeight placed = c.keep_packed ? placement.place(std::move(*w)) : std::move(*w);
    EXPECT_TRUE(in_file(placed)) << c.name << " " << c.keep_packed;
    EXPECT_EQ(std::vector<float>(placed.data->begin(), placed.data->end()), want) << c.name;
  }
  // The copy outlives the mapping's pages and the bundle.
  release_mapped_pages(file);
  b = fail(EngineError::format("closed"));
  EXPECT_EQ(std::vector<float>(copied.data->begin(), copied.data->end()), want);
}

// Through the session builder every matrix the products read is placed: none
// is left in the mapping (this host has the memory), and on the wide unit the
// 4-bit streams are rearranged for it.
TEST_F(BundleDir, SessionMatricesArePlacedOutOfTheMapping) {
  for (const testkit::Quant quant :
       {testkit::Quant::F32, testkit::Quant::F16, testkit::Quant::Codebook}) {
    SCOPED_TRACE(static_cast<int>(quant));
    testkit::ModelBundleSpec shape = testkit::family_preset("qwen/qwen3-0.6b");
    shape.quant = quant;
    shape.separate_lm_head = true;
    const fs::path at = dir_ / std::to_string(static_cast<int>(quant));
    auto model = testkit::write_model_bundle(at, shape);
    ASSERT_TRUE(model) << model.error();
    auto s = testkit::open_cpu_session(at, shape.model_id);
    ASSERT_TRUE(s) << s.error();
    const std::span<const uint8_t> file = s->bundle->mmap->bytes();
    auto in_file = [&](const void* p) {
      const auto* b = static_cast<const uint8_t*>(p);
      return b >= file.data() && b < file.data() + file.size();
    };
    std::vector<const MatWeight*> mats = {&s->weights.embed, &s->weights.lm_head};
    for (const LayerWeights& layer : s->weights.layers) {
      const auto& a = std::get<AttentionOp>(layer.op);
      const auto& f = std::get<DenseFfn>(layer.ffn);
      for (const MatWeight* m :
           {&a.q_proj, &*a.k_proj, &*a.v_proj, &a.o_proj, &f.gate, &f.up, &f.down})
        mats.push_back(m);
    }
    size_t paired = 0;
    for (const MatWeight* m : mats) {
      EXPECT_EQ(m->is_packed(), quant != testkit::Quant::F32);
      if (m->is_packed()) {
        EXPECT_FALSE(in_file(m->packed->weight().packed.data()));
        paired += m->packed->weight().paired ? 1 : 0;
      } else {
        EXPECT_FALSE(in_file(m->data->data()));
      }
    }
    const bool wide =
        quant == testkit::Quant::Codebook && detected_simd_level() >= SimdLevel::Avx512;
    EXPECT_EQ(paired, wide ? mats.size() : 0u);
  }
}

// The reader reads the mapped file's bytes, within the mapping's bounds,
// and only while its name still gives that file: one renamed into its place
// since is not opened.
TEST_F(BundleDir, ReaderReadsOnlyTheMappedFile) {
  write_config("{}");
  write_bin(kSixBytes);
  auto b = load_bundle(dir_);
  ASSERT_TRUE(b.has_value()) << b.error();
  const auto file = reopen(*b);
  ASSERT_TRUE(file->is_open());
  uint8_t got[6] = {};
  EXPECT_TRUE(file->read_into(1, 5, got));
  EXPECT_EQ(std::vector<uint8_t>(got, got + 5),
            std::vector<uint8_t>(kSixBytes.begin() + 1, kSixBytes.end()));
  EXPECT_FALSE(file->read_into(2, 5, got));
  EXPECT_FALSE(file->read_into(7, 0, got));
  EXPECT_FALSE(file->read_into(1, std::numeric_limits<size_t>::max(), got));

  write_file("weight.bin.next", std::string(6, '\x07'));
  fs::rename(dir_ / "weight.bin.next", dir_ / "weight.bin");
  const auto replaced = reopen(*b);
  EXPECT_FALSE(replaced->is_open());
  EXPECT_FALSE(replaced->read_into(0, 6, got));
  // The one opened before still reads the mapped file.
  EXPECT_TRUE(file->read_into(0, 6, got));
  EXPECT_EQ(std::vector<uint8_t>(got, got + 6), kSixBytes);

  // An empty file has nothing to read.
  write_bin({});
  auto empty = load_bundle(dir_);
  ASSERT_TRUE(empty.has_value()) << empty.error();
  EXPECT_FALSE(reopen(*empty)->is_open());
}

// Without a reader of the mapped file (none given, or weight.bin replaced
// since the load) a placed matrix is still copied out of the mapping, with
// the mapped file's values.
TEST_F(BundleDir, PlacementWithoutTheFileCopiesThroughTheMapping) {
  std::vector<float> want(8);
  for (size_t i = 0; i < want.size(); ++i) want[i] = 0.5f * static_cast<float>(i) + 3.0f;
  std::vector<uint8_t> bin(want.size() * 4);
  std::memcpy(bin.data(), want.data(), bin.size());
  for (const bool replaced : {false, true}) {
    SCOPED_TRACE(replaced ? "replaced" : "no reader");
    write_bin(bin);
    write_config(R"({"m":{"kind":"raw","dtype":"f32","offsets":{"data":[0,32]},"shape":[2,4]}})");
    auto b = load_bundle(dir_);
    ASSERT_TRUE(b.has_value()) << b.error();
    std::unique_ptr<MappedFileReader> file;
    if (replaced) {
      write_file("weight.bin.next", std::string(bin.size(), '\0'));
      fs::rename(dir_ / "weight.bin.next", dir_ / "weight.bin");
      file = reopen(*b);
      EXPECT_FALSE(file->is_open());
    }
    WeightPlacement placement(*b, file.get());
    auto matrix = b->weight_loaded("m", true);
    ASSERT_TRUE(matrix && matrix->data);
    const LoadedWeight copied = placement.place(std::move(*matrix));
    ASSERT_TRUE(copied.data);
    const std::span<const uint8_t> mapped = b->mmap->bytes();
    const auto* p = reinterpret_cast<const uint8_t*>(copied.data->data());
    EXPECT_FALSE(p >= mapped.data() && p < mapped.data() + mapped.size());
    EXPECT_EQ(std::vector<float>(copied.data->begin(), copied.data->end()), want);
  }
}

// A host may close any descriptor between calls, and reuse its number: no
// descriptor on the bundle (weight.bin, the directory, any other file)
// outlives a load or a model open, whether it succeeded or failed.
TEST_F(BundleDir, NoDescriptorOnTheBundleOutlivesALoadOrAnOpen) {
  write_bin(kSixBytes);
  write_config(R"({"t":{"kind":"raw","offsets":{"data":[0,6]},"shape":[3]}})");
  {
    auto b = load_bundle(dir_);
    ASSERT_TRUE(b.has_value()) << b.error();
    EXPECT_EQ(descriptors_in(dir_), std::vector<std::string>()) << "loaded";
  }
  write_config(R"({"t":{"kind":"raw","offsets":{"data":[0,6]},"shape":[3]},)"
               R"("u":{"kind":"dense","offsets":{}}})");
  EXPECT_EQ(load_bundle(dir_).error().to_string(), "format: unknown tensor kind \"dense\"");
  EXPECT_EQ(descriptors_in(dir_), std::vector<std::string>()) << "failed load";
  // Loaded, but no weights: the open fails while building them.
  write_config("{}");
  {
    auto s = testkit::open_cpu_session(dir_, "qwen/qwen3-0.6b");
    ASSERT_FALSE(s.has_value());
    EXPECT_NE(s.error().message().find("missing tensor"), std::string::npos) << s.error();
    EXPECT_EQ(descriptors_in(dir_), std::vector<std::string>()) << "failed open";
  }
  const fs::path model = dir_ / "model";
  const testkit::ModelBundleSpec shape = testkit::family_preset("qwen/qwen3-0.6b");
  auto written = testkit::write_model_bundle(model, shape);
  ASSERT_TRUE(written) << written.error();
  auto s = testkit::open_cpu_session(model, shape.model_id);
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(descriptors_in(dir_), std::vector<std::string>()) << "open";
}

TEST(ByteArenaTest, AlignedSlicesBackedAheadUntilFull) {
  auto a = ByteArena::reserve(1000);
  ASSERT_NE(a, nullptr);
  std::span<uint8_t> unbacked;
  uint8_t* p = a->take(10, 100, unbacked);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 64, 0u);
  EXPECT_EQ(unbacked.data(), p);
  EXPECT_EQ(unbacked.size(), 100u);  // a window past the slice
  uint8_t* q = a->take(30, 100, unbacked);
  EXPECT_EQ(q, p + 64);
  EXPECT_TRUE(unbacked.empty());  // inside the window already backed
  uint8_t* r = a->take(200, 100, unbacked);
  EXPECT_EQ(r, p + 128);
  EXPECT_EQ(unbacked.data(), p + 100);
  EXPECT_EQ(unbacked.size(), 228u);  // at least up to the slice's end
  std::memset(p, 1, 328);
  EXPECT_EQ(a->take(SIZE_MAX, 0, unbacked), nullptr);
  EXPECT_TRUE(unbacked.empty());
  EXPECT_EQ(ByteArena::reserve(0), nullptr);
  // What decides whether packed streams are copied at all.
  EXPECT_GT(available_memory_bytes(), size_t{1} << 20);
}

TEST(BundleHelpers, SliceBounds) {
  const std::vector<uint8_t> bin(6, 1);
  EXPECT_EQ(read_slice(bin, 6, 0)->size(), 0u);
  EXPECT_EQ(read_slice(bin, 2, 4)->size(), 4u);
  EXPECT_EQ(read_slice(bin, 0, 7).error().message(), "offset [0,7] out of range (bin size 6)");
  EXPECT_EQ(read_slice(bin, 1, std::numeric_limits<uint64_t>::max()).error().message(),
            "offset overflow");
  EXPECT_EQ(read_slice({}, 0, 0)->size(), 0u);
}

TEST(Half, SpecialValues) {
  struct Case {
    uint16_t h;
    uint32_t f;
  };
  const Case cases[] = {
      {0x0000, 0x00000000}, {0x8000, 0x80000000}, {0x3C00, 0x3F800000}, {0xC000, 0xC0000000},
      {0x7BFF, 0x477FE000}, {0x0001, 0x33800000}, {0x83FF, 0xB87FC000}, {0x7C00, 0x7F800000},
      {0xFC00, 0xFF800000}, {0x7E00, 0x7FC00000}, {0x7C01, 0x7FC02000}, {0xFD55, 0xFFEAA000},
  };
  for (const auto& c : cases) {
    const float v = f16_to_f32(c.h);
    uint32_t bits;
    std::memcpy(&bits, &v, 4);
    EXPECT_EQ(bits, c.f) << std::hex << c.h;
  }
}

TEST(Half, VectorPathMatchesScalarForEveryValue) {
  std::vector<uint8_t> bytes;
  for (uint32_t h = 0; h < 65536; ++h) {
    bytes.push_back(static_cast<uint8_t>(h & 0xFF));
    bytes.push_back(static_cast<uint8_t>(h >> 8));
  }
  // An odd count leaves a tail for the scalar loop.
  bytes.push_back(0x00);
  bytes.push_back(0x3C);
  const size_t n = bytes.size() / 2;
  std::vector<float> fast(n), slow(n);
  f16_to_f32_n(bytes.data(), n, fast.data());
  f16_to_f32_n_scalar(bytes.data(), n, slow.data());
  EXPECT_EQ(std::memcmp(fast.data(), slow.data(), n * 4), 0);
  for (size_t i = 0; i < 65536; ++i) {
    const float one = f16_to_f32(static_cast<uint16_t>(i));
    ASSERT_EQ(std::memcmp(&one, &slow[i], 4), 0) << i;
  }
  // Finite values are exact: they convert back to the same binary16 through double.
  for (uint32_t h = 0; h < 0x7C00; h += 7) {
    const double v = slow[h];
    EXPECT_EQ(
        v, std::ldexp(1.0, -24) * (h < 0x400 ? h : 0) +
               (h >= 0x400 ? std::ldexp(1.0 + (h & 0x3FF) / 1024.0, static_cast<int>(h >> 10) - 15)
                           : 0.0))
        << h;
  }
}

}  // namespace
}  // namespace orvo
