/*
 * Builds the JSON Schema objects the tool tables use and checks a value against the small subset
 * they need. The builders differ in what they require: closed_object requires every listed member,
 * while input_schema requires only the named ones and leaves out required when there are none.
 * schema_mismatch walks schema and value together recursively and returns the first failure. Its
 * location is built as a dotted path, such as arguments.paths[0].
 */
#include "cli/mcp_schema.hpp"

#include <cmath>
#include <utility>

namespace nuv::cli {

using json = nlohmann::ordered_json;

json closed_object(json properties) {
  json required = json::array();
  for (const auto& item : properties.items()) required.push_back(item.key());
  return {{"type", "object"},
          {"properties", std::move(properties)},
          {"required", std::move(required)},
          {"additionalProperties", false}};
}

json count_schema() { return {{"type", "integer"}, {"minimum", 0}}; }

json described(json schema, std::string_view description) {
  // Overwrites any description the schema already has.
  schema["description"] = description;
  return schema;
}

json input_schema(json properties, std::vector<std::string> required) {
  json schema = {
      {"type", "object"}, {"properties", std::move(properties)}, {"additionalProperties", false}};
  if (!required.empty()) schema["required"] = std::move(required);
  return schema;
}

namespace {

// An unknown type name matches nothing, so a schema that names one rejects every value.
bool has_type(const json& value, std::string_view type) {
  if (type == "object") return value.is_object();
  if (type == "array") return value.is_array();
  if (type == "string") return value.is_string();
  if (type == "boolean") return value.is_boolean();
  if (type == "null") return value.is_null();
  if (type == "number") return value.is_number();
  // A float with no fraction, such as 3.0, counts as an integer; 3.5, NaN and infinity do not.
  if (type == "integer") {
    if (value.is_number_integer()) return true;
    if (!value.is_number_float()) return false;
    const double d = value.get<double>();
    return std::isfinite(d) && std::trunc(d) == d;
  }
  return false;
}

}  // namespace

std::optional<std::string> schema_mismatch(const json& schema, const json& value,
                                           const std::string& where) {
  if (const auto type = schema.find("type"); type != schema.end()) {
    bool matches = false;
    if (type->is_string()) {
      matches = has_type(value, type->get<std::string>());
    } else {
      // With a list of types, the value matches if any one of them does.
      for (const auto& t : *type) matches = matches || has_type(value, t.get<std::string>());
    }
    if (!matches) return where + ": expected " + type->dump() + ", got " + value.dump();
  }
  if (const auto allowed = schema.find("enum"); allowed != schema.end()) {
    bool found = false;
    for (const auto& a : *allowed) found = found || a == value;
    if (!found) return where + ": " + value.dump() + " is not one of " + allowed->dump();
  }
  if (value.is_number()) {
    const double number = value.get<double>();
    if (const auto low = schema.find("minimum");
        low != schema.end() && number < low->get<double>()) {
      return where + ": below the minimum " + low->dump();
    }
    if (const auto high = schema.find("maximum");
        high != schema.end() && number > high->get<double>()) {
      return where + ": above the maximum " + high->dump();
    }
  }
  if (value.is_object()) {
    const json properties = schema.value("properties", json::object());
    // Only an explicit false closes the object; an absent or true additionalProperties leaves
    // unknown members allowed.
    const bool closed = schema.value("additionalProperties", true) == false;
    // Members are checked in the value's order, before required members, so a wrong or unknown
    // member is reported before a missing one.
    for (const auto& member : value.items()) {
      const auto property = properties.find(member.key());
      if (property != properties.end()) {
        if (auto inner = schema_mismatch(*property, member.value(), where + "." + member.key())) {
          return inner;
        }
      } else if (closed) {
        return where + ": unknown member \"" + member.key() + "\"";
      }
    }
    for (const auto& name : schema.value("required", json::array())) {
      if (!value.contains(name.get<std::string>())) {
        return where + ": missing member " + name.dump();
      }
    }
  }
  if (value.is_array()) {
    // Without items, array elements are not checked.
    if (const auto items = schema.find("items"); items != schema.end()) {
      for (std::size_t i = 0; i < value.size(); ++i) {
        if (auto inner = schema_mismatch(*items, value[i], where + "[" + std::to_string(i) + "]")) {
          return inner;
        }
      }
    }
  }
  return std::nullopt;
}

}  // namespace nuv::cli
