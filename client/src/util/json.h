#pragma once

// The few JSON operations the library needs on top of jsoncpp: strict parsing
// of objects, small builders, compact and indented writing, and reading a
// required string member with messages that name the member and its type.

#include <json/json.h>

#include <string>
#include <utility>
#include <vector>

namespace jexobase {

// The library reaches jsoncpp's classes as jexobase::Json, so that code of
// the library says Json::Value whatever namespace jsoncpp itself is built in.
namespace Json = ::Json;

namespace json {

enum GetStringFromObjectOpt {
  NonEmpty = 0,    // an empty string is an error
  AllowEmpty = 1,  // an empty string is returned
};

// Parses the whole text in jsoncpp's strict mode (no comments, no trailing
// commas or text, no duplicate keys, no byte-order mark); the root must be an
// object. Throws JSONParseException with the reader's text otherwise.
Json::Value parseStringAsObject(const std::string& text);

Json::Value makeArray(const std::vector<Json::Value>& elements);
// Pairs are assigned in order, so a repeated key keeps its last value.
Json::Value makeObject(const std::vector<std::pair<std::string, Json::Value>>& members);

// Replaces each member of target named in source by a copy of the source's
// value; nested objects are replaced whole, not merged.
void update(Json::Value& target, const Json::Value& source);

// For log lines: "\"a\", \"b\"" for an object, "" for any other value.
std::string format_key_names(const Json::Value& value);

std::string to_string(const Json::Value& value);
std::string to_indented_string(const Json::Value& value);

std::string valueTypeToString(Json::ValueType type);

// The string member key of object; throws JSONGetValueException when object
// is not an object, the member is missing or not a string, or (NonEmpty) the
// string is empty.
std::string getStringFromObject(const Json::Value& object, const char* key,
                                GetStringFromObjectOpt opt);

// The elements of a JSON array as text, in order, each as jsoncpp converts it
// (a number as its digits, null as ""); throws JSONGetValueException for a
// value that is no array or an element that has no text form (an array or
// object).
std::vector<std::string> asVector(const Json::Value& value);

}  // namespace json
}  // namespace jexobase
