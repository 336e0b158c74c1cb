#include "base/json/streamed_text.h"

#include "base/json/plain_bytes.h"

namespace velumi::json {
namespace {

constexpr std::size_t kLongString = std::size_t{1} << 20;
constexpr std::size_t kLongStringRoom = std::size_t{16} << 20;

}  // namespace

void StreamedText::append(std::string_view piece) {
  std::size_t at = 0;
  while (at < piece.size()) {
    switch (where_) {
      case Where::outside: {
        const std::size_t quote = piece.find('"', at);
        if (quote == std::string_view::npos) {
          text_.append(piece.substr(at));
          return;
        }
        text_.append(piece.substr(at, quote - at));
        at = quote + 1;
        where_ = Where::plain_string;
        break;
      }
      case Where::plain_string: {
        const std::size_t stop = at + string_stop(piece.substr(at));
        plain_.append(piece.substr(at, stop - at));
        if (stop == piece.size()) return;
        at = stop + 1;
        if (piece[stop] == '"') {
          end_plain_string();
          where_ = Where::outside;
        } else {
          // An escape or a control character: the string stays in the text
          // for the parser to read (or refuse).
          keep_open_string();
          text_.push_back(piece[stop]);
          where_ = piece[stop] == '\\' ? Where::after_backslash : Where::other_string;
        }
        break;
      }
      case Where::other_string: {
        const std::size_t stop = piece.find_first_of("\"\\", at);
        if (stop == std::string_view::npos) {
          text_.append(piece.substr(at));
          return;
        }
        text_.append(piece.substr(at, stop + 1 - at));
        at = stop + 1;
        where_ = piece[stop] == '"' ? Where::outside : Where::after_backslash;
        break;
      }
      case Where::after_backslash:
        text_.push_back(piece[at++]);
        where_ = Where::other_string;
        break;
    }
  }
}

bool StreamedText::append_if_plain(std::string_view piece) {
  if (where_ != Where::plain_string) return false;
  // Copied first and looked at where it landed, still in the cache: the
  // bytes are read from memory once.
  const std::size_t before = plain_.size();
  // A string past a megabyte is most likely an image of several: room for
  // 16 MiB at once spares the copies of doubling up to there.
  if (before < kLongString && before + piece.size() >= kLongString) plain_.reserve(kLongStringRoom);
  plain_.append(piece);
  if (plain_prefix_length(std::string_view(plain_).substr(before)) == piece.size()) return true;
  plain_.resize(before);
  return false;
}

void StreamedText::end_plain_string() {
  if (plain_.size() >= aside_bytes_) {
    aside_.push_back(AsideString{text_.size(), std::move(plain_)});
    text_.append("\"\"");
    plain_ = std::string();
    return;
  }
  text_.push_back('"');
  text_.append(plain_);
  text_.push_back('"');
  plain_.clear();
}

void StreamedText::keep_open_string() {
  text_.push_back('"');
  text_.append(plain_);
  plain_.clear();
  if (plain_.capacity() > aside_bytes_) plain_ = std::string();
}

std::string StreamedText::text() const {
  std::string out;
  std::size_t at = 0;
  for (const AsideString& aside : aside_) {
    out.append(text_, at, aside.offset - at);
    out.push_back('"');
    out.append(aside.text);
    out.push_back('"');
    at = aside.offset + 2;
  }
  out.append(text_, at);
  if (where_ == Where::plain_string) {
    out.push_back('"');
    out.append(plain_);
  }
  return out;
}

std::expected<Value, Error> StreamedText::take_value() {
  if (where_ == Where::plain_string) keep_open_string();  // unterminated: the parser says so
  auto value = parse(text_, aside_);
  clear();
  return value;
}

void StreamedText::clear() {
  text_.clear();
  if (text_.capacity() > aside_bytes_) text_ = std::string();
  aside_.clear();
  plain_ = std::string();
  where_ = Where::outside;
}

}  // namespace velumi::json
