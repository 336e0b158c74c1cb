/*
 * Reads the configuration patch from a JSON source, with one Reader per record. Each read() gives
 * read_record a table of member names and a callback that receives the index of the member it has
 * to read, so the table and the switch cases or field pointers must keep the same order. The
 * ConfigPatch reader runs the four others on the same Source for its nested values, and each
 * callback takes exactly one value from it.
 */
#include "rpc/wire/config_patch_reader.h"

#include "rpc/wire/identifier_text.h"

namespace velumi::json {

using namespace velumi::app::config;

namespace {

}  // namespace

DataConfigPatch Reader<DataConfigPatch>::read(Source& src) {
  static constexpr MemberSpec members[] = {{"path", Presence::optional}};
  DataConfigPatch out;
  read_record(src, {"DataConfigPatch", members}, [&](std::size_t) { out.path = read_optional_string(src); });
  return out;
}

HttpConfigPatch Reader<HttpConfigPatch>::read(Source& src) {
  // The position in this table is the `m` of the switch: "maxRetries" is entry 2, so it reaches
  // case 2, which reads 32 bits where the two timeouts read 64.
  static constexpr MemberSpec members[] = {
      {"connectTimeout", Presence::optional}, {"readTimeout", Presence::optional}, {"maxRetries", Presence::optional}};
  HttpConfigPatch out;
  read_record(src, {"HttpConfigPatch", members}, [&](std::size_t m) {
    switch (m) {
      case 0: out.connect_timeout = read_optional(src, [&] { return read_u64(src); }); break;
      case 1: out.read_timeout = read_optional(src, [&] { return read_u64(src); }); break;
      case 2: out.max_retries = read_optional(src, [&] { return read_u32(src); }); break;
    }
  });
  return out;
}

PipelineConfigPatch Reader<PipelineConfigPatch>::read(Source& src) {
  static constexpr MemberSpec members[] = {
      {"detector", Presence::optional},   {"fontDetector", Presence::optional}, {"segmenter", Presence::optional},
      {"bubbleSegmenter", Presence::optional}, {"ocr", Presence::optional},    {"translator", Presence::optional},
      {"inpainter", Presence::optional},  {"renderer", Presence::optional}};
  PipelineConfigPatch out;
  // These pointers follow the order of `members`, which lets one callback serve all eight names:
  // "ocr" is entry 4 and is stored through fields[4] in out.ocr. A name inserted in one list but
  // not at the same place in the other would send values to the wrong fields.
  std::optional<std::string>* fields[] = {&out.detector,   &out.font_detector, &out.segmenter, &out.bubble_segmenter,
                                          &out.ocr,        &out.translator,    &out.inpainter, &out.renderer};
  read_record(src, {"PipelineConfigPatch", members}, [&](std::size_t m) { *fields[m] = read_optional_string(src); });
  return out;
}

ProviderPatch Reader<ProviderPatch>::read(Source& src) {
  static constexpr MemberSpec members[] = {
      {"id", Presence::required}, {"baseUrl", Presence::optional}, {"apiKey", Presence::optional}};
  ProviderPatch out;
  read_record(src, {"ProviderPatch", members}, [&](std::size_t m) {
    switch (m) {
      case 0: out.id = rpc::wire::read_identifier(src); break;
      case 1: out.base_url = read_optional_string(src); break;
      case 2:
        // The key goes straight into its wiping holder; "[REDACTED]" and ""
        // are passed on as the texts they are.
        if (src.peek() == Source::Kind::null) {
          // The null still has to be taken from the source, as peek leaves it there. The key then
          // ends up without a value, just as if the member were missing.
          src.read_null();
          out.api_key.reset();
        } else {
          if (src.peek() != Source::Kind::string) fail_type(src, "a string");
          out.api_key.emplace(src.read_string());
        }
        break;
    }
  });
  return out;
}

ConfigPatch Reader<ConfigPatch>::read(Source& src) {
  static constexpr MemberSpec members[] = {{"data", Presence::optional_defaulted},
                                           {"http", Presence::optional_defaulted},
                                           {"pipeline", Presence::optional_defaulted},
                                           {"providers", Presence::optional_defaulted}};
  ConfigPatch out;
  read_record(src, {"ConfigPatch", members}, [&](std::size_t m) {
    switch (m) {
      case 0: out.data = read_optional(src, [&] { return Reader<DataConfigPatch>::read(src); }); break;
      case 1: out.http = read_optional(src, [&] { return Reader<HttpConfigPatch>::read(src); }); break;
      case 2: out.pipeline = read_optional(src, [&] { return Reader<PipelineConfigPatch>::read(src); }); break;
      case 3:
        // Null gives no list at all, while [] gives a list that is present but empty. They differ
        // in effect, because a list that is present replaces the whole old one.
        out.providers = read_optional(src, [&] {
          std::vector<ProviderPatch> list;
          read_list(src, [&](std::size_t) { list.push_back(Reader<ProviderPatch>::read(src)); });
          return list;
        });
        break;
    }
  });
  return out;
}

}  // namespace velumi::json
