/*
 * Builds JSON directly as text, with no tree behind it: each Add appends one member to a string,
 * and Text puts the brackets around the result. Name writes the separating comma and the key, so
 * it has to run before the value is appended. Duplicate names are not detected.
 */
#include "Json.h"

#include <cstdio>

std::string JsonString(const std::string& text) {
  std::string out = "\"";
  for (const char ch : text) {
    // With a signed char, a UTF-8 byte such as 0xC3 would be negative, count as below 0x20 and be
    // escaped.
    const unsigned char c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          char escaped[8];
          std::snprintf(escaped, sizeof escaped, "\\u%04X", static_cast<unsigned>(c));
          out += escaped;
        } else {
          out += ch;
        }
    }
  }
  return out + "\"";
}

void JsonObject::Name(const char* name) {
  if (!m_Members.empty()) m_Members += ",";
  m_Members += JsonString(name) + ":";
}

JsonObject& JsonObject::Add(const char* name, const std::string& text) {
  Name(name);
  m_Members += JsonString(text);
  return *this;
}

// Without this overload a string literal would pick the bool one, since pointer to bool ranks
// ahead of a conversion to std::string.
JsonObject& JsonObject::Add(const char* name, const char* text) { return Add(name, std::string(text)); }

JsonObject& JsonObject::Add(const char* name, long long number) {
  Name(name);
  m_Members += std::to_string(number);
  return *this;
}

JsonObject& JsonObject::Add(const char* name, bool value) {
  Name(name);
  m_Members += value ? "true" : "false";
  return *this;
}

JsonObject& JsonObject::AddNull(const char* name) {
  Name(name);
  m_Members += "null";
  return *this;
}

// json goes in unchecked: an empty or malformed text spoils the whole object.
JsonObject& JsonObject::AddRaw(const char* name, const std::string& json) {
  Name(name);
  m_Members += json;
  return *this;
}

JsonArray& JsonArray::AddRaw(const std::string& json) {
  if (!m_Items.empty()) m_Items += ",";
  m_Items += json;
  return *this;
}
