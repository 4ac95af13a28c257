/*
 * Checks the JSON reader, writer and dynamic value against exact expected text. Error cases pin
 * the whole message, including the line and column the reader reports, so any change to where the
 * reader stops on bad input shows up here. Object tests compare member order and duplicate
 * handling against a std::map built from the same keys. Writer tests compare byte for byte,
 * covering the compact form, the shortest double form and the message-style quoting of
 * quoted_form.
 */
#include "json/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <random>
#include <string>

namespace orvo::json {
namespace {

// One malformed input and the full error it must produce, position suffix included.
struct ErrorCase {
  std::string text;
  std::string message;
};

// Columns count bytes from the start of the line up to where the reader stopped, and a bad byte
// counts as consumed. In "[1 2]" the '2' sits at offset 3 and is reported as column 4, while EOF
// cases report the end offset, as "[1" gives column 2. Only '\n' starts a new line, so each '\r'
// stays part of the line before it. A leading byte-order mark is not skipped and fails as an
// unexpected value.
TEST(JsonParse, SyntaxMessagesAndPositions) {
  const ErrorCase cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  \n ", "EOF while parsing a value at line 2 column 1"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"{\n", "EOF while parsing an object at line 2 column 0"},
      {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
      {"{\"a\":", "EOF while parsing a value at line 1 column 5"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"{\"a\":1,", "EOF while parsing a value at line 1 column 7"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"\"\\u12", "EOF while parsing a string at line 1 column 5"},
      {"\"\\", "EOF while parsing a string at line 1 column 2"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e+", "EOF while parsing a value at line 1 column 3"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"[1}", "expected `,` or `]` at line 1 column 3"},
      {"nulL", "expected ident at line 1 column 4"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"trUe", "expected ident at line 1 column 3"},
      {"fals3", "expected ident at line 1 column 5"},
      {"x", "expected value at line 1 column 1"},
      {"[+1]", "expected value at line 1 column 2"},
      {"[.5]", "expected value at line 1 column 2"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"\\u12G4\"", "invalid escape at line 1 column 7"},
      {"\"\\uG234\"", "invalid escape at line 1 column 7"},
      {"-x", "invalid number at line 1 column 2"},
      {"01", "invalid number at line 1 column 2"},
      {"-012", "invalid number at line 1 column 3"},
      {"1.x", "invalid number at line 1 column 3"},
      {"1.e5", "invalid number at line 1 column 3"},
      {"1ex", "invalid number at line 1 column 3"},
      {"1e+x", "invalid number at line 1 column 4"},
      {"1e400", "number out of range at line 1 column 5"},
      {"[-1.5e999 ]", "number out of range at line 1 column 9"},
      {"\"a\tb\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {std::string("\"a\0\"", 4),
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{,}", "key must be a string at line 1 column 2"},
      {"\"\\uDC00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\uD800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\\uD800x\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\uD800\\n\"", "unexpected end of hex escape at line 1 column 9"},
      {"\"\\uD800\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\uD800", "EOF while parsing a string at line 1 column 7"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"[1, \n ]", "trailing comma at line 2 column 2"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"1 x", "trailing characters at line 1 column 3"},
      {"{} {}", "trailing characters at line 1 column 4"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"\r\n\r\n  x", "expected value at line 3 column 3"},
  };
  // ASSERT_FALSE ends the test before r.error() could be read from a result that parsed.
  for (const auto& c : cases) {
    const auto r = parse(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error(), c.message) << c.text;
  }
}

// 127 nested arrays parse and 128 fail at the 128th '[', whose offset 127 is reported as column
// 128. Each {"a": prefix is five bytes, so the 128th '{' starts at offset 635 and is reported at
// column 636.
TEST(JsonParse, RecursionLimit) {
  const std::string ok = std::string(127, '[') + std::string(127, ']');
  EXPECT_TRUE(parse(ok).has_value());
  const std::string deep = std::string(128, '[') + std::string(128, ']');
  const auto r = parse(deep);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "recursion limit exceeded at line 1 column 128");
  // Objects count the same way, and a hostile depth fails cleanly.
  std::string objs;
  for (int i = 0; i < 128; ++i) objs += "{\"a\":";
  EXPECT_EQ(parse(objs).error(), "recursion limit exceeded at line 1 column 636");
  // The depth check stops the reader at the 128th bracket, long before the end of this text.
  EXPECT_FALSE(parse(std::string(1000000, '[')).has_value());
}

// Integers with no fraction or exponent stay integers while they fit. 2^64-1 is UInt but 2^64
// becomes Float, and -2^63 is NegInt but one below it becomes Float. "-0" becomes Float so that
// its sign survives.
TEST(JsonParse, NumberClasses) {
  struct Case {
    const char* text;
    Value::Kind kind;
  };
  const Case cases[] = {
      {"0", Value::Kind::UInt},
      {"18446744073709551615", Value::Kind::UInt},
      {"18446744073709551616", Value::Kind::Float},
      {"-1", Value::Kind::NegInt},
      {"-9223372036854775808", Value::Kind::NegInt},
      {"-9223372036854775809", Value::Kind::Float},
      {"-0", Value::Kind::Float},
      {"2048.0", Value::Kind::Float},
      {"1e3", Value::Kind::Float},
      {"1E-3", Value::Kind::Float},
  };
  for (const auto& c : cases) {
    const auto v = parse(c.text);
    ASSERT_TRUE(v.has_value()) << c.text;
    EXPECT_EQ(v->kind(), c.kind) << c.text;
  }
  EXPECT_EQ(parse("18446744073709551615")->as_uint(), std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(parse("-9223372036854775808")->as_int(), std::numeric_limits<int64_t>::min());
  EXPECT_EQ(parse("18446744073709551616")->as_double(), 18446744073709551616.0);
  const double negzero = parse("-0")->as_double();
  EXPECT_TRUE(negzero == 0.0 && std::signbit(negzero));
  // Underflow is not an error: 1e-400 reads as zero and -1e-400 as negative zero.
  EXPECT_EQ(parse("1e-400")->as_double(), 0.0);
  EXPECT_TRUE(std::signbit(parse("-1e-400")->as_double()));
  EXPECT_EQ(parse("0.1")->as_double(), 0.1);
  EXPECT_EQ(parse("1.7976931348623157e308")->as_double(), std::numeric_limits<double>::max());
  EXPECT_EQ(parse("4.9e-324")->as_double(), std::numeric_limits<double>::denorm_min());
}

TEST(JsonParse, StringsAndEscapes) {
  EXPECT_EQ(parse(R"("a\"b\\c\/d\b\f\n\r\t")")->as_string(), "a\"b\\c/d\b\f\n\r\t");
  EXPECT_EQ(parse(R"("\u00e9\u4e2D")")->as_string(), "\xC3\xA9\xE4\xB8\xAD");
  EXPECT_EQ(parse(R"("\uD83D\uDE00")")->as_string(), "\xF0\x9F\x98\x80");
  EXPECT_EQ(parse(R"("\u0000")")->as_string(), std::string(1, '\0'));
  // Raw multi-byte UTF-8 passes through unchanged; the text is long enough for the reader to scan
  // it eight bytes at a time.
  EXPECT_EQ(parse("\"h\xC3\xA9llo w\xF0\x9F\x98\x80rld, long enough to take the wide path\"")
                ->as_string(),
            "h\xC3\xA9llo w\xF0\x9F\x98\x80rld, long enough to take the wide path");
}

TEST(JsonParse, ObjectsKeepKeyOrderAndLaterDuplicates) {
  // The later "a":3 replaces the earlier "a":2, and the object keeps one member per key, listed in
  // key order.
  const auto v = parse(R"({"b":1,"a":2,"c":{"x":[true,false,null]},"a":3})");
  ASSERT_TRUE(v.has_value());
  const Object& o = v->as_object();
  ASSERT_EQ(o.size(), 3u);
  std::string keys;
  for (const auto& [k, _] : o) keys += k;
  EXPECT_EQ(keys, "abc");
  EXPECT_EQ(v->find("a")->as_uint(), 3u);
  EXPECT_EQ(v->find("c")->find("x")->as_array().size(), 3u);
  EXPECT_EQ(v->find("zz"), nullptr);
  EXPECT_EQ(v->find("a")->find("a"), nullptr);
  // Byte order: upper case before lower case, multi-byte after ASCII.
  const auto w = parse("{\"\xC3\xA9\":1,\"a\":2,\"B\":3,\"\":4}");
  // The empty key sorts first, then 'B' (0x42), 'a' (0x61) and the two-byte key whose first byte
  // is 0xC3.
  EXPECT_EQ(to_json(*w), "{\"\":4,\"B\":3,\"a\":2,\"\xC3\xA9\":1}");
}

TEST(JsonParse, LargeObjectsSortLikeAMap) {
  // Keys sharing long prefixes, repeats, empty and non-ASCII keys, NUL bytes.
  std::mt19937 rng(3);
  // The parts are raw JSON text with their escapes, so a key as written differs from the key the
  // reader decodes; each key is therefore decoded through parse itself before it goes into the
  // map.
  const std::string parts[] = {"a", "ab", "\\\\u0000", "prefix-long-", "\\u00e9",
                               "z", "",   "\\u0001",   "\\\\"};
  // Assigning into the map keeps the last index of a repeated key, which is the member the reader
  // must keep.
  std::map<std::string, uint64_t> want;
  std::string text = "{";
  for (uint64_t i = 0; i < 5000; ++i) {
    std::string raw;
    // Zero to four parts per key, so the empty key and many repeats occur among the 5000 members;
    // the fixed seed keeps the text the same on every run.
    const int n = static_cast<int>(rng() % 5);
    for (int k = 0; k < n; ++k) raw += parts[rng() % 9];
    if (i > 0) text += ",";
    text += "\"" + raw + "\":" + std::to_string(i);
    // The decoded key, as the reader sees it.
    const auto key = parse("\"" + raw + "\"");
    ASSERT_TRUE(key.has_value());
    want[key->as_string()] = i;
  }
  text += "}";
  const auto v = parse(text);
  ASSERT_TRUE(v.has_value()) << v.error();
  const Object& o = v->as_object();
  ASSERT_EQ(o.size(), want.size());
  auto it = want.begin();
  // Walking both in step checks that member order equals std::map order, which is plain byte
  // comparison of the keys.
  for (const auto& [k, val] : o) {
    EXPECT_EQ(k, it->first);
    EXPECT_EQ(val.as_uint(), it->second);
    ++it;
  }
  // Every key is also looked up, which checks find's search against the sorted layout.
  for (const auto& [k, i] : want) EXPECT_EQ(o.find(k)->as_uint(), i);
}

TEST(JsonParse, SmallObjectsSortLikeAMap) {
  // Sizes on both sides of the switch between sorting methods, with repeats.
  std::mt19937 rng(11);
  const char* keys[] = {"a", "b", "ab", "B", "", "aa", "prefix-long-key", "prefix-long-kex", "z"};
  // Each size from 2 to 24 is tried 20 times with keys drawn from nine, so most objects contain
  // repeats; the two prefix keys differ only in their last byte.
  for (int size = 2; size <= 24; ++size) {
    for (int round = 0; round < 20; ++round) {
      std::map<std::string, uint64_t> want;
      std::string text = "{";
      for (int i = 0; i < size; ++i) {
        const std::string k = keys[rng() % 9];
        if (i > 0) text += ",";
        text += "\"" + k + "\":" + std::to_string(i);
        want[k] = static_cast<uint64_t>(i);
      }
      text += "}";
      const auto v = parse(text);
      ASSERT_TRUE(v.has_value()) << v.error();
      std::vector<std::pair<std::string, uint64_t>> got;
      for (const auto& [k, val] : v->as_object()) got.emplace_back(k, val.as_uint());
      // The map's contents, in order, are the expected members: one per key, each with the index
      // of its last occurrence.
      EXPECT_EQ(got, (std::vector<std::pair<std::string, uint64_t>>(want.begin(), want.end())))
          << text;
    }
  }
}

TEST(JsonWrite, CompactForm) {
  // Members are inserted out of order. The writer must emit them sorted by key with no spaces,
  // writing null for Value(), [] for an empty Array and -7 from the NegInt class.
  Object o;
  o.insert_or_assign("response", Value("Hi"));
  o.insert_or_assign("error", Value());
  o.insert_or_assign("success", Value(true));
  o.insert_or_assign("total_tokens", Value(2));
  o.insert_or_assign("function_calls", Value(Array{}));
  o.insert_or_assign("neg", Value(-7));
  o.insert_or_assign("f", Value(0.5));
  EXPECT_EQ(
      to_json(Value(std::move(o))),
      R"({"error":null,"f":0.5,"function_calls":[],"neg":-7,"response":"Hi","success":true,"total_tokens":2})");
}

TEST(JsonWrite, StringEscapes) {
  std::string out;
  append_json_string(out, std::string("q\"b\\s/\b\t\n\f\r\x1b\x01\x7f\xC3\xA9", 16));
  EXPECT_EQ(out, "\"q\\\"b\\\\s/\\b\\t\\n\\f\\r\\u001b\\u0001\x7f\xC3\xA9\"");
  out.clear();
  append_json_string(out, std::string(1, '\0'));
  EXPECT_EQ(out, "\"\\u0000\"");
}

TEST(JsonWrite, RoundTripThroughReader) {
  // The input is already in the writer's form (sorted keys, no spaces, 1e+100 with its explicit
  // sign). Writing must reproduce it exactly, and reading that back must give an equal value.
  const std::string text = R"({"a":[1,-2,0.25,1e+100,"x\ny",{"k":null}],"b":false})";
  const auto v = parse(text);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(to_json(*v), text);
  EXPECT_EQ(parse(to_json(*v)).value(), *v);
}

TEST(JsonNumbers, ShortestDoubleForm) {
  struct Case {
    double v;
    const char* text;
  };
  // The cases pin the switch to exponent form below 1e-5 and from 1e16 upward, and integral values
  // keep a trailing ".0". Widened floats print the digits of the double, not of the float, as 0.1f
  // gives 0.10000000149011612.
  const Case cases[] = {
      {2048.0, "2048.0"},
      {0.5, "0.5"},
      {0.00001, "0.00001"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1e16, "1e+16"},
      {18446744073709551616.0, "1.8446744073709552e+19"},
      {1.5e-7, "1.5e-7"},
      {1000.0, "1000.0"},
      {-1.25, "-1.25"},
      {9999999999999998.0, "9999999999999998.0"},
      {123456.789, "123456.789"},
      {0.000123, "0.000123"},
      {std::numeric_limits<double>::denorm_min(), "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      // 32-bit values widened, as embeddings are written.
      {static_cast<double>(0.1f), "0.10000000149011612"},
      {static_cast<double>(1e-5f), "9.999999747378752e-6"},
      {static_cast<double>(1e-7f), "1.0000000116860974e-7"},
      {static_cast<double>(1e16f), "1.0000000272564224e+16"},
      {static_cast<double>(1e21f), "1.0000000200408773e+21"},
      {100.0, "100.0"},
      {1.0, "1.0"},
  };
  // The string-returning form and the appending form must agree on every case.
  for (const auto& c : cases) {
    EXPECT_EQ(shortest_double(c.v), c.text);
    std::string out;
    append_json_double(out, c.v);
    EXPECT_EQ(out, c.text);
  }
  std::string out;
  // Appending twice into one string shows that each call adds exactly null, with no separator or
  // quotes.
  append_json_double(out, std::nan(""));
  append_json_double(out, -std::numeric_limits<double>::infinity());
  EXPECT_EQ(out, "nullnull");
}

TEST(JsonQuoted, EscapesLikeMessagesShowThem) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"2048", "\"2048\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"it's", "\"it's\""},
      {std::string("\t\r\n\0", 4), "\"\\t\\r\\n\\0\""},
      {"\x01\x1f\x7f", "\"\\u{1}\\u{1f}\\u{7f}\""},
      {"\xC3\xA9", "\"\xC3\xA9\""},
      {"e\xCC\x81", "\"e\\u{301}\""},     // combining acute accent
      {"\xE2\x80\x8B", "\"\\u{200b}\""},  // zero-width space (format)
      {"\xC2\xA0", "\"\\u{a0}\""},        // no-break space (separator)
      {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},
  };
  for (const auto& c : cases) EXPECT_EQ(quoted_form(c.in), c.out);
}

TEST(JsonValue, AccessorsOfOtherKindsAreEmpty) {
  // v is const, so the const accessors are used and must return empty values without replacing v.
  const Value v(5);
  EXPECT_EQ(v.as_string(), "");
  EXPECT_TRUE(v.as_array().empty());
  EXPECT_TRUE(v.as_object().empty());
  EXPECT_FALSE(v.as_bool());
  EXPECT_EQ(v.as_int(), 5);
  EXPECT_EQ(v.as_double(), 5.0);
  // A negative number has no unsigned reading and gives 0.
  EXPECT_EQ(Value(-5).as_uint(), 0u);
  EXPECT_EQ(Value(-5).kind(), Value::Kind::NegInt);
  EXPECT_EQ(Value(int64_t{0}).kind(), Value::Kind::UInt);
  // 2^63 is above INT64_MAX, so as_int gives 0 rather than a wrapped value.
  EXPECT_EQ(Value(uint64_t{1} << 63).as_int(), 0);
}

}  // namespace
}  // namespace orvo::json
