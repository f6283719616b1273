/*
 * Builds indented JSON text by appending to one string. Each value first passes begin_value, which
 * writes the separator, indentation and key; closers_ serves as both the bracket stack and the
 * nesting depth. A single first_ flag is enough for all levels, because closing a container always
 * leaves its parent with at least one member.
 */
#include "common/json.h"

#include <cmath>
#include <cstdio>

namespace mux {

std::string json_quoted(const std::string& value) {
  std::string out = "\"";
  // Unsigned, so that bytes from 0x80 up, as in UTF-8 text, do not compare as below 0x20 and are
  // copied unchanged.
  for (unsigned char c : value) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          char escaped[8];
          std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
          out += escaped;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

void json_writer::begin_value(const char* key) {
  if (!closers_.empty()) {
    text_ += first_ ? "\n" : ",\n";
    text_.append(2 * closers_.size(), ' ');
  }
  first_ = false;
  if (key) text_ += json_quoted(key) + ": ";
}

void json_writer::open(const char* key, char bracket) {
  // Runs before the closer is pushed, so the bracket is indented at the parent's depth.
  begin_value(key);
  text_ += bracket;
  closers_ += bracket == '{' ? '}' : ']';
  first_ = true;
}

void json_writer::open_object(const char* key) {
  open(key, '{');
}

void json_writer::open_array(const char* key) {
  open(key, '[');
}

void json_writer::close() {
  if (closers_.empty()) return;
  char closer = closers_.back();
  closers_.pop_back();
  // An empty container closes on the same line, as {} or [].
  if (!first_) {
    text_ += "\n";
    text_.append(2 * closers_.size(), ' ');
  }
  text_ += closer;
  first_ = false;
  if (closers_.empty()) text_ += "\n";
}

void json_writer::string(const char* key, const std::string& value) {
  begin_value(key);
  text_ += json_quoted(value);
}

void json_writer::integer(const char* key, int64_t value) {
  begin_value(key);
  text_ += std::to_string(value);
}

void json_writer::number(const char* key, double value, int decimals) {
  // Checked before begin_value, since null() calls it too and a second call would write the key
  // twice.
  if (!std::isfinite(value)) return null(key);
  begin_value(key);
  char digits[64];
  std::snprintf(digits, sizeof digits, "%.*f", decimals, value);
  text_ += digits;
}

void json_writer::boolean(const char* key, bool value) {
  begin_value(key);
  text_ += value ? "true" : "false";
}

void json_writer::null(const char* key) {
  begin_value(key);
  text_ += "null";
}

}  // namespace mux
