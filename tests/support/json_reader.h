// A small JSON reader for the tests that check the tool's --json output: it
// parses one whole value (RFC 8259: objects, arrays, strings with their
// escapes, numbers, true, false, null) and refuses anything else, trailing
// text included, so a case sees malformed output as a parse failure rather
// than as a missing member.
#pragma once

#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace jsontest {

struct Value {
  enum Kind { kNull, kBool, kNumber, kString, kArray, kObject } kind = kNull;
  bool boolean = false;
  double number = 0;
  std::string text;
  std::vector<Value> items;
  std::map<std::string, Value> members;

  bool Has(const std::string& name) const { return kind == kObject && members.count(name) != 0; }
  // The member of that name, or a null value when there is none.
  const Value& operator[](const std::string& name) const {
    static const Value none;
    auto it = members.find(name);
    return kind == kObject && it != members.end() ? it->second : none;
  }
};

class Reader {
 public:
  // Parses text; false (with Error()) when it is not exactly one JSON value.
  bool Parse(const std::string& text, Value* out) {
    m_Text = text;
    m_At = 0;
    m_Error.clear();
    if (!ReadValue(out, 0)) return false;
    Blanks();
    if (m_At != m_Text.size()) return Fail("text after the value");
    return true;
  }
  const std::string& Error() const { return m_Error; }

 private:
  bool Fail(const std::string& why) {
    if (m_Error.empty()) m_Error = why + " at offset " + std::to_string(m_At);
    return false;
  }
  void Blanks() {
    while (m_At < m_Text.size() &&
           (m_Text[m_At] == ' ' || m_Text[m_At] == '\t' || m_Text[m_At] == '\n' || m_Text[m_At] == '\r'))
      ++m_At;
  }
  bool Word(const char* word) {
    const std::string w = word;
    if (m_Text.compare(m_At, w.size(), w) != 0) return false;
    m_At += w.size();
    return true;
  }
  bool ReadValue(Value* v, int depth) {
    if (depth > 64) return Fail("nested too deep");
    Blanks();
    if (m_At >= m_Text.size()) return Fail("no value");
    const char c = m_Text[m_At];
    if (c == '{') return ReadObject(v, depth);
    if (c == '[') return ReadArray(v, depth);
    if (c == '"') {
      v->kind = Value::kString;
      return ReadString(&v->text);
    }
    if (Word("true")) {
      v->kind = Value::kBool;
      v->boolean = true;
      return true;
    }
    if (Word("false")) {
      v->kind = Value::kBool;
      return true;
    }
    if (Word("null")) {
      v->kind = Value::kNull;
      return true;
    }
    return ReadNumber(v);
  }
  bool ReadNumber(Value* v) {
    const size_t start = m_At;
    if (m_At < m_Text.size() && m_Text[m_At] == '-') ++m_At;
    auto digits = [&] {
      const size_t from = m_At;
      while (m_At < m_Text.size() && m_Text[m_At] >= '0' && m_Text[m_At] <= '9') ++m_At;
      return m_At - from;
    };
    const size_t whole = digits();
    if (whole == 0) return Fail("not a value");
    if (whole > 1 && m_Text[m_At - whole] == '0') return Fail("a number with a leading zero");
    if (m_At < m_Text.size() && m_Text[m_At] == '.') {
      ++m_At;
      if (digits() == 0) return Fail("no digits after the point");
    }
    if (m_At < m_Text.size() && (m_Text[m_At] == 'e' || m_Text[m_At] == 'E')) {
      ++m_At;
      if (m_At < m_Text.size() && (m_Text[m_At] == '+' || m_Text[m_At] == '-')) ++m_At;
      if (digits() == 0) return Fail("no digits in the exponent");
    }
    v->kind = Value::kNumber;
    v->number = std::strtod(m_Text.substr(start, m_At - start).c_str(), nullptr);
    return true;
  }
  static void AppendUtf8(unsigned code, std::string* out) {
    if (code < 0x80) {
      *out += static_cast<char>(code);
    } else if (code < 0x800) {
      *out += static_cast<char>(0xC0 | (code >> 6));
      *out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
      *out += static_cast<char>(0xE0 | (code >> 12));
      *out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      *out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
      *out += static_cast<char>(0xF0 | (code >> 18));
      *out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
      *out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      *out += static_cast<char>(0x80 | (code & 0x3F));
    }
  }
  bool ReadHex4(unsigned* code) {
    if (m_At + 4 > m_Text.size()) return Fail("a short \\u escape");
    *code = 0;
    for (int i = 0; i < 4; ++i) {
      const char h = m_Text[m_At++];
      unsigned d;
      if (h >= '0' && h <= '9')
        d = static_cast<unsigned>(h - '0');
      else if (h >= 'a' && h <= 'f')
        d = static_cast<unsigned>(h - 'a' + 10);
      else if (h >= 'A' && h <= 'F')
        d = static_cast<unsigned>(h - 'A' + 10);
      else
        return Fail("a bad \\u escape");
      *code = *code * 16 + d;
    }
    return true;
  }
  bool ReadString(std::string* out) {
    ++m_At;  // the opening quote
    out->clear();
    while (m_At < m_Text.size()) {
      const char c = m_Text[m_At++];
      if (c == '"') return true;
      if (static_cast<unsigned char>(c) < 0x20) return Fail("a control character in a string");
      if (c != '\\') {
        *out += c;
        continue;
      }
      if (m_At >= m_Text.size()) break;
      const char e = m_Text[m_At++];
      switch (e) {
        case '"': *out += '"'; break;
        case '\\': *out += '\\'; break;
        case '/': *out += '/'; break;
        case 'b': *out += '\b'; break;
        case 'f': *out += '\f'; break;
        case 'n': *out += '\n'; break;
        case 'r': *out += '\r'; break;
        case 't': *out += '\t'; break;
        case 'u': {
          unsigned code = 0;
          if (!ReadHex4(&code)) return false;
          if (code >= 0xD800 && code < 0xDC00) {
            unsigned low = 0;
            if (!Word("\\u") || !ReadHex4(&low) || low < 0xDC00 || low >= 0xE000) return Fail("a lone surrogate");
            code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
          }
          AppendUtf8(code, out);
          break;
        }
        default: return Fail("an unknown escape");
      }
    }
    return Fail("an unterminated string");
  }
  bool ReadArray(Value* v, int depth) {
    ++m_At;
    v->kind = Value::kArray;
    Blanks();
    if (m_At < m_Text.size() && m_Text[m_At] == ']') {
      ++m_At;
      return true;
    }
    for (;;) {
      Value item;
      if (!ReadValue(&item, depth + 1)) return false;
      v->items.push_back(item);
      Blanks();
      if (m_At < m_Text.size() && m_Text[m_At] == ',') {
        ++m_At;
        continue;
      }
      if (m_At < m_Text.size() && m_Text[m_At] == ']') {
        ++m_At;
        return true;
      }
      return Fail("no ',' or ']' in an array");
    }
  }
  bool ReadObject(Value* v, int depth) {
    ++m_At;
    v->kind = Value::kObject;
    Blanks();
    if (m_At < m_Text.size() && m_Text[m_At] == '}') {
      ++m_At;
      return true;
    }
    for (;;) {
      Blanks();
      if (m_At >= m_Text.size() || m_Text[m_At] != '"') return Fail("no member name");
      std::string name;
      if (!ReadString(&name)) return false;
      if (v->members.count(name) != 0) return Fail("member '" + name + "' twice");
      Blanks();
      if (m_At >= m_Text.size() || m_Text[m_At] != ':') return Fail("no ':' after a member name");
      ++m_At;
      Value member;
      if (!ReadValue(&member, depth + 1)) return false;
      v->members[name] = member;
      Blanks();
      if (m_At < m_Text.size() && m_Text[m_At] == ',') {
        ++m_At;
        continue;
      }
      if (m_At < m_Text.size() && m_Text[m_At] == '}') {
        ++m_At;
        return true;
      }
      return Fail("no ',' or '}' in an object");
    }
  }

  std::string m_Text;
  size_t m_At = 0;
  std::string m_Error;
};

}  // namespace jsontest
