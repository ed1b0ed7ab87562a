// The JSON Schema of the MCP tools: the builders every tool table uses, and the one check of a
// value against such a schema (a call's arguments before it runs, an outcome in the tests).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace nuv::cli {

// An object with exactly these members, each required, nothing else allowed: how an output
// schema describes an outcome record's JSON, so that a client validating structuredContent
// catches any drift between the two.
nlohmann::ordered_json closed_object(nlohmann::ordered_json properties);

// A tool's input: these members, the `required` ones required, nothing else allowed.
nlohmann::ordered_json input_schema(nlohmann::ordered_json properties,
                                    std::vector<std::string> required);

// `schema` with a description for the model.
nlohmann::ordered_json described(nlohmann::ordered_json schema, std::string_view description);

// An integer of at least 0.
nlohmann::ordered_json count_schema();

// The first way `value` breaks `schema`, as "<where>: <what>", or nothing when it conforms.
// Understands the JSON Schema subset the tool schemas use: type (one name or a list), enum,
// properties, required, additionalProperties false, items, minimum, maximum.
std::optional<std::string> schema_mismatch(const nlohmann::ordered_json& schema,
                                           const nlohmann::ordered_json& value,
                                           const std::string& where = "arguments");

}  // namespace nuv::cli
