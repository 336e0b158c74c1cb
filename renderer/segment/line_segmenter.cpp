/*
 * Turns a paragraph of UTF-8 into the pieces that lines can be built from. Break offsets come
 * first: ICU's line boundaries, minus those inside a Chinese word of several characters.
 * Neighbouring offsets then become segments, which lose their trailing line-break characters or
 * are split at hyphenation points. The steps share only the text and the configuration, so the
 * offsets given to `line_segments` must belong to the same text and increase. ICU iterators are
 * kept per thread and reused; one that cannot be built makes the result coarser instead of raising
 * an error.
 */
#include "renderer/segment/line_segmenter.h"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/utext.h>

#include <memory>
#include <mutex>

#include "base/text/utf8.h"
#include "renderer/script/unicode_script.h"

namespace velumi::renderer {
namespace {

// The code point that ends just before `offset`.
char32_t code_point_before(std::string_view text, std::size_t offset) {
  // Needs `offset` above 0. It steps back over continuation bytes to a lead byte, four bytes at
  // most, then decodes forward; a decode that does not end exactly at `offset` means malformed
  // text and gives U+FFFD, which counts as no line break.
  std::size_t begin = offset - 1;
  while (begin > 0 && offset - begin < 4 && (static_cast<unsigned char>(text[begin]) & 0xC0) == 0x80) --begin;
  std::size_t pos = begin;
  const char32_t c = next_code_point(text, pos);
  return pos == offset ? c : 0xFFFD;
}

bool is_mandatory_break_class(char32_t c) {
  const auto lb = static_cast<ULineBreak>(u_getIntPropertyValue(static_cast<UChar32>(c), UCHAR_LINE_BREAK));
  return lb == U_LB_MANDATORY_BREAK || lb == U_LB_CARRIAGE_RETURN || lb == U_LB_LINE_FEED || lb == U_LB_NEXT_LINE;
}

// Narrower than `is_mandatory_break_class`: a form feed forces a break but is not listed here, so
// it stays in the visible part of its segment.
bool is_trimmed_line_break(char32_t c) {
  return c == 0x0A || c == 0x0D || c == 0x85 || c == 0x2028 || c == 0x2029;
}

bool is_han_or_bopomofo(UScriptCode s) { return s == USCRIPT_HAN || s == USCRIPT_BOPOMOFO; }
bool is_kana(UScriptCode s) { return s == USCRIPT_HIRAGANA || s == USCRIPT_KATAKANA; }

// Iterators are built once per process (building one loads its rules) and
// cloned once per thread: an ICU iterator holds the text it walks.
using IteratorFactory = icu::BreakIterator* (*)();

icu::BreakIterator* make_line_iterator() {
  UErrorCode status = U_ZERO_ERROR;
  icu::Locale locale = icu::Locale::getRoot();
  locale.setKeywordValue("lb", "strict", status);
  // Cleared because ICU calls do nothing when handed a failed status: a keyword that could not be
  // set must not stop the iterator from being built.
  status = U_ZERO_ERROR;
  icu::BreakIterator* iterator = icu::BreakIterator::createLineInstance(locale, status);
  if (U_FAILURE(status)) {
    delete iterator;
    return nullptr;
  }
  return iterator;
}

icu::BreakIterator* make_chinese_word_iterator() {
  UErrorCode status = U_ZERO_ERROR;
  icu::BreakIterator* iterator = icu::BreakIterator::createWordInstance(icu::Locale::getChinese(), status);
  if (U_FAILURE(status)) {
    delete iterator;
    return nullptr;
  }
  return iterator;
}

// The once-flag is spent even when the factory returns null, so a failed build is not retried and
// null is returned from then on. Any factory but `make_line_iterator` is taken for the Chinese
// word one; a third would need its own slot here and in `thread_iterator`.
icu::BreakIterator* prototype(IteratorFactory factory) {
  // One prototype per factory, made under a once-only guard.
  static std::once_flag line_once, word_once;
  static std::unique_ptr<icu::BreakIterator> line, word;
  if (factory == &make_line_iterator) {
    std::call_once(line_once, [] { line.reset(make_line_iterator()); });
    return line.get();
  }
  std::call_once(word_once, [] { word.reset(make_chinese_word_iterator()); });
  return word.get();
}

// Threads cannot share an iterator, since walking a text changes its state; the prototype is only
// cloned and never walks one. Null when there is no prototype, so callers check.
icu::BreakIterator* thread_iterator(IteratorFactory factory) {
  thread_local std::unique_ptr<icu::BreakIterator> line, word;
  auto& slot = factory == &make_line_iterator ? line : word;
  if (!slot) {
    if (icu::BreakIterator* shared = prototype(factory)) slot.reset(shared->clone());
  }
  return slot.get();
}

// Every boundary of `iterator` over `text`, in order.
template <class Visit>
void for_each_boundary(icu::BreakIterator& iterator, std::string_view text, Visit&& visit) {
  UErrorCode status = U_ZERO_ERROR;
  UText* utext = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
  if (U_FAILURE(status)) return;
  iterator.setText(utext, status);
  if (U_SUCCESS(status)) {
    // `first()` gives 0, so `visit` sees offset 0 even for an empty text. `visit` must not start
    // another walk on the same iterator, which would move this loop's position.
    for (int32_t b = iterator.first(); b != icu::BreakIterator::DONE; b = iterator.next())
      visit(static_cast<std::size_t>(b));
  }
  // The iterator keeps a pointer to the text: detach it before closing.
  UErrorCode ignored = U_ZERO_ERROR;
  UText* empty = utext_openUTF8(nullptr, "", 0, &ignored);
  iterator.setText(empty, ignored);
  utext_close(utext);
  utext_close(empty);
}

struct Span {
  std::size_t begin;
  std::size_t end;
};

// The Chinese words of `text` that must stay whole.
std::vector<Span> protected_chinese_words(std::string_view text) {
  std::vector<Span> spans;
  icu::BreakIterator* words = thread_iterator(&make_chinese_word_iterator);
  if (!words) return spans;
  std::size_t previous = 0;
  for_each_boundary(*words, text, [&](std::size_t boundary) {
    if (boundary <= previous) return;
    std::size_t chars = 0;
    bool han = false, excluded = false;
    for (std::size_t pos = previous; pos < boundary;) {
      const UScriptCode script = unicode_script(next_code_point(text, pos));
      ++chars;
      han = han || is_han_or_bopomofo(script);
      excluded = excluded || is_kana(script) || script == USCRIPT_HANGUL;
    }
    // A single character has no inside to protect, and a word with kana or Hangul is left to the
    // line rules. Two Han characters of three bytes each, starting at offset 3, give the span 3 to
    // 9.
    if (chars > 1 && han && !excluded) spans.push_back({previous, boundary});
    previous = boundary;
  });
  return spans;
}

bool is_alphabetic(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC); }

}  // namespace

std::vector<BreakOpportunity> line_break_opportunities(const LineSegmenterConfig& config, std::string_view text) {
  std::vector<BreakOpportunity> opportunities;
  // Without an iterator the list stays empty here, and the two checks below fill in 0 and the end
  // of the text, which makes the whole text one segment.
  if (icu::BreakIterator* lines = thread_iterator(&make_line_iterator)) {
    for_each_boundary(*lines, text, [&](std::size_t offset) {
      // A boundary only says that a break is allowed; the character before it tells whether it is
      // forced. In "a\nb" the boundary at 2 follows LF and is mandatory.
      const bool mandatory = offset > 0 && is_mandatory_break_class(code_point_before(text, offset));
      opportunities.push_back({offset, mandatory});
    });
  }
  if (opportunities.empty()) opportunities.push_back({0, false});
  if (opportunities.back().offset != text.size())
    opportunities.push_back({text.size(), !text.empty() && is_mandatory_break_class(code_point_before(text, text.size()))});
  if (!config.keep_chinese_words || text.empty()) return opportunities;

  bool han = false;
  // A single kana character anywhere turns word protection off for the whole text; a text with no
  // Han or Bopomofo skips the dictionary walk.
  for (std::size_t pos = 0; pos < text.size();) {
    const UScriptCode script = unicode_script(next_code_point(text, pos));
    if (is_kana(script)) return opportunities;  // Japanese keeps the line breaks
    han = han || is_han_or_bopomofo(script);
  }
  if (!han) return opportunities;

  const std::vector<Span> spans = protected_chinese_words(text);
  // Offsets and spans both increase, so one cursor serves the whole pass. With a span of 3 to 9,
  // the break at 6 goes while those at 3 and 9 stay, as they lie on the word's edges.
  std::size_t span = 0;
  std::erase_if(opportunities, [&](const BreakOpportunity& o) {
    while (span < spans.size() && spans[span].end <= o.offset) ++span;
    return !o.mandatory && span < spans.size() && spans[span].begin < o.offset && o.offset < spans[span].end;
  });
  return opportunities;
}

std::size_t trim_trailing_line_breaks(std::string_view text, std::size_t start, std::size_t end) {
  // Removes one whole character per turn, so "ab\r\n" goes from 4 to 3 to 2, and the three bytes
  // of U+2028 go together.
  while (end > start && is_trimmed_line_break(code_point_before(text, end))) {
    std::size_t begin = end - 1;
    while (begin > start && (static_cast<unsigned char>(text[begin]) & 0xC0) == 0x80) --begin;
    end = begin;
  }
  return end;
}

std::vector<BreakSegment> line_segments(const LineSegmenterConfig& config, std::string_view text,
                                        std::span<const BreakOpportunity> opportunities) {
  std::vector<BreakSegment> segments;
  for (std::size_t i = 0; i + 1 < opportunities.size(); ++i) {
    const BreakOpportunity& a = opportunities[i];
    const BreakOpportunity& b = opportunities[i + 1];
    // `after` keeps the untrimmed offset, so the segments still tile the text: "ab\r\n" gives
    // start 0, end 2, after 4.
    BreakSegment segment{.start = a.offset, .end = b.offset, .after = b.offset, .mandatory = b.mandatory};
    if (segment.mandatory) segment.end = trim_trailing_line_breaks(text, segment.start, segment.after);
    for (const BreakSegment& fragment : hyphenate_segment(config, text, segment)) segments.push_back(fragment);
  }
  return segments;
}

std::vector<BreakSegment> hyphenate_segment(const LineSegmenterConfig& config, std::string_view text,
                                            const BreakSegment& segment) {
  std::vector<BreakSegment> alone{segment};
  if (!config.hyphenation_language || segment.mandatory || segment.start >= segment.end) return alone;

  // The word: from the first alphabetic character to the last one.
  std::size_t word_begin = std::string_view::npos, word_end = 0, chars = 0;
  bool all_alphabetic = true;
  std::size_t pending_non_alphabetic = 0;
  for (std::size_t pos = segment.start; pos < segment.end;) {
    const std::size_t at = pos;
    const bool alphabetic = is_alphabetic(next_code_point(text, pos));
    if (!alphabetic) {
      // Counts against the word only if another letter follows. "(hyphenation), " therefore still
      // qualifies, while the apostrophe in "don't" leaves the segment whole.
      if (word_begin != std::string_view::npos) ++pending_non_alphabetic;
      continue;
    }
    if (word_begin == std::string_view::npos) word_begin = at;
    if (pending_non_alphabetic) all_alphabetic = false;  // a non-letter inside the word
    chars += 1;
    word_end = pos;
  }
  if (word_begin == std::string_view::npos || !all_alphabetic || chars < config.min_hyphenation_chars) return alone;

  const std::vector<std::size_t> points =
      hyphenation_points(*config.hyphenation_language, text.substr(word_begin, word_end - word_begin));
  if (points.empty()) return alone;

  std::vector<BreakSegment> fragments;
  std::size_t start = segment.start;
  for (std::size_t point : points) {
    // Points are relative to the word, not the text: with the word at 11 and a point of 2 the cut
    // is at 13. The first fragment starts at the segment's start, so it keeps an opening bracket.
    const std::size_t cut = word_begin + point;
    fragments.push_back({.start = start, .end = cut, .after = cut, .mandatory = false, .hyphen = true});
    start = cut;
  }
  // The last fragment takes the rest of the segment, with any punctuation or space after the word,
  // and needs no hyphen.
  fragments.push_back({.start = start, .end = segment.end, .after = segment.after, .mandatory = false, .hyphen = false});
  return fragments;
}

}  // namespace velumi::renderer
