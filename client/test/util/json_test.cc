#include "util/json.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/json_get_value_exception.h"
#include "core/json_parse_exception.h"
#include "support/internal_error_matchers.h"

namespace jexobase::json {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing_util::ThrowsInternalError;

auto ThrowsParseError(::testing::Matcher<const std::string&> detail) {
  // JSONParseException: code 1, extended code 5, "JSON parse error: " + detail.
  return ThrowsInternalError<JSONParseException>(
      1, 5, ::testing::AllOf(StartsWith("JSON parse error: "), detail));
}

auto ThrowsGetValueError(const std::string& detail) {
  return ThrowsInternalError<JSONGetValueException>(2, 6, "JSON error: " + detail);
}

std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(JsonParseTest, AcceptsObjects) {
  EXPECT_TRUE(parseStringAsObject("{}").isObject());
  EXPECT_EQ(parseStringAsObject("{}").size(), 0u);
  const Json::Value value = parseStringAsObject(" \r\n{\"a\":[1,2.5,\"x\"],\"b\":{\"c\":null}}\n ");
  EXPECT_EQ(value["a"][1].asDouble(), 2.5);
  EXPECT_TRUE(value["b"]["c"].isNull());
  // A "/" inside a string is no comment, also after escaped quotes and
  // backslashes.
  const Json::Value strings =
      parseStringAsObject(R"({"u":"https://x/y","e":"\"/*","b":"\\","c":"//"})");
  EXPECT_EQ(strings["u"].asString(), "https://x/y");
  EXPECT_EQ(strings["e"].asString(), "\"/*");
  EXPECT_EQ(strings["b"].asString(), "\\");
  // Nesting of 1000 levels, the object included, is the most allowed.
  EXPECT_NO_THROW(parseStringAsObject("{\"a\":" + nested(999) + "}"));
}

TEST(JsonParseTest, RefusesWhatStrictModeForbids) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"[1]", "input json is not an object"},
      {"[]", "input json is not an object"},
      {"\"s\"", "A valid JSON document must be either an array or an object value."},
      {"1", "A valid JSON document must be either an array or an object value."},
      {"", "Syntax error: value, object or array expected."},
      {"{} x", "Extra non-whitespace after JSON value."},
      {"{}{}", "Extra non-whitespace after JSON value."},
      {"{\"a\":1}//c", "Extra non-whitespace after JSON value."},
      {"{\"a\":1,}", "Missing '}' or object member name"},
      {"{\"a\":[1,]}", "Syntax error: value, object or array expected."},
      {"{\"a\":1,\"a\":2}", "Duplicate key: 'a'"},
      {"{'a':1}", "Missing '}' or object member name"},
      {"{1:2}", "Missing '}' or object member name"},
      {"{\"a\":NaN}", "Syntax error: value, object or array expected."},
      {"{\"a\":1e400}", "'1e400' is not a number."},
      {"{\"a\":[1,,2]}", "Syntax error: value, object or array expected."},
      {"{\"a\":\"\\x\"}", "Bad escape sequence in string"},
      {"\xEF\xBB\xBF{}", "Syntax error: value, object or array expected."},
      {"{\"a\":" + nested(1000) + "}", "Exceeded stackLimit in readValue()."},
      {nested(5000), "Exceeded stackLimit in readValue()."},
  };
  for (const auto& [text, detail] : cases) {
    SCOPED_TRACE(text.substr(0, 40));
    EXPECT_THAT([&] { parseStringAsObject(text); }, ThrowsParseError(HasSubstr(detail)));
  }
}

TEST(JsonParseTest, RefusesCommentsWherever) {
  // jsoncpp's own check misses most of these places.
  const std::vector<std::string> cases = {
      "{/*c*/}",          "{//c\n}",         "{\"a\":1/*c*/}",        "{\"a\":1,/*c*/\"b\":2}",
      "{\"a\":[1/*c*/]}", "{\"a\":{/*c*/}}", "{\"a\"/*c*/:1}",        "{\"a\":/*c*/1}",
      "/*c*/{}",          "{\"a\":1}/*c*/",  "{\"s\":\"\\\\\"/*c*/}", "[1/*c*/]",
  };
  for (const auto& text : cases) {
    SCOPED_TRACE(text);
    EXPECT_THAT([&] { parseStringAsObject(text); }, ThrowsParseError(::testing::_));
  }
  EXPECT_THAT([] { parseStringAsObject("{\n  \"a\": 1 /* c */\n}"); },
              ThrowsParseError("JSON parse error: * Line 2, Column 10\n"
                               "  Comments are not allowed.\n"));
  EXPECT_THAT([] { parseStringAsObject("{\r\n/*c*/}"); },
              ThrowsParseError("JSON parse error: * Line 2, Column 1\n"
                               "  Comments are not allowed.\n"));
}

// jsoncpp stops reading at a NUL byte; what follows must not be ignored.
TEST(JsonParseTest, RefusesANulByteOutsideStrings) {
  using namespace std::string_literals;
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"{\"a\":1}\0garbage"s, "* Line 1, Column 8\n"},
      {"{\"a\":1}\0"s, "* Line 1, Column 8\n"},
      {"{\"a\":1}\n \0{\"b\":2}"s, "* Line 2, Column 2\n"},
      {"{\"a\":\"x\"}\0\"/*\""s, "* Line 1, Column 10\n"},
      {"[1]\0{}"s, "* Line 1, Column 4\n"},
  };
  for (const auto& [text, where] : cases) {
    SCOPED_TRACE(::testing::PrintToString(text));
    EXPECT_THAT([&] { parseStringAsObject(text); },
                ThrowsParseError("JSON parse error: " + where +
                                 "  Extra non-whitespace after JSON value.\n"));
  }
  // Inside a string a NUL byte is part of the string.
  EXPECT_EQ(parseStringAsObject("{\"a\":\"x\0y\"}"s)["a"].asString(), "x\0y"s);
}

TEST(JsonBuildTest, MakesArraysAndObjects) {
  const Json::Value array = makeArray({Json::Value(1), Json::Value("x"), Json::Value()});
  EXPECT_EQ(to_string(array), "[1,\"x\",null]");
  EXPECT_TRUE(makeArray({}).isArray());
  EXPECT_EQ(makeArray({}).size(), 0u);

  const Json::Value object =
      makeObject({{"b", Json::Value(1)}, {"a", Json::Value(2)}, {"b", Json::Value(3)}});
  EXPECT_EQ(to_string(object), "{\"a\":2,\"b\":3}");
  EXPECT_TRUE(makeObject({}).isObject());
  EXPECT_EQ(makeObject({}).size(), 0u);
}

TEST(JsonBuildTest, UpdateReplacesMembersWhole) {
  Json::Value target = parseStringAsObject(R"({"keep":1,"nested":{"x":1,"y":2},"over":"old"})");
  update(target, parseStringAsObject(R"({"nested":{"z":3},"over":"new","add":true})"));
  EXPECT_EQ(to_string(target), R"({"add":true,"keep":1,"nested":{"z":3},"over":"new"})");

  const Json::Value before = target;
  update(target, makeObject({}));
  EXPECT_EQ(target, before);

  Json::Value null_target;
  update(null_target, parseStringAsObject(R"({"a":1})"));
  EXPECT_TRUE(null_target.isObject());
  EXPECT_EQ(to_string(null_target), R"({"a":1})");

  // Misuse of the JSON library itself raises its own exceptions.
  Json::Value number(5);
  EXPECT_THROW(update(number, parseStringAsObject(R"({"a":1})")), Json::LogicError);
}

TEST(JsonWriteTest, FormatsKeyNamesInMemberOrder) {
  EXPECT_EQ(format_key_names(parseStringAsObject(R"({"b":1,"a":2})")), "\"a\", \"b\"");
  EXPECT_EQ(format_key_names(parseStringAsObject(R"({"only":1})")), "\"only\"");
  EXPECT_EQ(format_key_names(makeObject({})), "");
  EXPECT_EQ(format_key_names(makeArray({Json::Value("a")})), "");
  EXPECT_EQ(format_key_names(Json::Value("a")), "");
}

TEST(JsonWriteTest, WritesCompactAndIndented) {
  const Json::Value one = parseStringAsObject(R"({"a":1})");
  EXPECT_EQ(to_string(one), "{\"a\":1}");
  EXPECT_EQ(to_indented_string(one), "{\n  \"a\" : 1\n}");

  const Json::Value many = makeObject({{"s", Json::Value("\xc3\xa9\n")},
                                       {"r", Json::Value(0.1)},
                                       {"l", makeArray({Json::Value(true), Json::Value()})}});
  // Non-ASCII characters are escaped; reals keep 17 significant digits.
  EXPECT_EQ(to_string(many), R"({"l":[true,null],"r":0.10000000000000001,"s":"\u00e9\n"})");
  EXPECT_EQ(to_indented_string(many),
            "{\n  \"l\" : \n  [\n    true,\n    null\n  ],\n  \"r\" : 0.10000000000000001,\n"
            "  \"s\" : \"\\u00e9\\n\"\n}");
  EXPECT_EQ(to_string(Json::Value()), "null");
  // What the writer writes, the strict reader reads back.
  EXPECT_EQ(parseStringAsObject(to_string(many)), many);
  EXPECT_EQ(parseStringAsObject(to_indented_string(many)), many);
}

TEST(JsonTypeTest, NamesValueTypes) {
  const std::vector<std::pair<Json::ValueType, std::string>> cases = {
      {Json::nullValue, "null"},   {Json::intValue, "int"},       {Json::uintValue, "uint"},
      {Json::realValue, "real"},   {Json::stringValue, "string"}, {Json::booleanValue, "boolean"},
      {Json::arrayValue, "array"}, {Json::objectValue, "object"},
  };
  for (const auto& [type, name] : cases) EXPECT_EQ(valueTypeToString(type), name);
  EXPECT_EQ(valueTypeToString(static_cast<Json::ValueType>(5)), "boolean");
}

TEST(JsonGetStringTest, ReadsStringMembers) {
  const Json::Value object = parseStringAsObject(R"({"k":"v","e":""})");
  EXPECT_EQ(getStringFromObject(object, "k", NonEmpty), "v");
  EXPECT_EQ(getStringFromObject(object, "k", AllowEmpty), "v");
  EXPECT_EQ(getStringFromObject(object, "e", AllowEmpty), "");
  EXPECT_THAT([&] { getStringFromObject(object, "e", NonEmpty); },
              ThrowsGetValueError("\"e\" field must not be an empty string"));
  EXPECT_THAT([&] { getStringFromObject(object, "missing", AllowEmpty); },
              ThrowsGetValueError("\"missing\" field is required"));
}

TEST(JsonGetStringTest, NamesWrongTypes) {
  const std::vector<std::pair<Json::Value, std::string>> members = {
      {Json::Value(), "null"},
      {Json::Value(-1), "int"},
      {Json::Value(Json::UInt(1)), "uint"},
      {Json::Value(1.5), "real"},
      {Json::Value(true), "boolean"},
      {makeArray({}), "array"},
      {makeObject({}), "object"},
  };
  for (const auto& [member, name] : members) {
    SCOPED_TRACE(name);
    const Json::Value object = makeObject({{"k", member}});
    EXPECT_THAT([&] { getStringFromObject(object, "k", AllowEmpty); },
                ThrowsGetValueError("expected \"k\" to be a string, got " + name));
    if (name == "object") continue;
    EXPECT_THAT([&] { getStringFromObject(member, "k", AllowEmpty); },
                ThrowsGetValueError("expected a JSON object, got " + name));
  }
  // Parsed numbers are typed by what they hold.
  const Json::Value parsed = parseStringAsObject(R"({"i":7,"u":18446744073709551615,"r":7.0})");
  EXPECT_THAT([&] { getStringFromObject(parsed, "i", NonEmpty); },
              ThrowsGetValueError("expected \"i\" to be a string, got int"));
  EXPECT_THAT([&] { getStringFromObject(parsed, "u", NonEmpty); },
              ThrowsGetValueError("expected \"u\" to be a string, got uint"));
  EXPECT_THAT([&] { getStringFromObject(parsed, "r", NonEmpty); },
              ThrowsGetValueError("expected \"r\" to be a string, got real"));
}

TEST(JsonAsVectorTest, ConvertsArrayElementsToText) {
  EXPECT_EQ(asVector(parseStringAsObject(R"({"a":["x","",7,true,null]})")["a"]),
            (std::vector<std::string>{"x", "", "7", "true", ""}));
  EXPECT_TRUE(asVector(Json::Value(Json::arrayValue)).empty());
}

TEST(JsonAsVectorTest, RefusesNonArraysAndElementsWithoutText) {
  for (const Json::Value& value :
       {Json::Value("a"), Json::Value(Json::objectValue), Json::Value()}) {
    EXPECT_THAT([&] { asVector(value); },
                ThrowsGetValueError("json::asVector: can't convert non-array JSON"));
  }
  const Json::Value nested = parseStringAsObject(R"({"a":["x",{}]})")["a"];
  EXPECT_THAT([&] { asVector(nested); },
              ThrowsGetValueError("json::asVector: can't convert object element to string"));
}

}  // namespace
}  // namespace jexobase::json
