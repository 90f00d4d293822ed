// The keylock command's --json output: one JSON value built as text, with
// strings escaped as RFC 8259 asks (control characters as \u00XX; bytes of
// 0x80 and above pass through, so UTF-8 text stays UTF-8).
#pragma once

#include <string>

// A JSON string literal of text, quotes included.
std::string JsonString(const std::string& text);

// A JSON object, written member by member: JsonObject().Add("a", 1).Text().
class JsonObject {
 public:
  JsonObject& Add(const char* name, const std::string& text);
  JsonObject& Add(const char* name, const char* text);
  JsonObject& Add(const char* name, long long number);
  JsonObject& Add(const char* name, int number) { return Add(name, static_cast<long long>(number)); }
  JsonObject& Add(const char* name, bool value);
  JsonObject& AddNull(const char* name);
  // A value already in JSON form (an array, an object).
  JsonObject& AddRaw(const char* name, const std::string& json);
  std::string Text() const { return "{" + m_Members + "}"; }

 private:
  void Name(const char* name);
  std::string m_Members;
};

// A JSON array of values already in JSON form.
class JsonArray {
 public:
  JsonArray& AddRaw(const std::string& json);
  std::string Text() const { return "[" + m_Items + "]"; }

 private:
  std::string m_Items;
};
