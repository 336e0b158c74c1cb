// Enumerations, identifiers and date-times read from JSON through both
// sources.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>

#include "base/json/read.h"
#include "base/json/value.h"
#include "core/protocol/enum_readers.h"
#include "core/protocol/identifier_readers.h"

namespace velumi::core::protocol {
namespace {


// "(read)" or the failure text, for the body and the value source.
std::pair<std::string, std::string> failures(std::string_view text, const std::function<void(json::Source&)>& read) {
  // The result holds the failure, and an empty result means that the read succeeded.
  auto body = json::read_body_with(text, [&](json::Source& s) { read(s); });
  // Remains in place when the text is not valid JSON at all, so that case cannot pass for a
  // successful read.
  std::string value_text = "(unparsed)";
  if (auto v = json::parse(text)) {
    auto value = json::read_value_with(*v, [&](json::Source& s) { read(s); });
    value_text = value ? value->message : "(read)";
  }
  // Only the body side is prefixed with the class of its failure; the value side is reported by
  // message alone.
  return {body ? (body->is_syntax() ? "syntax " : "data ") + body->message : "(read)", value_text};
}

TEST(ProtocolEnums, FormsAndRefusals) {
  // The readers' results are dropped here, as the table only checks acceptance and messages. The
  // enumerators are compared after the loop.
  auto mask_role = [](json::Source& s) { read_mask_role(s); };
  auto direction = [](json::Source& s) { read_text_direction(s); };
  // `body` includes the "syntax " or "data " prefix, while `value` is the bare message.
  struct Row {
    const char* text;
    std::function<void(json::Source&)> read;
    const char* body;
    const char* value;
  };
  // The value-side message for the `Brushinpaint` row, which shows that names are matched with
  // their exact case.
  const char* unknown_rtl = "unknown variant `Brushinpaint`, expected one of `brushInpaint`, `segment`, `bubble`";
  // A name may stand alone as a string or be the single key of an object holding null, and escapes
  // are decoded before matching. The body source reads forward, so a second key or a wrong opening
  // character is a syntax failure. The value source already has the whole value and can name its
  // type or complain about the number of keys.
  const Row rows[] = {
      {R"("bubble")", mask_role, "(read)", "(read)"},
      {R"({"segment":null})", mask_role, "(read)", "(read)"},
      {R"("\u0062ubble")", mask_role, "(read)", "(read)"},
      {R"("Brushinpaint")", mask_role, "data unknown variant `Brushinpaint`, expected one of `brushInpaint`, `segment`, `bubble`", unknown_rtl},
      {R"("vertical ")", direction, "data unknown variant `vertical `, expected `horizontal` or `vertical`",
       "unknown variant `vertical `, expected `horizontal` or `vertical`"},
      {R"({"vertical":1})", direction, "data invalid type: integer `1`, expected unit", "invalid type: integer `1`, expected unit"},
      {R"({"vertical":null,"horizontal":null})", direction, "syntax expected value",
       "invalid value: map, expected map with a single key"},
      {R"({})", direction, "syntax expected value", "invalid value: map, expected map with a single key"},
      {R"(0)", direction, "syntax expected value", "invalid type: integer `0`, expected string or map"},
      {R"(null)", direction, "syntax expected value", "invalid type: null, expected string or map"},
      {R"(["vertical"])", direction, "syntax expected value", "invalid type: sequence, expected string or map"},
  };
  for (const auto& r : rows) {
    auto [body, value] = failures(r.text, r.read);
    EXPECT_EQ(body, r.body) << r.text;
    EXPECT_EQ(value, r.value) << r.text;
  }
  // values are the positions in declaration order
  EXPECT_EQ(json::read_body_with(R"("rendered")", [](json::Source& s) { EXPECT_EQ(read_image_role(s), ImageRole::rendered); }),
            std::nullopt);
  // The inner check runs only if the reader returns, so the outer comparison is needed to catch a
  // read that fails before reaching it.
  EXPECT_EQ(json::read_body_with(R"("right")", [](json::Source& s) { EXPECT_EQ(read_text_align(s), TextAlign::right); }),
            std::nullopt);
}

TEST(ProtocolIdentifiers, UuidForms) {
  // The bytes follow the order of the text: the group 67e55044 is 0x67, 0xe5, 0x50, 0x44.
  const Uuid expected(Uuid::Bytes{0x67, 0xe5, 0x50, 0x44, 0x10, 0xb1, 0x42, 0x6f, 0x92, 0x47, 0xbb, 0x68, 0x0e, 0x5f, 0xe0, 0xc8});
  // Plain, hyphenated, upper-case, braced and URN spellings must all give the same identifier.
  const char* accepted[] = {
      R"("67e5504410b1426f9247bb680e5fe0c8")",         R"("67e55044-10b1-426f-9247-bb680e5fe0c8")",
      R"("67E55044-10B1-426F-9247-BB680E5FE0C8")",     R"("{67e55044-10b1-426f-9247-bb680e5fe0c8}")",
      R"("urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8")",
  };
  for (const char* text : accepted) {
    // Declared inside the loop so that a result from an earlier spelling cannot satisfy the
    // comparison.
    Uuid got;
    auto e = json::read_body_with(text, [&](json::Source& s) { got = read_uuid(s); });
    EXPECT_FALSE(e.has_value()) << text << ": " << e->to_string();
    EXPECT_EQ(got, expected) << text;
  }
  // In turn: a prefix in upper case, one digit too many at the end, and a first hyphen that comes
  // one digit early.
  const char* refused[] = {
      R"("URN:UUID:67e55044-10b1-426f-9247-bb680e5fe0c8")", R"("67e55044-10b1-426f-9247-bb680e5fe0c8a")",
      R"("67e5504-410b1-426f-9247-bb680e5fe0c8")",
  };
  for (const char* text : refused) {
    auto e = json::read_body_with(text, [](json::Source& s) { read_uuid(s); });
    // Fatal, because the checks below dereference the failure.
    ASSERT_TRUE(e.has_value()) << text;
    // The JSON itself is well formed, so the fault counts as one of data.
    EXPECT_FALSE(e->is_syntax());
    EXPECT_TRUE(e->message.starts_with("UUID parsing failed: ")) << e->message;
  }
  // The array spells the bytes of the identifier above (103 is 0x67, 229 is 0xe5), yet only a
  // string is accepted. Just the ending is compared, since the start names the type that was
  // found.
  for (const char* text : {"5", "[103,229,80,68,16,177,66,111,146,71,187,104,14,95,224,200]"}) {
    auto [body, value] = failures(text, [](json::Source& s) { read_uuid(s); });
    EXPECT_TRUE(body.ends_with("expected a formatted UUID string")) << body;
    EXPECT_TRUE(value.ends_with("expected a formatted UUID string")) << value;
  }
}

TEST(ProtocolIdentifiers, DateTimes) {
  DateTime got;
  // A space may replace the `T`, and the offset is applied: 21:00 at +09:00 is 12:00 in UTC.
  auto e = json::read_body_with(R"("2024-05-01 21:00:00+09:00")", [&](json::Source& s) { got = read_date_time(s); });
  ASSERT_FALSE(e.has_value()) << e->to_string();
  EXPECT_EQ(got.to_rfc3339(), "2024-05-01T12:00:00Z");
  auto [body, value] = failures("12", [](json::Source& s) { read_date_time(s); });
  EXPECT_EQ(value, "invalid type: integer `12`, expected an RFC 3339 formatted date and time string");
  // A date alone is not enough: the text ends where the time should begin.
  auto bad = json::read_body_with(R"("2024-05-01")", [](json::Source& s) { read_date_time(s); });
  ASSERT_TRUE(bad.has_value());
  EXPECT_EQ(bad->message, "premature end of input");
}

}  // namespace
}  // namespace velumi::core::protocol
