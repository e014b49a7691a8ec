/*
 * Reads JSON by recursive descent into a tree of JsonValue nodes and looks members up in that
 * tree. parseJson finds the first bracket and starts a Parser there; value() picks a reader by the
 * next character, and the array and object readers call it again for their contents. All readers
 * share one position, which moves only forward, so after a failure it lies close to the fault and
 * serves as the reported offset.
 */
#include "bench/json.h"

#include <cstdlib>
#include <cstring>

namespace bench {
namespace {

class Parser {
 public:
  explicit Parser(const std::string& text, std::size_t start) : s_(text), i_(start) {}

  // Expects a freshly constructed out, since null and false rely on its default fields. The
  // outermost value has depth 0 and anything deeper than 64 is refused, which bounds the recursion
  // on the call stack.
  bool value(JsonValue& out, int depth) {
    if (depth > 64) return fail();
    skipSpace();
    if (i_ >= s_.size()) return fail();
    char c = s_[i_];
    if (c == '{') return object(out, depth);
    if (c == '[') return array(out, depth);
    if (c == '"') {
      out.kind = JsonValue::String;
      return string(out.text);
    }
    if (literal("true")) {
      out.kind = JsonValue::Bool;
      out.boolean = true;
      return true;
    }
    if (literal("false")) {
      out.kind = JsonValue::Bool;
      return true;
    }
    if (literal("null")) return true;
    return number(out);
  }

  std::size_t offset() const { return i_; }

 private:
  bool fail() { return false; }

  void skipSpace() {
    while (i_ < s_.size() && std::strchr(" \t\r\n", s_[i_]) && s_[i_] != '\0') ++i_;
  }

  // Moves the position only on a full match, so the caller can try the next word from the same
  // place.
  bool literal(const char* word) {
    std::size_t n = std::strlen(word);
    if (s_.compare(i_, n, word) != 0) return false;
    i_ += n;
    return true;
  }

  // strtod stops at the first character that is not part of a number, and the end pointer tells
  // how far to advance. No progress means no number, which is also how a stray '}' or ']' in place
  // of a value is rejected.
  bool number(JsonValue& out) {
    const char* begin = s_.c_str() + i_;
    char* end = nullptr;
    double v = std::strtod(begin, &end);
    if (end == begin) return fail();
    i_ += std::size_t(end - begin);
    out.kind = JsonValue::Number;
    out.number = v;
    return true;
  }

  // Called with the position on the opening quote; succeeds only after consuming the closing one.
  bool string(std::string& out) {
    ++i_;  // opening quote
    while (i_ < s_.size()) {
      char c = s_[i_++];
      if (c == '"') return true;
      if (c != '\\') {
        out += c;
        continue;
      }
      if (i_ >= s_.size()) return fail();
      char e = s_[i_++];
      switch (e) {
        case 'n': out += '\n'; break;
        case 't': out += '\t'; break;
        case 'r': out += '\r'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'u':
          if (i_ + 4 > s_.size()) return fail();
          i_ += 4;
          out += '?';
          break;
        default: out += e; break;  // \" \\ \/
      }
    }
    return fail();
  }

  // The empty array is handled before the loop because the loop demands a value first. For the
  // same reason "[1,]" fails: after the comma, ']' is not a value.
  bool array(JsonValue& out, int depth) {
    out.kind = JsonValue::Array;
    ++i_;
    skipSpace();
    if (i_ < s_.size() && s_[i_] == ']') {
      ++i_;
      return true;
    }
    for (;;) {
      JsonValue item;
      if (!value(item, depth + 1)) return false;
      out.items.push_back(std::move(item));
      skipSpace();
      if (i_ >= s_.size()) return fail();
      if (s_[i_] == ',') {
        ++i_;
        continue;
      }
      if (s_[i_] == ']') {
        ++i_;
        return true;
      }
      return fail();
    }
  }

  bool object(JsonValue& out, int depth) {
    out.kind = JsonValue::Object;
    ++i_;
    skipSpace();
    if (i_ < s_.size() && s_[i_] == '}') {
      ++i_;
      return true;
    }
    for (;;) {
      skipSpace();
      if (i_ >= s_.size() || s_[i_] != '"') return fail();
      std::string name;
      if (!string(name)) return false;
      skipSpace();
      if (i_ >= s_.size() || s_[i_] != ':') return fail();
      ++i_;
      JsonValue item;
      if (!value(item, depth + 1)) return false;
      // A repeated name overwrites the earlier value.
      out.members[name] = std::move(item);
      skipSpace();
      if (i_ >= s_.size()) return fail();
      if (s_[i_] == ',') {
        ++i_;
        continue;
      }
      if (s_[i_] == '}') {
        ++i_;
        return true;
      }
      return fail();
    }
  }

  // Held by reference, so the text must outlive the parser.
  const std::string& s_;
  std::size_t i_;
};

}  // namespace

// The pointer refers into this object's map and is valid only while that entry exists.
const JsonValue* JsonValue::member(const std::string& name) const {
  if (kind != Object) return nullptr;
  auto it = members.find(name);
  return it == members.end() ? nullptr : &it->second;
}

// An empty path returns this value itself.
const JsonValue* JsonValue::path(const std::vector<std::string>& names) const {
  const JsonValue* v = this;
  for (const std::string& n : names) {
    v = v->member(n);
    if (!v) return nullptr;
  }
  return v;
}

std::optional<JsonValue> parseJson(const std::string& text, std::string* error) {
  std::size_t start = text.find_first_of("{[");
  if (start == std::string::npos) {
    if (error) *error = "no JSON object or array in the text";
    return std::nullopt;
  }
  Parser p(text, start);
  JsonValue v;
  // Parsing stops at the end of the first value, so text after the report is ignored.
  if (!p.value(v, 0)) {
    if (error) *error = "JSON syntax error near byte " + std::to_string(p.offset());
    return std::nullopt;
  }
  return v;
}

}  // namespace bench
