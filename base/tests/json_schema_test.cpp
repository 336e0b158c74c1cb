// The component-schema model: member terms, builder steps and their edge
// cases, the OpenAPI form, collectors and the by-name component table.
#include <gtest/gtest.h>

#include <string>

#include "base/json/schema.h"
#include "base/json/writer.h"

namespace {

// These three empty types serve only as template arguments. Their names and schemas come from the
// Described specialisations that follow, so adding a member here changes no output.
struct Leaf {};
struct Pair {};
struct Empty {};

}  // namespace

// The text given here is the component name: ref<Leaf>() writes it after "#/components/schemas/",
// and register_component<Leaf> returns it as the entry's name. Renaming it changes the expected
// texts of the last test.
VELUMI_DESCRIBED(Leaf, "Leaf");
VELUMI_DESCRIBED(Pair, "Pair");
VELUMI_DESCRIBED(Empty, "Empty");

namespace velumi::json {

// The enum never reaches an expected text: the components test puts a plain string schema under
// the same name before it writes the document.
Schema Described<Leaf>::schema() { return Schema::string_enum({"a", "b_c"}); }
// Nothing is added because Leaf refers to no other component, which is why registering Leaf alone
// yields exactly one entry.
void Described<Leaf>::schemas(ComponentList&) {}

// Two members of the same described type.
Schema Described<Pair>::schema() {
  // Both members are written as references, not as Leaf's own enum, so a document that holds Pair
  // also needs a Leaf entry. The collector below supplies it.
  return Schema::object().member("first", ref<Leaf>()).member("second", ref<Leaf>());
}
// Leaf is named once per member, repeats included. The list keeps both entries; they become one
// only when they enter a Components table, which is keyed by name.
void Described<Pair>::schemas(ComponentList& out) { collect<Leaf, Leaf>(out); }

// Despite the type's name the schema has one required member. It holds no reference, so its
// collector stays empty.
Schema Described<Empty>::schema() { return Schema::object().member("n", Schema::u32()); }
void Described<Empty>::schemas(ComponentList&) {}

namespace {

// Comparing written text rather than Schema values makes the order of keys part of each
// expectation.
std::string text(const Schema& s) { return to_text(s.to_json()); }

TEST(JsonSchema, MemberTerms) {
  struct Row {
    Schema schema;
    const char* text;
  };
  // Each row pairs a built schema with its exact compact text. In the map row the first argument,
  // the key schema, ends up under propertyNames and the second, the value schema, under
  // additionalProperties. Making a schema nullable twice adds "null" only once. A default on a
  // reference wraps the reference in a one-element oneOf, with the default beside it rather than
  // inside it.
  const Row rows[] = {
      {Schema::string(), R"({"type":"string"})"},
      {Schema::boolean(), R"({"type":"boolean"})"},
      {Schema::u32(), R"({"type":"integer","format":"int32","minimum":0})"},
      {Schema::u64(), R"({"type":"integer","format":"int64","minimum":0})"},
      {Schema::i32(), R"({"type":"integer","format":"int32"})"},
      {Schema::i64(), R"({"type":"integer","format":"int64"})"},
      {Schema::f32(), R"({"type":"number","format":"float"})"},
      {Schema::f64(), R"({"type":"number","format":"double"})"},
      {Schema::uuid(), R"({"type":"string","format":"uuid"})"},
      {Schema::date_time(), R"({"type":"string","format":"date-time"})"},
      {Schema::object(), R"({"type":"object"})"},
      {Schema::reference("PageId"), R"({"$ref":"#/components/schemas/PageId"})"},
      {Schema::array(Schema::string()), R"({"type":"array","items":{"type":"string"}})"},
      {Schema::array(Schema::reference("NodeId")),
       R"({"type":"array","items":{"$ref":"#/components/schemas/NodeId"}})"},
      {Schema::map(Schema::uuid(), Schema::reference("Page")),
       R"({"type":"object","additionalProperties":{"$ref":"#/components/schemas/Page"},)"
       R"("propertyNames":{"type":"string","format":"uuid"}})"},
      {Schema::string_enum({"idle", "missing_configuration"}),
       R"({"type":"string","enum":["idle","missing_configuration"]})"},
      // Nullable forms: type lists keep format and minimum; references
      // become a one-of with the null schema first.
      {Schema::nullable(Schema::string()), R"({"type":["string","null"]})"},
      {Schema::nullable(Schema::array(Schema::string())),
       R"({"type":["array","null"],"items":{"type":"string"}})"},
      {Schema::nullable(Schema::u32()), R"({"type":["integer","null"],"format":"int32","minimum":0})"},
      {Schema::nullable(Schema::nullable(Schema::boolean())), R"({"type":["boolean","null"]})"},
      {Schema::nullable(Schema::reference("LlmState").with_description("State.")),
       R"({"oneOf":[{"type":"null"},{"$ref":"#/components/schemas/LlmState","description":"State."}]})"},
      {Schema::with_default_ref(Schema::reference("Mode"), Value("fast")),
       R"({"oneOf":[{"$ref":"#/components/schemas/Mode"}],"default":"fast"})"},
      {Schema::all_of({Schema::reference("Job"), Schema::object().member("event", Schema::string_enum({"job"}))}),
       R"({"allOf":[{"$ref":"#/components/schemas/Job"},{"type":"object","properties":{"event":)"
       R"({"type":"string","enum":["job"]}},"required":["event"]}]})"},
      {Schema::f32().with_default(Value(0.5)).with_description("line 1\nline 2"),
       R"({"type":"number","format":"float","description":"line 1\nline 2","default":0.5})"},
  };
  // EXPECT_EQ carries on after a mismatch, so one run reports every row that differs.
  for (const Row& r : rows) EXPECT_EQ(text(r.schema), r.text);
}

TEST(JsonSchema, PropertiesByNameRequiredInOrderOfAdding) {
  // Two orders are at work. Properties come out sorted by name, while required keeps the order of
  // the calls: zeta, Alpha, beta. The name added with optional() appears among the properties but
  // not in required; its being nullable is a separate matter that shows only in its type list.
  Schema s = Schema::object()
                 .member("zeta", Schema::string())
                 .member("Alpha", Schema::u64())
                 .optional("alpha", Schema::nullable(Schema::string()))
                 .member("beta", Schema::boolean());
  // Byte order: upper case before lower case.
  EXPECT_EQ(text(s),
            R"({"type":"object","properties":{"Alpha":{"type":"integer","format":"int64","minimum":0},)"
            R"("alpha":{"type":["string","null"]},"beta":{"type":"boolean"},"zeta":{"type":"string"}},)"
            R"("required":["zeta","Alpha","beta"]})");
}

TEST(JsonSchema, RepeatedNamesAndClearingSteps) {
  // Properties are keyed by name but required is a plain list, so two member() calls for x leave
  // one property, the u32, and two entries in required.
  Schema s = Schema::object().member("x", Schema::string()).member("x", Schema::u32());
  // The later property replaces the earlier; the name stays twice in required.
  EXPECT_EQ(text(s),
            R"({"type":"object","properties":{"x":{"type":"integer","format":"int32","minimum":0}},)"
            R"("required":["x","x"]})");

  // Schema::map already set A as the value schema; the later additional_properties call replaces
  // it with B instead of adding a second one.
  Schema m = Schema::map(Schema::string(), Schema::reference("A"))
                 .additional_properties(Schema::reference("B"))
                 .enum_values({"one", "two"});
  EXPECT_EQ(m.additional_properties_schema()->ref_name(), "B");
  // Passing nullopt or an empty list removes the key altogether. No "enum":[] or null stays
  // behind, so the text shrinks to the bare object type.
  m.property_names(std::nullopt).additional_properties(std::nullopt).enum_values({});
  EXPECT_EQ(text(m), R"({"type":"object"})");
}

TEST(JsonSchema, ValuesCompareAndCopyDeeply) {
  Schema a = Schema::map(Schema::string(), Schema::array(Schema::reference("X")));
  // The value schema sits two levels down, inside an array inside the map, so a copy that shared
  // its inner nodes with the source could pass the first comparison.
  Schema b = a;
  EXPECT_EQ(a, b);
  // Only b is changed. Afterwards the two must differ, and a must still lead to X through
  // additionalProperties and items.
  b.additional_properties(Schema::array(Schema::reference("Y")));
  EXPECT_NE(a, b);
  EXPECT_EQ(a.additional_properties_schema()->items()->ref_name(), "X");
}

// The union forms: externally tagged (one required property named after the
// variant) and internally tagged (the tag member after the variant's own).
TEST(JsonSchema, UnionVariants) {
  // The variant name becomes the single required property, and the payload is placed under it as
  // it is, whether a reference or an inline object.
  const Schema external = Schema::one_of({
      external_variant("Move", Schema::reference("MoveOp")),
      external_variant("Rename", Schema::object().member("name", Schema::string())),
  });
  EXPECT_EQ(text(external),
            R"({"oneOf":[{"type":"object","properties":{"Move":{"$ref":"#/components/schemas/MoveOp"}},)"
            R"("required":["Move"]},{"type":"object","properties":{"Rename":{"type":"object","properties":)"
            R"({"name":{"type":"string"}},"required":["name"]}},"required":["Rename"]}]})");
  // These are the three internally tagged shapes. A variant without data is an object holding only
  // the tag. One with its own members gets the tag added to that object: required reads reason,
  // event, although the sorted properties put event first. A referenced payload cannot take an
  // extra property in place, so allOf joins the reference with a small object that carries the
  // tag.
  const Schema internal = Schema::one_of({
      tagged_variant("event", "idle"),
      tagged_variant("event", "failed", Schema::object().member("reason", Schema::string())),
      tagged_wrapper_variant("event", "job", Schema::reference("Job")),
  });
  EXPECT_EQ(text(internal),
            R"({"oneOf":[{"type":"object","properties":{"event":{"type":"string","enum":["idle"]}},)"
            R"("required":["event"]},{"type":"object","properties":{"event":{"type":"string","enum":["failed"]},)"
            R"("reason":{"type":"string"}},"required":["reason","event"]},{"allOf":[{"$ref":)"
            R"("#/components/schemas/Job"},{"type":"object","properties":{"event":{"type":"string","enum":)"
            R"(["job"]}},"required":["event"]}]}]})");
}

TEST(JsonSchemaComponents, CollectorsAndRegistration) {
  ComponentList leaf_only;
  register_component<Leaf>(leaf_only);
  ASSERT_EQ(leaf_only.size(), 1u);  // no references: only its own entry
  EXPECT_EQ(leaf_only[0].name, "Leaf");

  ComponentList list;
  // The type's own entry comes first, followed by whatever its collector adds, here two Leaf
  // entries.
  register_component<Pair>(list);
  // The size is asserted, not merely expected, because the lines below index the list.
  ASSERT_EQ(list.size(), 3u);  // Pair, then Leaf once per member
  EXPECT_EQ(list[0].name, "Pair");
  EXPECT_EQ(list[1].name, "Leaf");
  EXPECT_EQ(list[2].name, "Leaf");

  Components doc;
  // The list is moved from and not read again. Its three entries give two components, since both
  // Leaf entries share one name.
  doc.put_all(std::move(list));
  EXPECT_EQ(doc.size(), 2u);
  // Storing under an existing name replaces the schema, so the table still has two components and
  // Leaf is now a plain string.
  doc.put(Component{"Leaf", Schema::string()});  // a later entry wins
  EXPECT_EQ(*doc.find("Leaf"), Schema::string());
  // Empty is merged last yet is written first, because the table is written by name and not in the
  // order of insertion: Empty, Leaf, Pair.
  Components more = components_of<Empty>();
  doc.merge(more);
  EXPECT_EQ(to_text(doc.to_json()),
            R"({"Empty":{"type":"object","properties":{"n":{"type":"integer","format":"int32","minimum":0}},)"
            R"("required":["n"]},"Leaf":{"type":"string"},"Pair":{"type":"object","properties":{"first":)"
            R"({"$ref":"#/components/schemas/Leaf"},"second":{"$ref":"#/components/schemas/Leaf"}},)"
            R"("required":["first","second"]}})");
}

}  // namespace
}  // namespace velumi::json
