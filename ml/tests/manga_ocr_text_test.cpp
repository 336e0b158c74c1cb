// The manga recogniser's text side: building its tokenizer from the model
// files (vocabulary, special-token map, the tokenizer-file branch), decoding
// ids, and the output clean-up.

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "base/tests/scratch_dir.h"
#include "ml/manga_ocr/load_tokenizer.h"
#include "ml/manga_ocr/post_process.h"

namespace velumi::ml {
namespace {

std::filesystem::path write_text_file(const ScratchDir& dir, const std::string& name, const std::string& text) {
  const auto path = dir.path() / name;
  std::ofstream(path, std::ios::binary) << text;
  return path;
}

// "[PAD]" 0, "[UNK]" 1, "[CLS]" 2, "[SEP]" 3, "[MASK]" 4, then text tokens.
const std::string kVocab = "[PAD]\n[UNK]\n[CLS]\n[SEP]\n[MASK]\nあ\nい\n##う\n…\n";

std::vector<std::string> added_contents(const HfTokenizer& tokenizer) {
  std::vector<std::string> contents;
  for (const auto& token : tokenizer.added_tokens()) {
    EXPECT_TRUE(token.special) << token.content;
    contents.push_back(token.content);
  }
  return contents;
}

TEST(MangaOcrTokenizer, SpecialTokensComeFromStringMembersInKeyOrder) {
  ScratchDir dir;
  const auto vocab = write_text_file(dir, "vocab.txt", kVocab);
  struct Row {
    const char* what;
    std::string map;
    std::vector<std::string> added;
  };
  const Row rows[] = {
      {"file order unk, sep, pad, cls, mask",
       R"({"unk_token": "[UNK]", "sep_token": "[SEP]", "pad_token": "[PAD]", "cls_token": "[CLS]", "mask_token": "[MASK]"})",
       {"[CLS]", "[MASK]", "[PAD]", "[SEP]", "[UNK]"}},
      {"object values are skipped",
       R"({"cls_token": {"content": "[CLS]"}, "sep_token": {"content": "[SEP]", "lstrip": false}})", {}},
      {"only strings count", R"({"b": 5, "a": null, "c": ["[CLS]"], "d": "[SEP]"})", {"[SEP]"}},
      {"an array adds nothing", R"(["[CLS]", "[SEP]"])", {}},
      {"a string adds nothing", R"("[CLS]")", {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    auto tokenizer = load_manga_ocr_tokenizer(std::nullopt, vocab, write_text_file(dir, "special_tokens_map.json", row.map));
    ASSERT_TRUE(tokenizer) << tokenizer.error().to_string();
    EXPECT_EQ(added_contents(*tokenizer), row.added);
    EXPECT_EQ(tokenizer->vocab_size(), 9u);
  }
}

TEST(MangaOcrTokenizer, DecodingSkipsSpecialAndUnknownIdsAndJoinsWithASpace) {
  ScratchDir dir;
  auto tokenizer = load_manga_ocr_tokenizer(
      std::nullopt, write_text_file(dir, "vocab.txt", kVocab),
      write_text_file(dir, "special.json", R"({"cls_token": "[CLS]", "sep_token": "[SEP]", "extra": "<new>"})"));
  ASSERT_TRUE(tokenizer) << tokenizer.error().to_string();
  // A special token outside the vocabulary gets the next id.
  EXPECT_EQ(tokenizer->token_to_id("<new>"), 9u);
  EXPECT_EQ(tokenizer->token_to_id("[SEP]"), 3u);
  struct Row {
    std::vector<std::uint32_t> ids;
    bool skip;
    std::string text;
  };
  const Row rows[] = {
      {{2, 5, 6, 7, 3}, true, "あ い ##う"},   // no decoder: "##" stays
      {{2, 5, 6, 3, 0}, false, "[CLS] あ い [SEP] [PAD]"},
      {{2, 9, 5, 1, 3}, true, "あ [UNK]"},     // "[UNK]" is not in the map here
      {{5, 4000, 8}, true, "あ …"},             // unknown id dropped
      {{}, true, ""},
  };
  for (const Row& row : rows) EXPECT_EQ(tokenizer->decode(row.ids, row.skip), row.text);
}

// A new special token never takes an id that a token already holds: not one
// held by the last line of a token written twice or skipped to by a sparse
// vocabulary (past the vocabulary's size), and not vocabulary id 0 when the added ids reach the top of the
// 32-bit range, which once wrapped around to 0.
TEST(MangaOcrTokenizer, NewSpecialTokensTakeFreeIdsOrAreRefused) {
  ScratchDir dir;
  auto wordpiece = [](std::string added_id) {
    return R"({"model": {"type": "WordPiece", "vocab": {"a": 0, "b": 1}}, "added_tokens": [{"id": )" + added_id +
           R"(, "content": "<top>", "special": true}]})";
  };
  struct Row {
    const char* what;
    Result<HfTokenizer> tokenizer;
    std::vector<std::string> contents;
    std::vector<std::uint32_t> ids;  // of `contents`; empty: refused
  };
  Row rows[] = {
      {"a token written twice", HfTokenizer::from_wordpiece_vocab(write_text_file(dir, "v.txt", "a\nb\na\n")),
       {"<new>", "b", "<other>", "<new>"}, {3, 1, 4, 3}},
      {"a sparse vocab object",
       HfTokenizer::from_json(R"({"model": {"type": "WordPiece", "vocab": {"a": 0, "b": 5}}})"), {"<new>", "<newer>"},
       {6, 7}},
      {"added ids below the top", HfTokenizer::from_json(wordpiece("4294967293")), {"<x>", "<y>"},
       {4294967294u, 4294967295u}},
      {"an added id at the top", HfTokenizer::from_json(wordpiece("4294967295")), {"<new>"}, {}},
      {"the last free id taken within the call", HfTokenizer::from_json(wordpiece("4294967294")), {"<x>", "<y>"}, {}},
  };
  for (Row& row : rows) {
    SCOPED_TRACE(row.what);
    ASSERT_TRUE(row.tokenizer) << row.tokenizer.error().to_string();
    HfTokenizer& tokenizer = *row.tokenizer;
    const std::size_t added_before = tokenizer.added_tokens().size();
    auto added = tokenizer.add_special_tokens(row.contents);
    if (row.ids.empty()) {
      ASSERT_FALSE(added);
      EXPECT_EQ(added.error().to_string().rfind("failed to add special token `", 0), 0u) << added.error().to_string();
      EXPECT_EQ(tokenizer.added_tokens().size(), added_before);  // none added
      EXPECT_EQ(tokenizer.id_to_token(*tokenizer.token_to_id("a")), "a");
      continue;
    }
    ASSERT_TRUE(added) << added.error().to_string();
    for (std::size_t i = 0; i < row.contents.size(); ++i) {
      EXPECT_EQ(tokenizer.token_to_id(row.contents[i]), row.ids[i]) << row.contents[i];
      EXPECT_EQ(tokenizer.id_to_token(row.ids[i]), row.contents[i]);
    }
    EXPECT_EQ(tokenizer.id_to_token(*tokenizer.token_to_id("a")), "a");
  }
}

TEST(MangaOcrTokenizer, VocabularyLinesAndFileErrors) {
  ScratchDir dir;
  // CR LF endings and trailing spaces (ideographic ones too) are dropped; a
  // token written twice keeps its last line.
  auto tokenizer = HfTokenizer::from_wordpiece_vocab(write_text_file(dir, "v.txt", "a\r\nb \nc\u3000\nb\nlast"));
  ASSERT_TRUE(tokenizer);
  EXPECT_EQ(tokenizer->vocab_size(), 4u);
  EXPECT_EQ(tokenizer->token_to_id("a"), 0u);
  EXPECT_EQ(tokenizer->token_to_id("c"), 2u);
  EXPECT_EQ(tokenizer->token_to_id("b"), 3u);
  EXPECT_EQ(tokenizer->token_to_id("last"), 4u);
  EXPECT_EQ(tokenizer->decode(std::vector<std::uint32_t>{0, 1, 2, 3, 4}, true), "a c b last");

  const auto vocab = write_text_file(dir, "vocab.txt", kVocab);
  const auto missing = dir.path() / "missing.json";
  auto unreadable = load_manga_ocr_tokenizer(std::nullopt, vocab, missing);
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().to_string(), "failed to read " + missing.string() + ": No such file or directory");
  const auto broken = write_text_file(dir, "broken.json", R"({"cls_token": "[CLS]"},)");
  auto unparsed = load_manga_ocr_tokenizer(std::nullopt, vocab, broken);
  ASSERT_FALSE(unparsed);
  EXPECT_EQ(unparsed.error().message(), "failed to parse " + broken.string());
  const auto latin1 = write_text_file(dir, "latin1.txt", "caf\xe9\n");
  auto not_utf8 = load_manga_ocr_tokenizer(std::nullopt, latin1, write_text_file(dir, "s.json", "{}"));
  ASSERT_FALSE(not_utf8);
  EXPECT_EQ(not_utf8.error().message(), "failed to read " + latin1.string());
}

TEST(MangaOcrTokenizer, TokenizerFileBranch) {
  ScratchDir dir;
  const auto vocab = write_text_file(dir, "vocab.txt", kVocab);
  const auto special = write_text_file(dir, "special.json", R"({"cls_token": "[CLS]"})");

  // A path that names no file falls back to the vocabulary.
  auto fallback = load_manga_ocr_tokenizer(dir.path() / "tokenizer.json", vocab, special);
  ASSERT_TRUE(fallback) << fallback.error().to_string();
  EXPECT_EQ(fallback->vocab_size(), 9u);

  // An existing file is used alone: "vocab.txt" is never read (here it does
  // not even exist), so its errors cannot mask the file's own.
  const auto no_vocab = dir.path() / "no-vocab.txt";
  struct Row {
    const char* what;
    std::string json;
    std::string error;  // empty: loads
  };
  const Row rows[] = {
      {"invalid JSON", R"({"model": )", "EOF while parsing a value at line 1 column 10"},
      {"a BPE model", R"({"model": {"type": "BPE", "vocab": {}, "merges": []}})",
       "unsupported tokenizer model `BPE`: only WordPiece is supported"},
      {"another decoder", R"({"model": {"type": "WordPiece", "vocab": {"a": 0}}, "decoder": {"type": "ByteLevel"}})",
       "unsupported tokenizer decoder `ByteLevel`: only WordPiece is supported"},
      {"a WordPiece model",
       R"({"model": {"type": "WordPiece", "unk_token": "[UNK]", "vocab": {"[CLS]": 0, "ab": 1, "##cd": 2, "!": 3}},
           "added_tokens": [{"id": 0, "content": "[CLS]", "special": true}],
           "decoder": {"type": "WordPiece", "prefix": "##", "cleanup": true}})",
       ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    auto tokenizer = load_manga_ocr_tokenizer(write_text_file(dir, "tokenizer.json", row.json), no_vocab, special);
    if (!row.error.empty()) {
      ASSERT_FALSE(tokenizer);
      EXPECT_EQ(tokenizer.error().to_string(), row.error);
      continue;
    }
    ASSERT_TRUE(tokenizer) << tokenizer.error().to_string();
    EXPECT_EQ(tokenizer->decode(std::vector<std::uint32_t>{0, 1, 2, 3, 1}, true), "abcd! ab");
  }
}

TEST(MangaOcrPostProcess, OutputConventions) {
  const std::pair<std::string, std::string> rows[] = {
      {"a b c", "ａｂｃ"},
      {"a\tb\nc", "ａｂｃ"},
      {" a \r\n b\u3000c\u00a0", "ａｂｃ"},
      {"…", "．．．"},
      {"・", "．"},
      {"・・", "．．"},
      {".", "．"},
      {"A1!", "Ａ１！"},
      {"~", "～"},
      {"ワン・ツー…", "ワン．ツー．．．"},
      {"漫画？ーＡ", "漫画？ーＡ"},  // kanji, full-width forms and other punctuation pass
      {"\u3000", ""},
      {"", ""},
  };
  for (const auto& [input, output] : rows) EXPECT_EQ(manga_ocr::post_process(input), output) << input;
}

}  // namespace
}  // namespace velumi::ml
