/*
 * Checks how JSON text becomes a config record, using a six-member sample whose Reader
 * specialisation is written out here. Text passes through parse_json_config, or load_json_config
 * for a file, to that Reader, whose read_record callback fills one member per call by its index in
 * the member table. Accepted texts are compared as whole records through the defaulted equality,
 * refused texts by a fragment of the error message. Further tests cover a float triple, an 8-bit
 * integer and the context that file loading puts in front of an error.
 */
#include "ml/common/config/json_config.h"

#include <fstream>
#include <optional>

#include <gtest/gtest.h>

#include "ml/common/config/activation_function.h"

namespace velumi::ml {
namespace {

// A record with one member of each kind the model files use.
struct SampleConfig {
  std::uint64_t hidden_size = 0;                     // required
  std::uint32_t num_layers = 12;                     // default 12
  double layer_norm_eps = 1e-12;                     // default
  ActivationFunction hidden_act{};                   // required
  std::optional<std::string> label;                  // optional
  StringMap id2label;                                // default empty
  bool operator==(const SampleConfig&) const = default;
};

}  // namespace
}  // namespace velumi::ml

// The primary template belongs to velumi::json, so the anonymous namespace is closed here and
// reopened afterwards. The specialisation has to be declared before anything instantiates parsing
// for SampleConfig.
template <>
struct velumi::json::Reader<velumi::ml::SampleConfig> {
  static velumi::ml::SampleConfig read(Source& src) {
    // The position in this table is the index passed to the callback below, so the case labels
    // must follow it. It is also the element order of the array form, and it decides which gap is
    // reported first: {"label":"x"} lacks both required members and the error names hidden_size.
    static constexpr MemberSpec members[] = {
        {"hidden_size", Presence::required},    {"num_layers", Presence::defaulted},
        {"layer_norm_eps", Presence::defaulted}, {"hidden_act", Presence::required},
        {"label", Presence::optional},           {"id2label", Presence::defaulted}};
    // Defaults live in the struct's initialisers only. A defaulted member absent from the text
    // gets no callback and keeps them, so a text with just hidden_size and hidden_act leaves
    // num_layers at 12.
    velumi::ml::SampleConfig out;
    read_record(src, {"SampleConfig", members}, [&](std::size_t m) {
      switch (m) {
        case 0: out.hidden_size = read_u64(src); break;
        case 1: out.num_layers = read_u32(src); break;
        case 2: out.layer_norm_eps = read_f64(src); break;
        case 3: out.hidden_act = Reader<velumi::ml::ActivationFunction>::read(src); break;
        // A null label and an absent one both end as an empty optional, which is why the row with
        // "label":null expects the plain sample.
        case 4: out.label = read_optional(src, [&] { return read_string(src); }); break;
        case 5: out.id2label = velumi::ml::read_string_map(src); break;
      }
    });
    return out;
  }
};

namespace velumi::ml {
namespace {

using Kind = ActivationFunction::Kind;

// Sets the two required members and leaves the rest at their defaults, so an expected record built
// from it also proves that absent members were not touched.
SampleConfig sample(std::uint64_t hidden, ActivationFunction act) {
  SampleConfig c;
  c.hidden_size = hidden;
  c.hidden_act = act;
  return c;
}

TEST(JsonConfig, AcceptedForms) {
  struct Row {
    std::string text;
    SampleConfig expected;
  };
  // Each value differs from the struct's default, so a member that was skipped while reading would
  // show up in the comparison.
  SampleConfig full = sample(768, {Kind::elu, 1.0});
  full.num_layers = 4;
  full.layer_norm_eps = 1.0;
  full.label = "x";
  // The text gives key "10" twice, first "a" and then "c"; inside a map the later value wins,
  // unlike a repeated declared member, which is refused.
  full.id2label = {{"10", "c"}, {"2", "b"}};
  std::vector<Row> rows = {
      {R"({"hidden_size":768,"hidden_act":"gelu"})", sample(768, {Kind::gelu})},
      {R"({"hidden_act":"gelu_new","hidden_size":768})", sample(768, {Kind::newgelu})},
      {R"({"hidden_size":768,"hidden_act":"newgelu"})", sample(768, {Kind::newgelu})},
      {R"({"hidden_size":768,"hidden_act":"gelu_pytorch_tanh"})", sample(768, {Kind::gelupytorchtanh})},
      {R"({"hidden_size":768,"hidden_act":{"relu":null}})", sample(768, {Kind::relu})},
      {R"({"hidden_size":768,"hidden_act":{"leakyrelu":0.01}})", sample(768, {Kind::leakyrelu, 0.01})},
      {R"({"hidden_size":768,"hidden_act":"gelu","label":null})", sample(768, {Kind::gelu})},
      // Undeclared members are skipped whatever they hold.
      {R"({"extra":[{"a":[1,{"b":null}]},"x"],"hidden_size":768,"hidden_act":"gelu"})", sample(768, {Kind::gelu})},
      // A float member takes an integer; trailing whitespace of every kind.
      {"{\"hidden_size\":768,\"num_layers\":4,\"layer_norm_eps\":1,\"hidden_act\":{\"elu\":1.0},\"label\":\"x\","
       "\"id2label\":{\"10\":\"a\",\"2\":\"b\",\"10\":\"c\"}}\n\r \t\n",
       full},
      // The array form in declaration order reads the same as the object form.
      {R"([768,4,1,{"elu":1.0},"x",{"10":"a","2":"b","10":"c"}])", full},
  };
  for (const auto& row : rows) {
    auto parsed = parse_json_config<SampleConfig>(row.text);
    // The assertion has to come before the dereference below, since a failed parse holds an error
    // and no record.
    ASSERT_TRUE(parsed) << row.text << ": " << parsed.error().to_string();
    EXPECT_EQ(*parsed, row.expected) << row.text;
  }
  // Index 8 is the object-form row with the repeated map key; adding a row above it means changing
  // this number.
  auto map = parse_json_config<SampleConfig>(rows[8].text)->id2label;
  EXPECT_EQ(map.begin()->first, "10");
}

TEST(JsonConfig, RefusedForms) {
  struct Row {
    std::string text;
    std::string error;  // found within the message
  };
  // Limits worth knowing: 4294967296 is 2^32, one past the largest u32. 768.0 is refused for an
  // integer member although its value is whole. In [768] only index 0 is given; indexes 1 and 2
  // have defaults, so the first gap that cannot be filled is hidden_act at index 3, hence "invalid
  // length 3".
  std::vector<Row> rows = {
      {"", "EOF"},
      {" \n\t", "EOF"},
      {"\xEF\xBB\xBF{\"hidden_size\":768,\"hidden_act\":\"gelu\"}", "line 1 column 1"},
      {R"({"hidden_size":768,"hidden_act":"gelu"}{})", "trailing characters"},
      {R"({"hidden_size":768,"hidden_act":"gelu"},)", "trailing characters"},
      {R"({"hidden_size":768.0,"hidden_act":"gelu"})", "invalid type: floating point `768.0`, expected u64"},
      {R"({"hidden_size":7.68e2,"hidden_act":"gelu"})", "invalid type"},
      {R"({"hidden_size":-1,"hidden_act":"gelu"})", "invalid value: integer `-1`, expected u64"},
      {R"({"hidden_size":768,"num_layers":4294967296,"hidden_act":"gelu"})", "expected u32"},
      {R"({"hidden_size":"768","hidden_act":"gelu"})", "invalid type: string \"768\", expected u64"},
      {R"({"hidden_size":null,"hidden_act":"gelu"})", "invalid type: null, expected u64"},
      {R"({"hidden_act":"gelu"})", "missing field `hidden_size`"},
      {R"({"label":"x"})", "missing field `hidden_size`"},
      {R"({"hidden_size":768,"hidden_size":768,"hidden_act":"gelu"})", "duplicate field `hidden_size`"},
      {R"({"hidden_size":768,"hidden_act":"elu"})", "invalid type: unit variant, expected newtype variant"},
      {R"({"hidden_size":768,"hidden_act":{"relu":0}})", "invalid type: integer `0`, expected unit"},
      {R"({"hidden_size":768,"hidden_act":"tanh"})",
       "unknown variant `tanh`, expected one of `gelu`, `gelu_new`, `newgelu`, `relu`, `relu2`, `relu6`, `silu`, "
       "`sigmoid`, `hardsigmoid`, `swiglu`, `swish`, `mish`, `hardswish`, `elu`, `leakyrelu`, "
       "`gelu_pytorch_tanh`, `gelupytorchtanh`"},
      {R"({"hidden_size":768,"hidden_act":"gelu","id2label":{"1":2}})", "expected a string"},
      {R"([768,4,1,"gelu",null,{},1])", "trailing characters"},
      {R"([768])", "invalid length 3, expected struct SampleConfig with 6 elements"},
  };
  for (const auto& row : rows) {
    auto parsed = parse_json_config<SampleConfig>(row.text);
    ASSERT_FALSE(parsed) << row.text;
    // Only a fragment has to match, so a row need not spell out the rest of the message.
    EXPECT_NE(parsed.error().to_string().find(row.error), std::string::npos)
        << row.text << "\n  got: " << parsed.error().to_string();
  }
}

TEST(JsonConfig, SmallValueKinds) {
  struct Triple {
    std::array<float, 3> v;
  };
  auto read_triple = [](std::string_view text) {
    std::array<float, 3> out{};
    // The result converts to true when reading failed, so the return below gives an empty optional
    // then and a half-filled array never reaches the caller.
    auto e = json::read_body_with(text, [&](json::Source& s) { out = read_f32_triple(s); });
    return e ? std::optional<std::array<float, 3>>() : std::optional(out);
  };
  // 1e300 is a valid double but lies beyond the float range of about 3.4e38, so narrowing gives
  // infinity and not an error.
  EXPECT_EQ(read_triple("[1, 0.5, 1e300]"), (std::array<float, 3>{1.0f, 0.5f, std::numeric_limits<float>::infinity()}));
  EXPECT_FALSE(read_triple("[1, 2]"));
  EXPECT_FALSE(read_triple("[1, 2, 3, 4]"));
  auto read_u8 = [](std::string_view text) {
    std::uint8_t out = 0;
    auto e = json::read_body_with(text, [&](json::Source& s) { out = read_config_u8(s); });
    return e ? std::optional<std::uint8_t>() : std::optional(out);
  };
  // 255 is the largest 8-bit value; 256 has to be refused, not wrapped to 0.
  EXPECT_EQ(read_u8("255"), 255);
  EXPECT_FALSE(read_u8("256"));
}

TEST(JsonConfig, LoadAddsTheReadAndParseContexts) {
  // The process id keeps test processes running at the same time out of each other's directory.
  auto dir = std::filesystem::temp_directory_path() / fmt::format("velumi-config-{}", ::getpid());
  std::filesystem::create_directories(dir);
  auto write = [&](std::string_view name, std::string_view text) {
    auto path = dir / name;
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the path is handed to the loader. Binary mode keeps the bytes as given.
    std::ofstream(path, std::ios::binary) << text;
    return path;
  };
  auto good = write("config.json", R"({"hidden_size":8,"hidden_act":"relu"})");
  auto loaded = load_json_config<SampleConfig>(good);
  ASSERT_TRUE(loaded) << loaded.error().to_string();
  EXPECT_EQ(loaded->hidden_size, 8u);

  auto bad = write("bad.json", R"({"hidden_size":8})");
  auto parsed = load_json_config<SampleConfig>(bad);
  ASSERT_FALSE(parsed);
  // The front of the chain is the outermost context; the parse error that caused it is found in
  // the full text checked next.
  EXPECT_EQ(parsed.error().chain().front(), fmt::format("failed to parse {}", bad.string()));
  EXPECT_NE(parsed.error().to_string().find("missing field `hidden_act`"), std::string::npos);

  // A lone E9 byte followed by a quote is not valid UTF-8. The text also lacks hidden_act, yet the
  // error expected is the read failure, so encoding is checked before any parsing.
  auto latin1 = write("latin1.json", "{\"hidden_size\":8,\"label\":\"caf\xE9\"}");
  auto unread = load_json_config<SampleConfig>(latin1);
  ASSERT_FALSE(unread);
  EXPECT_EQ(unread.error().to_string(), fmt::format("failed to read {}: stream did not contain valid UTF-8", latin1.string()));

  auto missing = load_json_config<SampleConfig>(dir / "absent.json");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(),
            fmt::format("failed to read {}: No such file or directory", (dir / "absent.json").string()));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace velumi::ml
