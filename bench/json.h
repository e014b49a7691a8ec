// A small JSON reader, enough for the reports of fio: objects, arrays,
// strings (with the usual escapes; \u escapes become '?'), numbers, true,
// false and null.
#ifndef BENCH_JSON_H
#define BENCH_JSON_H

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace bench {

struct JsonValue {
  enum Kind { Null, Bool, Number, String, Array, Object } kind = Null;
  bool boolean = false;
  double number = 0;
  std::string text;
  std::vector<JsonValue> items;
  std::map<std::string, JsonValue> members;

  // The member of an object, or nullptr (also when this is not an object).
  const JsonValue* member(const std::string& name) const;
  // Follows a path of member names; nullptr when any step is missing.
  const JsonValue* path(const std::vector<std::string>& names) const;
};

// Parses the first JSON value that starts at the first '{' or '[' of `text`
// (fio may print warning lines before its report). nullopt on a syntax
// error, with `error` (when given) naming the byte offset.
std::optional<JsonValue> parseJson(const std::string& text, std::string* error = nullptr);

}  // namespace bench

#endif  // BENCH_JSON_H
