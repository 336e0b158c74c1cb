#pragma once
// OpenAPI 3.1 component schemas: a small value model of the descriptions the
// API's records, enumerations and unions give of themselves, the builder
// steps they are written in, and the component lists their collectors fill.
//
// A `Schema` is one of five kinds: an object schema (which also describes
// primitives: `{"type":"string"}` is an object schema of type string), an
// array schema, a one-of, an all-of, or a reference to a component
// ("#/components/schemas/<name>"). `type` may be a list, `null` being a type
// of its own. Properties are kept by name in byte order, a later property of
// the same name replacing the earlier one; `required` keeps the order names
// were added, duplicates included.
//
//   json::Schema s = json::Schema::object()
//       .member("modelId", json::Schema::string())               // required
//       .member("size", json::Schema::u64())                     // required
//       .optional("error", json::Schema::nullable(json::Schema::string()))
//       .optional("state", json::Schema::nullable(json::ref<LlmState>()))
//       .with_description("A model as the catalogue lists it.");
//
// A described type specialises `json::Described<T>` (at namespace `velumi` or
// global scope; `VELUMI_DESCRIBED` declares it):
//
//   template <> struct velumi::json::Described<LlmState> {
//     static constexpr std::string_view name = "LlmState";
//     static Schema schema();                   // built afresh on every call
//     static void schemas(ComponentList& out);  // its collector
//   };
//
// and its collector is usually one line: `json::collect<A, B>(out)` appends
// the entries of the referenced components A and B (one per member, in member
// order) and then runs their collectors. Whoever registers a type calls
// `json::register_component<T>(list)`: the type's own entry, then its
// collector. `Components` then keeps one schema per name, the later entry
// winning.

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json/value.h"

namespace velumi::json {

enum class SchemaType : std::uint8_t { object, string, integer, number, boolean, array, null };
enum class SchemaFormat : std::uint8_t { int32, int64, float32, float64, uuid, date_time };

// "object", "string", ... and "int32", "int64", "float", "double", "uuid",
// "date-time".
std::string_view schema_type_name(SchemaType t);
std::string_view schema_format_name(SchemaFormat f);

// The prefix of every component reference.
inline constexpr std::string_view kComponentRefPrefix = "#/components/schemas/";

class Schema {
 public:
  enum class Kind : std::uint8_t { object, array, one_of, all_of, reference };

  struct Property;

  Schema();  // an object schema of type object with nothing else set
  Schema(const Schema&);
  Schema(Schema&&) noexcept;
  Schema& operator=(const Schema&);
  Schema& operator=(Schema&&) noexcept;
  ~Schema();

  // ---- The generator's plain constructions.
  static Schema object();                 // type object
  static Schema array(Schema items);      // type array, with items
  static Schema one_of(std::vector<Schema> items = {});
  static Schema all_of(std::vector<Schema> items = {});
  static Schema reference(std::string_view component_name);

  // ---- Member-schema terms.
  static Schema string();
  static Schema boolean();
  static Schema u32();      // integer, int32, minimum 0
  static Schema u64();      // integer, int64, minimum 0
  static Schema i32();      // integer, int32
  static Schema i64();      // integer, int64
  static Schema f32();      // number, float
  static Schema f64();      // number, double
  static Schema uuid();     // string, uuid
  static Schema date_time();  // string, date-time (RFC 3339)
  // integer with minimum 0 and no format: an unsigned value of the machine's
  // word size (an index or a count).
  static Schema unsigned_integer();
  static Schema null();     // an object schema whose type is the single type null
  static Schema string_enum(std::vector<std::string> values);
  static Schema string_enum(std::initializer_list<std::string_view> values);
  // An object with `propertyNames` keys and `additionalProperties` values.
  static Schema map(Schema keys, Schema values);
  // For an object or array schema: its type list gains `null` (format and
  // minimum kept; an already nullable type is left as it is). For a
  // reference: a one-of of the null object schema and the reference, in that
  // order. A one-of or all-of gets the null schema as a new first item.
  static Schema nullable(Schema x);
  // A reference member that carries a default: a one-of with the reference
  // as its only item and the default beside it.
  static Schema with_default_ref(Schema reference, Value default_value);

  // ---- Plain setters (each returns the schema for chaining).
  Schema& with_type(SchemaType t) &;
  Schema&& with_type(SchemaType t) &&;
  Schema& with_types(std::vector<SchemaType> types) &;
  Schema&& with_types(std::vector<SchemaType> types) &&;
  Schema& with_format(SchemaFormat f) &;
  Schema&& with_format(SchemaFormat f) &&;
  Schema& with_minimum(double m) &;
  Schema&& with_minimum(double m) &&;
  // On a reference, the reference's own description.
  Schema& with_description(std::string text) &;
  Schema&& with_description(std::string text) &&;
  Schema& with_default(Value v) &;
  Schema&& with_default(Value v) &&;
  // Appends an item to a one-of or all-of.
  Schema& add_item(Schema item) &;
  Schema&& add_item(Schema item) &&;
  // Sets an array schema's items.
  Schema& with_items(Schema items) &;
  Schema&& with_items(Schema items) &&;

  // ---- Builder steps of object schemas.
  // Adds a property (any kind of schema); a name already present is replaced.
  Schema& property(std::string name, Schema s) &;
  Schema&& property(std::string name, Schema s) &&;
  // Appends a name to `required` (a name added twice stays twice).
  Schema& required(std::string name) &;
  Schema&& required(std::string name) &&;
  // property + required: a required member.
  Schema& member(std::string name, Schema s) &;
  Schema&& member(std::string name, Schema s) &&;
  // property only: an optional member, or one that takes a default.
  Schema& optional(std::string name, Schema s) &;
  Schema&& optional(std::string name, Schema s) &&;
  // Sets `enum`; an empty list clears it.
  Schema& enum_values(std::vector<std::string> values) &;
  Schema&& enum_values(std::vector<std::string> values) &&;
  // Sets or clears (nullopt) a map's key and value schemas.
  Schema& property_names(std::optional<Schema> keys) &;
  Schema&& property_names(std::optional<Schema> keys) &&;
  Schema& additional_properties(std::optional<Schema> values) &;
  Schema&& additional_properties(std::optional<Schema> values) &&;

  // ---- Reading.
  Kind kind() const { return kind_; }
  const std::vector<SchemaType>& types() const { return types_; }
  const std::optional<SchemaFormat>& format() const { return format_; }
  const std::optional<double>& minimum() const { return minimum_; }
  const std::optional<std::string>& description() const { return description_; }
  const std::optional<Value>& default_value() const { return default_; }
  const std::vector<std::string>& enum_list() const { return enum_; }
  const std::vector<std::string>& required_list() const { return required_; }
  // In byte order of their names.
  const std::vector<Property>& properties() const { return properties_; }
  // The property of that name, or null.
  const Schema* find_property(std::string_view name) const;
  // One-of / all-of items.
  const std::vector<Schema>& items_list() const { return items_; }
  // An array's items; a map's key and value schemas (null when unset).
  const Schema* items() const { return array_items_.get(); }
  const Schema* property_names_schema() const { return property_names_.get(); }
  const Schema* additional_properties_schema() const { return additional_.get(); }
  // A reference's component name ("LlmState").
  const std::string& ref_name() const { return ref_; }

  // The OpenAPI form: `{"$ref":"#/components/schemas/N"}`, `{"oneOf":[...]}`,
  // `{"type":...,"properties":{...},...}`.
  Value to_json() const;

  bool operator==(const Schema& other) const;

 private:
  Kind kind_ = Kind::object;
  std::vector<SchemaType> types_{SchemaType::object};
  std::optional<SchemaFormat> format_;
  std::optional<double> minimum_;
  std::optional<std::string> description_;
  std::optional<Value> default_;
  std::vector<std::string> enum_;
  std::vector<std::string> required_;
  std::vector<Property> properties_;
  std::vector<Schema> items_;  // one-of / all-of
  std::unique_ptr<Schema> array_items_;
  std::unique_ptr<Schema> property_names_;
  std::unique_ptr<Schema> additional_;
  std::string ref_;
};

struct Schema::Property {
  std::string name;
  Schema schema;
  bool operator==(const Property&) const = default;
};

// ---- Union variants.

// Internally tagged (the tag stands beside the payload's members): `body`'s
// members, then the tag member, a string enumeration of the one value,
// required. With the default body, an object holding only the tag.
Schema tagged_variant(std::string tag_member, std::string value, Schema body = Schema::object());
// Internally tagged variant that wraps one described record: an all-of of the
// reference, then an object holding only the required tag member.
Schema tagged_wrapper_variant(std::string tag_member, std::string value, Schema reference);
// Externally tagged: an object whose one required property, named after the
// variant, holds the payload (a reference or an inline object).
Schema external_variant(std::string name, Schema payload);

// ---- Components.

struct Component {
  std::string name;
  Schema schema;
};
// What collectors append to; the same name may appear several times.
using ComponentList = std::vector<Component>;

// Component schemas keyed by name (byte order), one per name.
class Components {
 public:
  // A later entry of a name replaces the earlier one.
  void put(Component c);
  void put_all(ComponentList list);
  void merge(const Components& other);
  const Schema* find(std::string_view name) const;
  std::size_t size() const { return by_name_.size(); }
  const std::map<std::string, Schema, std::less<>>& entries() const { return by_name_; }
  // {"Name": schema, ...}
  Value to_json() const;

 private:
  std::map<std::string, Schema, std::less<>> by_name_;
};

// ---- Described types.

// Specialised for every described type T with
//   static constexpr std::string_view name;      // the component name
//   static Schema schema();                      // built afresh per call
//   static void schemas(ComponentList& out);     // the collector
template <class T>
struct Described;

template <class T>
concept DescribedType = requires(ComponentList& out) {
  { Described<T>::name } -> std::convertible_to<std::string_view>;
  { Described<T>::schema() } -> std::same_as<Schema>;
  Described<T>::schemas(out);
};

// The reference to T's component.
template <DescribedType T>
Schema ref() {
  return Schema::reference(Described<T>::name);
}

// T's own entry: its name and a fresh schema.
template <DescribedType T>
Component component() {
  return Component{std::string(Described<T>::name), Described<T>::schema()};
}

// The collector body of a type whose members refer to Ts... (in member
// order, a type repeated once per member): first every entry, then every
// entry's collector.
template <DescribedType... Ts>
void collect(ComponentList& out) {
  (out.push_back(component<Ts>()), ...);
  (Described<Ts>::schemas(out), ...);
}

// What a route does with each record it takes or returns: the record's own
// entry, then its collector.
template <DescribedType T>
void register_component(ComponentList& out) {
  out.push_back(component<T>());
  Described<T>::schemas(out);
}

// All components reachable from T, T included, one per name.
template <DescribedType T>
Components components_of() {
  ComponentList list;
  register_component<T>(list);
  Components c;
  c.put_all(std::move(list));
  return c;
}

}  // namespace velumi::json

// Declares `json::Described<Type>` with the component name `Name`; the
// schema and collector are defined in a .cpp. Use at global scope.
#define VELUMI_DESCRIBED(Type, Name)                                  \
  template <>                                                         \
  struct velumi::json::Described<Type> {                              \
    static constexpr std::string_view name = Name;                    \
    static ::velumi::json::Schema schema();                           \
    static void schemas(::velumi::json::ComponentList& out);          \
  }
