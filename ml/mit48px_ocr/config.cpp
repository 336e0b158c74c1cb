/*
 * Describes the three files of the recogniser and turns its JSON settings into a Mit48pxConfig.
 * The loader hands the file to the generic JSON reader, which calls the Reader specialisation for
 * the record. Values are parsed but not checked for range here; the recogniser's own loading code
 * rejects a zero max_width.
 */
#include "ml/mit48px_ocr/config.h"

#include "ml/common/config/json_config.h"

namespace velumi::ml {
namespace mit48px_ocr {
namespace {

// Static storage keeps the span returned by model_packages valid after the call.
constexpr HfModelPackage kPackages[] = {
    {.id = "model:mit48px-ocr:config", .order = 210, .repository = kRepository, .file_name = kConfigFile},
    {.id = "model:mit48px-ocr:dictionary", .order = 211, .repository = kRepository, .file_name = kDictionaryFile},
    {.id = "model:mit48px-ocr:weights", .order = 212, .repository = kRepository, .file_name = kWeightsFile},
};
VELUMI_REGISTER_MODEL_PACKAGES(kPackages);

}  // namespace

std::span<const HfModelPackage> model_packages() { return kPackages; }

}  // namespace mit48px_ocr

Result<Mit48pxConfig> load_mit48px_config(const std::filesystem::path& path) {
  return load_json_config<Mit48pxConfig>(path);
}

}  // namespace velumi::ml

using velumi::ml::Mit48pxConfig;

Mit48pxConfig velumi::json::Reader<Mit48pxConfig>::read(Source& src) {
  using P = Presence;
  // The position in this table is the number the switch receives: "beam_size_default" is entry 6
  // and is handled by case 6. Inserting or moving an entry means renumbering the cases.
  static constexpr MemberSpec members[] = {
      {"text_height", P::required},       {"max_width", P::required},
      {"embd_dim", P::required},          {"num_heads", P::required},
      {"encoder_layers", P::required},    {"decoder_layers", P::required},
      {"beam_size_default", P::required}, {"max_seq_length_default", P::required},
      {"pad_token_id", P::required},      {"bos_token_id", P::required},
      {"eos_token_id", P::required},      {"space_token", P::required},
      {"dictionary_file", P::required}};
  Mit48pxConfig out;
  // The callback reads from the same source as the record reader, so each case must consume
  // exactly one value.
  read_record(src, {"Mit48pxConfig", members}, [&](std::size_t m) {
    switch (m) {
      case 0: out.text_height = read_u32(src); break;
      case 1: out.max_width = read_u32(src); break;
      case 2: out.embd_dim = read_usize(src); break;
      case 3: out.num_heads = read_usize(src); break;
      case 4: out.encoder_layers = read_usize(src); break;
      case 5: out.decoder_layers = read_usize(src); break;
      case 6: out.beam_size_default = read_usize(src); break;
      case 7: out.max_seq_length_default = read_usize(src); break;
      case 8: out.pad_token_id = read_u32(src); break;
      case 9: out.bos_token_id = read_u32(src); break;
      case 10: out.eos_token_id = read_u32(src); break;
      case 11: out.space_token = read_string(src); break;
      case 12: out.dictionary_file = read_string(src); break;
    }
  });
  return out;
}
