/*
 * Builds the tokenizer from the complete tokenizer file if that exists, else from a WordPiece
 * vocabulary and a map of special tokens. A tokenizer file that exists but fails to read or parse
 * is an error; the vocabulary is not tried then.
 */
#include "ml/manga_ocr/load_tokenizer.h"

#include <algorithm>
#include <string>
#include <system_error>
#include <vector>

#include "base/json/value.h"
#include "ml/common/config/json_config.h"

namespace velumi::ml {

Result<HfTokenizer> load_manga_ocr_tokenizer(const std::optional<std::filesystem::path>& tokenizer_file,
                                             const std::filesystem::path& vocab_file,
                                             const std::filesystem::path& special_tokens_file) {
  // A tokenizer file whose metadata cannot be read counts as absent.
  std::error_code unreachable;
  if (tokenizer_file && std::filesystem::exists(*tokenizer_file, unreachable)) {
    const std::string text = VELUMI_TRY_VALUE(read_config_text(*tokenizer_file));
    return HfTokenizer::from_json(text);
  }

  HfTokenizer tokenizer = VELUMI_TRY_VALUE(HfTokenizer::from_wordpiece_vocab(vocab_file, "[UNK]"));
  const std::string text = VELUMI_TRY_VALUE(read_config_text(special_tokens_file));
  auto map = json::parse(text);
  if (!map)
    return fail(json_config_error(map.error()).context(fmt::format("failed to parse {}", special_tokens_file.string())));
  // Valid JSON of another kind, such as an array, adds no special tokens and is no error.
  if (!map->is_object()) return tokenizer;

  std::vector<const json::Member*> members;
  for (const json::Member& member : map->as_object()) members.push_back(&member);
  // Sorting by member name makes the order of adding independent of the order in the file:
  // "cls_token" comes before "sep_token". Members whose value is not a string are then skipped.
  std::ranges::sort(members, {}, &json::Member::name);
  std::vector<std::string> tokens;
  for (const json::Member* member : members)
    if (member->value.is_string()) tokens.push_back(member->value.as_string());
  VELUMI_TRY(tokenizer.add_special_tokens(tokens));
  return tokenizer;
}

}  // namespace velumi::ml
