#pragma once
// The manga recogniser's tokenizer, from its model files.

#include <filesystem>
#include <optional>

#include "base/error/error.h"
#include "ml/common/tokenizer/hf_tokenizer.h"

namespace velumi::ml {

// With a "tokenizer.json" that exists, the tokenizer it describes (its
// read and parse errors returned; the other two files are not read).
// Otherwise a WordPiece model from "vocab.txt" (unknown token "[UNK]"), no
// decoder, plus one special token for each string value of the object in
// "special_tokens_map.json", in ascending byte order of the keys; members
// with other values, and a file holding no object, add none. That file
// fails with "failed to read {path}" or "failed to parse {path}".
Result<HfTokenizer> load_manga_ocr_tokenizer(const std::optional<std::filesystem::path>& tokenizer_file,
                                             const std::filesystem::path& vocab_file,
                                             const std::filesystem::path& special_tokens_file);

}  // namespace velumi::ml
