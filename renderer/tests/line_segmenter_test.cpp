#include "base/tests/missing_environment.h"
#include "renderer/segment/line_segmenter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>

namespace velumi::renderer {
namespace {

std::vector<BreakSegment> segments_of(std::string_view text, LineSegmenterConfig config = {}) {
  return line_segments(config, text, line_break_opportunities(config, text));
}

std::vector<std::size_t> break_offsets(std::string_view text) {
  std::vector<std::size_t> offsets;
  for (const BreakOpportunity& o : line_break_opportunities({}, text)) offsets.push_back(o.offset);
  return offsets;
}

TEST(LineSegments, BreaksAndTrimming) {
  struct Case {
    std::string text;
    std::vector<BreakSegment> segments;
  } cases[] = {
      {"", {}},
      {"ab cd", {{0, 3, 3, false, false}, {3, 5, 5, false, false}}},
      {"ab\ncd", {{0, 2, 3, true, false}, {3, 5, 5, false, false}}},
      {"ab\r\ncd", {{0, 2, 4, true, false}, {4, 6, 6, false, false}}},
      {"ab\rcd", {{0, 2, 3, true, false}, {3, 5, 5, false, false}}},
      {"ab\fcd", {{0, 3, 3, true, false}, {3, 5, 5, false, false}}},   // form feed: mandatory, kept
      {"ab\vcd", {{0, 3, 3, true, false}, {3, 5, 5, false, false}}},   // vertical tab likewise
      {"ab\u2028cd", {{0, 2, 5, true, false}, {5, 7, 7, false, false}}},
      {"ab\tcd", {{0, 3, 3, false, false}, {3, 5, 5, false, false}}},
      {"ab\u00ADcd", {{0, 4, 4, false, false}, {4, 6, 6, false, false}}},  // soft hyphen: break after, no hyphen flag
      {"ab \n", {{0, 3, 4, true, false}}},
      {"a\n\n", {{0, 1, 2, true, false}, {2, 2, 3, true, false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(segments_of(c.text), c.segments);
  }
  const auto opportunities = line_break_opportunities({}, "ab cd");
  ASSERT_FALSE(opportunities.empty());
  EXPECT_EQ(opportunities.front(), (BreakOpportunity{0, false}));
}

TEST(LineSegments, ChineseWordsStayWholeUnlessKanaIsPresent) {
  // 我们 / 喜欢 / 学习 / 中文: the line iterator may break between any two
  // Han characters; the word segmenter's words keep their characters together.
  const std::string chinese = "我们喜欢学习中文";
  EXPECT_EQ(break_offsets(chinese), (std::vector<std::size_t>{0, 6, 12, 18, 24}));

  LineSegmenterConfig free;
  free.keep_chinese_words = false;
  std::vector<std::size_t> every;
  for (const BreakOpportunity& o : line_break_opportunities(free, chinese)) every.push_back(o.offset);
  EXPECT_EQ(every, (std::vector<std::size_t>{0, 3, 6, 9, 12, 15, 18, 21, 24}));

  // One kana anywhere: Japanese text keeps every break.
  const std::string with_kana = "我们喜欢の学习中文";
  EXPECT_EQ(break_offsets(with_kana).size(), 10u);

  // Hangul next to Han is never protected.
  const std::string korean = "韓國어한자";
  std::vector<std::size_t> korean_free;
  for (const BreakOpportunity& o : line_break_opportunities(free, korean)) korean_free.push_back(o.offset);
  const auto korean_kept = break_offsets(korean);
  for (std::size_t offset : korean_kept) EXPECT_NE(std::find(korean_free.begin(), korean_free.end(), offset), korean_free.end());

  // Mandatory breaks inside a word are never dropped.
  EXPECT_EQ(break_offsets("我们\n喜欢"), (std::vector<std::size_t>{0, 7, 13}));
}

TEST(Hyphenation, LanguageForTag) {
  struct Case {
    const char* tag;
    std::optional<HyphenationLanguage> language;
  } cases[] = {
      {"en", HyphenationLanguage::english}, {" en-US", HyphenationLanguage::english},
      {"EN_gb ", HyphenationLanguage::english}, {"\u3000de-DE\u3000", HyphenationLanguage::german},
      {"nb", HyphenationLanguage::norwegian}, {"nn", HyphenationLanguage::norwegian},
      {"no", HyphenationLanguage::norwegian}, {"tk", HyphenationLanguage::turkmen},
      {"zh-CN", std::nullopt}, {"eng", std::nullopt}, {"ja", std::nullopt}, {"", std::nullopt},
      {"e", std::nullopt}, {"-en", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(hyphenation_language_for_tag(c.tag), c.language) << "'" << c.tag << "'";
}

TEST(Hyphenation, SegmentsOfALongWord) {
  const LineSegmenterConfig english{.hyphenation_language = HyphenationLanguage::english};
  const std::string text = "(hyphenation), next";
  const auto segments = segments_of(text, english);
  ASSERT_GE(segments.size(), 3u);
  // The fragments tile the text; all but the word's last fragment carry the hyphen flag.
  std::string joined;
  for (std::size_t i = 0; i + 1 < segments.size(); ++i) {
    joined += text.substr(segments[i].start, segments[i].after - segments[i].start);
    EXPECT_EQ(segments[i].hyphen, i + 2 < segments.size()) << i;
    EXPECT_FALSE(segments[i].mandatory);
  }
  EXPECT_EQ(text.substr(segments.front().start, segments.front().end), "(hy");
  const BreakSegment& last_piece = segments[segments.size() - 2];
  EXPECT_EQ(text.substr(last_piece.start, last_piece.end - last_piece.start), "ation), ");
  EXPECT_EQ(joined, "(hyphenation), ");

  struct Unsplit {
    const char* text;
    LineSegmenterConfig config;
  } unsplit[] = {
      {"example ", english},                   // seven letters: never split
      {"hyphen4tion ", english},               // a digit inside
      {"hyphen'ation ", english},              // an apostrophe inside
      {"hyphenation ", {}},                    // no language
      {"hyphenation\n", english},              // ends in a mandatory break
      {"hyphenation ", {.hyphenation_language = HyphenationLanguage::albanian}},  // no patterns in Debian
  };
  for (const Unsplit& u : unsplit) EXPECT_EQ(segments_of(u.text, u.config).size(), 1u) << u.text;
}

// The splits of libhyphen with Debian's English patterns against Pyphen
// reading the same pattern file with the same minimum lengths.
TEST(Hyphenation, EnglishMatchesPyphen) {
  const char* pattern_file = "/usr/share/hyphen/hyph_en_US.dic";
  if (std::system("/usr/bin/python3 -c 'import pyphen' 2>/dev/null") != 0 || !std::filesystem::exists(pattern_file))
    VELUMI_SKIP_MISSING_ENVIRONMENT() << "python3-pyphen and hyphen-en-us are needed";
  const std::vector<std::string> words = {"hyphenation", "typesetting", "translation", "extraordinary",
                                          "responsibility", "comfortable", "beautifully", "understanding",
                                          "internationalization", "unbelievable", "Manuscript", "development"};
  std::string script = "import pyphen\nd = pyphen.Pyphen(filename='" + std::string(pattern_file) +
                       "', left=2, right=3)\nfor w in [";
  for (const std::string& w : words) script += "'" + w + "',";
  script += "]:\n    print(d.inserted(w.lower(), '-'))\n";
  std::string out;
  if (FILE* pipe = popen(("/usr/bin/python3 -c \"" + script + "\"").c_str(), "r")) {
    char buffer[1024];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    pclose(pipe);
  }
  std::vector<std::string> expected;
  for (std::size_t start = 0, end; (end = out.find('\n', start)) != std::string::npos; start = end + 1)
    expected.push_back(out.substr(start, end - start));
  ASSERT_EQ(expected.size(), words.size()) << out;
  for (std::size_t i = 0; i < words.size(); ++i) {
    std::string ours;
    std::size_t previous = 0;
    for (std::size_t point : hyphenation_points(HyphenationLanguage::english, words[i])) {
      ours += words[i].substr(previous, point - previous) + "-";
      previous = point;
    }
    ours += words[i].substr(previous);
    for (char& c : ours) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(ours, expected[i]);
  }
}

TEST(Hyphenation, PatternFilesInOtherCharacterSets) {
  // Czech patterns are ISO 8859-2, Estonian ISO 8859-15, Russian KOI8-R,
  // Ukrainian UTF-8: the offsets come back in the UTF-8 word either way.
  // (German is left out here: libhyphen takes seconds to load its patterns.)
  struct Case {
    HyphenationLanguage language;
    std::string word;
  } cases[] = {
      {HyphenationLanguage::czech, "nejneobhospodařovávatelnějšími"},
      {HyphenationLanguage::estonian, "kirjavahemärgid"},
      {HyphenationLanguage::russian, "переносслов"},
      {HyphenationLanguage::ukrainian, "перенесення"},
  };
  for (const Case& c : cases) {
    const auto points = hyphenation_points(c.language, c.word);
    EXPECT_FALSE(points.empty()) << c.word;
    for (std::size_t point : points) {
      ASSERT_LT(point, c.word.size());
      EXPECT_NE(static_cast<unsigned char>(c.word[point]) & 0xC0, 0x80) << c.word << " split inside a character";
    }
  }

  // Debian ships no patterns for Albanian: its words stay whole.
  EXPECT_TRUE(hyphenation_points(HyphenationLanguage::albanian, "internationalization").empty());
}

// The splits of Pyphen reading the same converted file with the same minimum lengths.
std::string pyphen_split(const std::string& pattern_file, HyphenMinimums minimums, const std::string& word) {
  const std::string script = "import pyphen, sys\nd = pyphen.Pyphen(filename=sys.argv[1], left=" +
                             std::to_string(minimums.start) + ", right=" + std::to_string(minimums.end) +
                             ")\nprint(d.inserted(sys.argv[2], '-'))\n";
  const std::string command = "/usr/bin/python3 -c \"" + script + "\" '" + pattern_file + "' '" + word + "'";
  std::string out;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[1024];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    pclose(pipe);
  }
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Words with characters of several bytes in UTF-8 pattern files: the
// languages Debian ships no libhyphen file for, which read TeX Live's
// patterns converted at setup, and a Debian UTF-8 file. A long word of each
// splits, and exactly where Pyphen splits it with the same file.
TEST(Hyphenation, Utf8PatternFilesSplitLikePyphen) {
  const char* dir_env = std::getenv("VELUMI_HYPHEN_DIR");
  const std::filesystem::path texlive = dir_env && *dir_env ? dir_env : VELUMI_HYPHEN_DIR;
  const std::filesystem::path debian = "/usr/share/hyphen";
  if (std::system("/usr/bin/python3 -c 'import pyphen' 2>/dev/null") != 0)
    VELUMI_SKIP_MISSING_ENVIRONMENT() << "python3-pyphen is needed";
  using L = HyphenationLanguage;
  const struct {
    L language;
    std::filesystem::path file;
    std::string word;
  } cases[] = {
      {L::finnish, texlive / "hyph_fi.dic", "kansainvälistyminen"},
      {L::latin, texlive / "hyph_la.dic", "constitutionibus"},
      {L::turkish, texlive / "hyph_tr.dic", "çekoslovakyalılaştıramadıklarımızdanmışsınız"},
      {L::kurmanji, texlive / "hyph_ku.dic", "pêşketinên"},
      {L::georgian, texlive / "hyph_ka.dic", "საქართველოს"},
      {L::sanskrit, texlive / "hyph_sa.dic", "संस्कृतम्भाषा"},
      {L::turkmen, texlive / "hyph_tk.dic", "türkmenistanyň"},
      {L::bulgarian, debian / "hyph_bg_BG.dic", "непротивоконституционствувателствувайте"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file.string());
    ASSERT_TRUE(std::filesystem::exists(c.file)) << "run scripts/hyphen-texlive.sh";
    std::string ours;
    std::size_t previous = 0;
    const auto points = hyphenation_points(c.language, c.word);
    EXPECT_FALSE(points.empty()) << c.word;
    for (std::size_t point : points) {
      ours += c.word.substr(previous, point - previous) + "-";
      previous = point;
    }
    ours += c.word.substr(previous);
    EXPECT_EQ(ours, pyphen_split(c.file.string(), hyphen_minimums(c.language), c.word));
  }
}

}  // namespace
}  // namespace velumi::renderer
