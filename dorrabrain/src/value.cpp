// Debug text of Value.
#include <cstdio>

#include "vmn/store/value.hpp"

namespace vmn::store {

// Floats print with 17 significant digits, enough to tell any two doubles apart. Text escapes only
// quotes and backslashes. Blob bytes print as comma-separated decimal numbers.
std::string Value::debug() const {
  switch (kind()) {
    case Kind::Null: return "Null";
    case Kind::Int: return "Int(" + std::to_string(as_int()) + ")";
    case Kind::Float: {
      char buf[64];
      std::snprintf(buf, sizeof buf, "%.17g", as_float());
      return std::string("Float(") + buf + ")";
    }
    case Kind::Text: {
      std::string out = "Text(\"";
      for (char c : as_text()) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
      }
      return out + "\")";
    }
    case Kind::Blob: {
      std::string out = "Blob([";
      bool first = true;
      for (auto b : as_blob()) {
        if (!first) out += ", ";
        first = false;
        out += std::to_string(b);
      }
      return out + "])";
    }
  }
  // Reached only for a kind that none of the cases above covers.
  return "?";
}

}  // namespace vmn::store
