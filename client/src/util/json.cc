#include "util/json.h"

#include <cstddef>
#include <memory>
#include <sstream>

#include "core/json_get_value_exception.h"
#include "core/json_parse_exception.h"

namespace jexobase::json {
namespace {

// The first byte outside a string that jsoncpp lets through although strict
// parsing must refuse it, or npos:
// - jsoncpp 1.9.5 skips comments that follow "{", "," or a value inside an
//   object or array even when comments are switched off. In JSON a "/" can
//   only stand inside a string, so the first one outside a string opens a
//   comment.
// - jsoncpp takes a NUL byte for the end of the input, so whatever follows
//   it would go unread. In an accepted text the first NUL outside a string
//   comes after the value.
std::size_t findUnreadByte(const std::string& text) {
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '/' || c == '\0') {
      return i;
    }
  }
  return std::string::npos;
}

// The reader's way of naming a place in the text: lines end at "\n", "\r"
// or "\r\n"; both numbers start at 1.
std::string location(const std::string& text, std::size_t offset) {
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    if (text[i] == '\r' && i + 1 < offset && text[i + 1] == '\n') continue;
    if (text[i] == '\r' || text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return "Line " + std::to_string(line) + ", Column " + std::to_string(offset - line_start + 1);
}

std::string write(const Json::Value& value, const char* indentation) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = indentation;
  const std::unique_ptr<Json::StreamWriter> writer(builder.newStreamWriter());
  std::ostringstream out;
  writer->write(value, &out);
  return out.str();
}

}  // namespace

Json::Value parseStringAsObject(const std::string& text) {
  Json::CharReaderBuilder builder;
  Json::CharReaderBuilder::strictMode(&builder.settings_);
  // strictMode of jsoncpp 1.9.5 leaves a leading byte-order mark skipped.
  builder.settings_["skipBom"] = false;
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());

  Json::Value root;
  std::string errors;
  bool ok = false;
  try {
    ok = reader->parse(text.data(), text.data() + text.size(), &root, &errors);
  } catch (const Json::Exception& e) {
    // The nesting limit is reported by throwing, not through errors.
    throw JSONParseException(e.what());
  }
  if (!ok) throw JSONParseException(errors);
  if (const std::size_t at = findUnreadByte(text); at != std::string::npos) {
    const char* what =
        text[at] == '/' ? "Comments are not allowed." : "Extra non-whitespace after JSON value.";
    throw JSONParseException("* " + location(text, at) + "\n  " + what + "\n");
  }
  if (!root.isObject()) throw JSONParseException("input json is not an object");
  return root;
}

Json::Value makeArray(const std::vector<Json::Value>& elements) {
  Json::Value array(Json::arrayValue);
  for (const auto& element : elements) array.append(element);
  return array;
}

Json::Value makeObject(const std::vector<std::pair<std::string, Json::Value>>& members) {
  Json::Value object(Json::objectValue);
  for (const auto& [name, value] : members) object[name] = value;
  return object;
}

void update(Json::Value& target, const Json::Value& source) {
  for (auto it = source.begin(); it != source.end(); ++it) target[it.name()] = *it;
}

std::string format_key_names(const Json::Value& value) {
  if (!value.isObject()) return "";
  std::string out;
  for (auto it = value.begin(); it != value.end(); ++it) {
    if (!out.empty()) out += ", ";
    out += '"' + it.name() + '"';
  }
  return out;
}

std::string to_string(const Json::Value& value) { return write(value, ""); }

std::string to_indented_string(const Json::Value& value) { return write(value, "  "); }

std::string valueTypeToString(Json::ValueType type) {
  switch (type) {
    case Json::nullValue:
      return "null";
    case Json::intValue:
      return "int";
    case Json::uintValue:
      return "uint";
    case Json::realValue:
      return "real";
    case Json::stringValue:
      return "string";
    case Json::booleanValue:
      return "boolean";
    case Json::arrayValue:
      return "array";
    case Json::objectValue:
      return "object";
  }
  return "unknown";
}

std::string getStringFromObject(const Json::Value& object, const char* key,
                                GetStringFromObjectOpt opt) {
  if (!object.isObject()) {
    throw JSONGetValueException("expected a JSON object, got " + valueTypeToString(object.type()));
  }
  const std::string name(key);
  if (!object.isMember(name)) throw JSONGetValueException('"' + name + "\" field is required");
  const Json::Value& member = object[name];
  if (!member.isString()) {
    throw JSONGetValueException("expected \"" + name + "\" to be a string, got " +
                                valueTypeToString(member.type()));
  }
  std::string value = member.asString();
  if (opt == NonEmpty && value.empty()) {
    throw JSONGetValueException('"' + name + "\" field must not be an empty string");
  }
  return value;
}

std::vector<std::string> asVector(const Json::Value& value) {
  if (!value.isArray()) throw JSONGetValueException("json::asVector: can't convert non-array JSON");
  std::vector<std::string> strings;
  strings.reserve(value.size());
  for (const Json::Value& element : value) {
    // jsoncpp throws its own exception for these; callers expect the
    // library's.
    if (element.isArray() || element.isObject()) {
      throw JSONGetValueException("json::asVector: can't convert " +
                                  valueTypeToString(element.type()) + " element to string");
    }
    strings.push_back(element.asString());
  }
  return strings;
}

}  // namespace jexobase::json
