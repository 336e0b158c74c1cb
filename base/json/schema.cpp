/*
 * Builds OpenAPI schema descriptions as values, compares them and turns them into JSON trees. The
 * factories start from a default object schema, set its kind and type list, and hand it to the
 * setters, which change it in place and return it so that calls can be chained. Nothing is checked
 * against the kind while building; to_json decides at the end which of the set fields a kind
 * writes. Nested schemas are owned by their parent, in vectors or in boxes that may be null, so
 * copying, comparing and writing all recurse through the tree. The component map then gathers
 * finished schemas by name, and its own to_json writes them out.
 */
#include "base/json/schema.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace velumi::json {

std::string_view schema_type_name(SchemaType t) {
  switch (t) {
    case SchemaType::object: return "object";
    case SchemaType::string: return "string";
    case SchemaType::integer: return "integer";
    case SchemaType::number: return "number";
    case SchemaType::boolean: return "boolean";
    case SchemaType::array: return "array";
    case SchemaType::null: return "null";
  }
  return "object";
}

std::string_view schema_format_name(SchemaFormat f) {
  switch (f) {
    case SchemaFormat::int32: return "int32";
    case SchemaFormat::int64: return "int64";
    case SchemaFormat::float32: return "float";
    case SchemaFormat::float64: return "double";
    case SchemaFormat::uuid: return "uuid";
    case SchemaFormat::date_time: return "date-time";
  }
  return "int32";
}

namespace {

// The boxes are unique_ptr, which can't be copied, so the copy constructor goes through here. A
// set box becomes a new schema with its whole subtree copied; an unset one stays null.
std::unique_ptr<Schema> clone(const std::unique_ptr<Schema>& p) {
  return p ? std::make_unique<Schema>(*p) : nullptr;
}

// Compares what the boxes hold, not their addresses. Two unset boxes are equal, and a set one
// never equals an unset one.
bool same_boxed(const std::unique_ptr<Schema>& a, const std::unique_ptr<Schema>& b) {
  if (!a || !b) return !a && !b;
  return *a == *b;
}

// Minimums are kept as double, but a whole one should read as an integer: 0.0 is written as 0,
// while 0.5 stays a double. The magnitude bound keeps the cast well within int64_t, where an
// out-of-range conversion would be undefined; 9.0e15 itself already stays a double.
Value number_value(double v) {
  if (std::isfinite(v) && v == std::floor(v) && std::fabs(v) < 9.0e15) {
    return Value(static_cast<std::int64_t>(v));
  }
  return Value(v);
}

// One type is written as a bare string, several as a list: {string} gives "string", {string, null}
// gives ["string","null"]. An empty list would give [], which to_json avoids by leaving the key
// out.
Value type_value(const std::vector<SchemaType>& types) {
  if (types.size() == 1) return Value(schema_type_name(types.front()));
  Array list;
  list.reserve(types.size());
  for (SchemaType t : types) list.emplace_back(schema_type_name(t));
  return Value(std::move(list));
}

Value string_list(const std::vector<std::string>& names) {
  Array list;
  list.reserve(names.size());
  for (const std::string& n : names) list.emplace_back(n);
  return Value(std::move(list));
}

}  // namespace

Schema::Schema() = default;
// Written out by hand because of the three boxes. A field added to the class has to be added here
// and in operator== too, or copies lose it silently and comparisons overlook it.
Schema::Schema(const Schema& o)
    : kind_(o.kind_),
      types_(o.types_),
      format_(o.format_),
      minimum_(o.minimum_),
      description_(o.description_),
      default_(o.default_),
      enum_(o.enum_),
      required_(o.required_),
      properties_(o.properties_),
      items_(o.items_),
      array_items_(clone(o.array_items_)),
      property_names_(clone(o.property_names_)),
      additional_(clone(o.additional_)),
      ref_(o.ref_) {}
Schema::Schema(Schema&&) noexcept = default;
Schema& Schema::operator=(const Schema& o) {
  if (this != &o) {
    // The copy is finished before anything in this object changes. If copying throws, the old
    // value is intact, and o may even be a schema nested inside this one, since the old tree is
    // released only afterwards.
    Schema copy(o);
    *this = std::move(copy);
  }
  return *this;
}
Schema& Schema::operator=(Schema&&) noexcept = default;
Schema::~Schema() = default;

// ---- Constructions.

Schema Schema::object() { return Schema(); }

Schema Schema::array(Schema items) {
  Schema s;
  s.kind_ = Kind::array;
  s.types_ = {SchemaType::array};
  s.array_items_ = std::make_unique<Schema>(std::move(items));
  return s;
}

Schema Schema::one_of(std::vector<Schema> items) {
  Schema s;
  s.kind_ = Kind::one_of;
  // A new schema starts with type object. A union has no type of its own, and operator== compares
  // the type list for every kind, so it is emptied here.
  s.types_.clear();
  s.items_ = std::move(items);
  return s;
}

Schema Schema::all_of(std::vector<Schema> items) {
  Schema s = one_of(std::move(items));
  s.kind_ = Kind::all_of;
  return s;
}

Schema Schema::reference(std::string_view component_name) {
  Schema s;
  s.kind_ = Kind::reference;
  s.types_.clear();
  // Only the bare name is stored; to_json puts the prefix in front. Whether a component of that
  // name exists is not checked.
  s.ref_ = std::string(component_name);
  return s;
}

Schema Schema::string() { return Schema().with_type(SchemaType::string); }
Schema Schema::boolean() { return Schema().with_type(SchemaType::boolean); }
// Keeps the signed format and differs from i32 only in the minimum:
// {"type":"integer","format":"int32","minimum":0}.
Schema Schema::u32() { return i32().with_minimum(0); }
Schema Schema::u64() { return i64().with_minimum(0); }
Schema Schema::i32() {
  return Schema().with_type(SchemaType::integer).with_format(SchemaFormat::int32);
}
Schema Schema::i64() {
  return Schema().with_type(SchemaType::integer).with_format(SchemaFormat::int64);
}
Schema Schema::f32() {
  return Schema().with_type(SchemaType::number).with_format(SchemaFormat::float32);
}
Schema Schema::f64() {
  return Schema().with_type(SchemaType::number).with_format(SchemaFormat::float64);
}
Schema Schema::uuid() { return string().with_format(SchemaFormat::uuid); }
Schema Schema::date_time() { return string().with_format(SchemaFormat::date_time); }
Schema Schema::unsigned_integer() { return Schema().with_type(SchemaType::integer).with_minimum(0); }
Schema Schema::null() { return Schema().with_type(SchemaType::null); }

Schema Schema::string_enum(std::vector<std::string> values) {
  return string().enum_values(std::move(values));
}

Schema Schema::string_enum(std::initializer_list<std::string_view> values) {
  std::vector<std::string> list;
  list.reserve(values.size());
  for (std::string_view v : values) list.emplace_back(v);
  return string_enum(std::move(list));
}

Schema Schema::map(Schema keys, Schema values) {
  return object().property_names(std::move(keys)).additional_properties(std::move(values));
}

Schema Schema::nullable(Schema x) {
  switch (x.kind_) {
    case Kind::object:
    case Kind::array:
      // The search keeps null from being listed twice when the schema is already nullable.
      // nullable(string()) ends with the types {string, null}.
      if (std::find(x.types_.begin(), x.types_.end(), SchemaType::null) == x.types_.end()) {
        x.types_.push_back(SchemaType::null);
      }
      return x;
    case Kind::reference:
      // A reference has no type list to extend, so the choice between null and the component has
      // to be a union around it.
      return one_of({null(), std::move(x)});
    case Kind::one_of:
    case Kind::all_of:
      x.items_.insert(x.items_.begin(), null());
      return x;
  }
  return x;
}

Schema Schema::with_default_ref(Schema reference, Value default_value) {
  // to_json writes no default for a reference, so the default sits on a one-of around it:
  // {"oneOf":[{"$ref":...}],"default":...}.
  return one_of({std::move(reference)}).with_default(std::move(default_value));
}

// ---- Setters. Each lvalue form does the work; the rvalue form forwards.

#define VELUMI_SCHEMA_RVALUE(method, Param)                 \
  Schema&& Schema::method(Param arg)&& {                    \
    static_cast<Schema&>(*this).method(std::move(arg));     \
    return std::move(*this);                                \
  }

Schema& Schema::with_type(SchemaType t) & {
  // Replaces the whole list, so calling this after nullable drops the null again.
  types_ = {t};
  return *this;
}
// The rvalue form returns a reference to the same object, not a new one. A chain begun on a
// temporary must therefore be stored in a Schema by value before the full expression ends.
VELUMI_SCHEMA_RVALUE(with_type, SchemaType)

Schema& Schema::with_types(std::vector<SchemaType> types) & {
  types_ = std::move(types);
  return *this;
}
VELUMI_SCHEMA_RVALUE(with_types, std::vector<SchemaType>)

Schema& Schema::with_format(SchemaFormat f) & {
  format_ = f;
  return *this;
}
VELUMI_SCHEMA_RVALUE(with_format, SchemaFormat)

Schema& Schema::with_minimum(double m) & {
  minimum_ = m;
  return *this;
}
VELUMI_SCHEMA_RVALUE(with_minimum, double)

Schema& Schema::with_description(std::string text) & {
  description_ = std::move(text);
  return *this;
}
VELUMI_SCHEMA_RVALUE(with_description, std::string)

Schema& Schema::with_default(Value v) & {
  default_ = std::move(v);
  return *this;
}
VELUMI_SCHEMA_RVALUE(with_default, Value)

Schema& Schema::add_item(Schema item) & {
  items_.push_back(std::move(item));
  // The kind is left alone: items added to an object or array schema are kept and compared, but
  // to_json does not write them.
  return *this;
}
VELUMI_SCHEMA_RVALUE(add_item, Schema)

Schema& Schema::with_items(Schema items) & {
  array_items_ = std::make_unique<Schema>(std::move(items));
  return *this;
}
VELUMI_SCHEMA_RVALUE(with_items, Schema)

Schema& Schema::property(std::string name, Schema s) & {
  // The binary search relies on properties_ being sorted by name, and inserting at its result
  // keeps it so: with "a" and "c" present, "b" lands before "c". An insertion can move the other
  // properties, so pointers from find_property don't outlive it.
  auto at = std::lower_bound(properties_.begin(), properties_.end(), name,
                             [](const Property& p, const std::string& n) { return p.name < n; });
  if (at != properties_.end() && at->name == name) {
    at->schema = std::move(s);
  } else {
    properties_.insert(at, Property{std::move(name), std::move(s)});
  }
  return *this;
}

// Spelled out because the macro handles setters with a single parameter only.
Schema&& Schema::property(std::string name, Schema s) && {
  static_cast<Schema&>(*this).property(std::move(name), std::move(s));
  return std::move(*this);
}

Schema& Schema::required(std::string name) & {
  required_.push_back(std::move(name));
  return *this;
}
VELUMI_SCHEMA_RVALUE(required, std::string)

Schema& Schema::member(std::string name, Schema s) & {
  // The name is copied here and moved only in the next step; moving it first would leave nothing
  // dependable to list as required. Adding the same member twice leaves one property but two
  // entries in required.
  property(name, std::move(s));
  return required(std::move(name));
}

Schema&& Schema::member(std::string name, Schema s) && {
  static_cast<Schema&>(*this).member(std::move(name), std::move(s));
  return std::move(*this);
}

// Does not take a name out of required: a property added earlier through member stays required
// when it is replaced this way.
Schema& Schema::optional(std::string name, Schema s) & { return property(std::move(name), std::move(s)); }

Schema&& Schema::optional(std::string name, Schema s) && {
  static_cast<Schema&>(*this).optional(std::move(name), std::move(s));
  return std::move(*this);
}

Schema& Schema::enum_values(std::vector<std::string> values) & {
  enum_ = std::move(values);
  return *this;
}
VELUMI_SCHEMA_RVALUE(enum_values, std::vector<std::string>)

Schema& Schema::property_names(std::optional<Schema> keys) & {
  property_names_ = keys ? std::make_unique<Schema>(std::move(*keys)) : nullptr;
  return *this;
}
VELUMI_SCHEMA_RVALUE(property_names, std::optional<Schema>)

Schema& Schema::additional_properties(std::optional<Schema> values) & {
  additional_ = values ? std::make_unique<Schema>(std::move(*values)) : nullptr;
  return *this;
}
VELUMI_SCHEMA_RVALUE(additional_properties, std::optional<Schema>)

#undef VELUMI_SCHEMA_RVALUE

// ---- Reading.

const Schema* Schema::find_property(std::string_view name) const {
  // Needs the same ordering that property() maintains. The pointer refers into the vector and is
  // good only until the properties change.
  auto at = std::lower_bound(properties_.begin(), properties_.end(), name,
                             [](const Property& p, std::string_view n) { return p.name < n; });
  return at != properties_.end() && at->name == name ? &at->schema : nullptr;
}

Value Schema::to_json() const {
  Object out;
  // Appends without looking for an earlier key, so the order of the calls below is the order of
  // the members in the output.
  auto put = [&out](std::string_view name, Value v) { out.push_back(Member{std::string(name), std::move(v)}); };
  switch (kind_) {
    case Kind::reference:
      put("$ref", Value(std::string(kComponentRefPrefix) + ref_));
      if (description_) put("description", Value(*description_));
      break;
    case Kind::one_of:
    case Kind::all_of: {
      Array list;
      list.reserve(items_.size());
      // An empty union still writes its key, with an empty list.
      for (const Schema& item : items_) list.push_back(item.to_json());
      put(kind_ == Kind::one_of ? "oneOf" : "allOf", Value(std::move(list)));
      if (description_) put("description", Value(*description_));
      if (default_) put("default", *default_);
      break;
    }
    case Kind::array:
    case Kind::object:
      // Object and array schemas share this branch, and unset or empty fields leave no key behind.
      // string() therefore comes out as just {"type":"string"}.
      if (!types_.empty()) put("type", type_value(types_));
      if (format_) put("format", Value(schema_format_name(*format_)));
      if (minimum_) put("minimum", number_value(*minimum_));
      if (description_) put("description", Value(*description_));
      if (default_) put("default", *default_);
      if (!enum_.empty()) put("enum", string_list(enum_));
      if (array_items_) put("items", array_items_->to_json());
      if (!properties_.empty()) {
        Object props;
        props.reserve(properties_.size());
        for (const Property& p : properties_) props.push_back(Member{p.name, p.schema.to_json()});
        put("properties", Value::from_members(std::move(props)));
      }
      if (!required_.empty()) put("required", string_list(required_));
      if (additional_) put("additionalProperties", additional_->to_json());
      if (property_names_) put("propertyNames", property_names_->to_json());
      break;
  }
  return Value::from_members(std::move(out));
}

bool Schema::operator==(const Schema& o) const {
  // Lists are compared in order: required {a, b} differs from {b, a}, although properties added in
  // either order compare equal because they are kept sorted.
  return kind_ == o.kind_ && types_ == o.types_ && format_ == o.format_ && minimum_ == o.minimum_ &&
         description_ == o.description_ && default_ == o.default_ && enum_ == o.enum_ &&
         required_ == o.required_ && properties_ == o.properties_ && items_ == o.items_ &&
         same_boxed(array_items_, o.array_items_) && same_boxed(property_names_, o.property_names_) &&
         same_boxed(additional_, o.additional_) && ref_ == o.ref_;
}

// ---- Union variants.

Schema tagged_variant(std::string tag_member, std::string value, Schema body) {
  // Goes through member, so a property in body with the tag's name is replaced by the tag. With
  // the default body, tag "type" and value "text" give one required property "type" whose enum is
  // ["text"].
  return std::move(body).member(std::move(tag_member), Schema::string_enum(std::vector<std::string>{std::move(value)}));
}

Schema tagged_wrapper_variant(std::string tag_member, std::string value, Schema reference) {
  // A reference writes nothing but its target and description, so the tag can't be added to it and
  // goes into a second item.
  return Schema::all_of({std::move(reference), tagged_variant(std::move(tag_member), std::move(value))});
}

Schema external_variant(std::string name, Schema payload) {
  return Schema::object().member(std::move(name), std::move(payload));
}

// ---- Components.

void Components::put(Component c) { by_name_.insert_or_assign(std::move(c.name), std::move(c.schema)); }

void Components::put_all(ComponentList list) {
  // Runs in list order, which is what makes the last entry of a repeated name win.
  for (Component& c : list) put(std::move(c));
}

void Components::merge(const Components& other) {
  // Entries of other replace those already here under the same name; they are copied, and other is
  // unchanged.
  for (const auto& [name, schema] : other.by_name_) by_name_.insert_or_assign(name, schema);
}

const Schema* Components::find(std::string_view name) const {
  // The map's transparent comparison allows the lookup by string_view without building a string.
  // Later puts of other names leave the returned pointer valid, but a put of this name changes the
  // schema it points at.
  auto it = by_name_.find(name);
  return it == by_name_.end() ? nullptr : &it->second;
}

Value Components::to_json() const {
  Object out;
  out.reserve(by_name_.size());
  // The map is walked in name order, so the output does not depend on the order in which
  // components were registered.
  for (const auto& [name, schema] : by_name_) out.push_back(Member{name, schema.to_json()});
  return Value::from_members(std::move(out));
}

}  // namespace velumi::json
