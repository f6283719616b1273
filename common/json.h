// A JSON writer for the run report: one object, its members written in order, nested objects
// and arrays, two spaces of indentation. Strings are escaped; numbers that are not finite are
// written as null.
#pragma once

#include <cstdint>
#include <string>

namespace mux {

class json_writer {
 public:
  // Opens an object or an array: as a member named `key`, or as an element when it is null.
  void open_object(const char* key = nullptr);
  void open_array(const char* key = nullptr);
  // Closes the object or array opened last.
  void close();

  // A member (or, with a null key, an element) of each kind.
  void string(const char* key, const std::string& value);
  void integer(const char* key, int64_t value);
  void number(const char* key, double value, int decimals = 3);
  void boolean(const char* key, bool value);
  void null(const char* key);

  // The text written so far; whole once every object and array is closed.
  const std::string& text() const { return text_; }

 private:
  void begin_value(const char* key);
  void open(const char* key, char bracket);

  std::string text_;
  std::string closers_;  // the brackets still to close, innermost last
  bool first_ = true;    // no member written yet in the innermost object or array
};

// `value` as a JSON string literal, in quotes.
std::string json_quoted(const std::string& value);

}  // namespace mux
