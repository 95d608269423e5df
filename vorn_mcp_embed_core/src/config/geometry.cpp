// Debug text of a Geometry and the shortest round-trip form of a double.
#include <charconv>
#include <cmath>

#include "vmn/embed/geometry.hpp"

namespace vmn::embed {

// std::to_chars gives the shortest digits but its own notation ("1e-05",
// "1e+20", "1"); the messages want "1e-5", "1e20" and "1.0", with exponent
// notation exactly below 1e-4 and from 1e16 up.
std::string shortest_double(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  double mag = std::fabs(v);
  char buf[64];
  if (mag != 0 && (mag < 1e-4 || mag >= 1e16)) {
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string s(buf, r.ptr);
    size_t e = s.find('e');
    std::string mant = s.substr(0, e);
    std::string exp = s.substr(e + 1);
    bool neg = exp[0] == '-';
    size_t i = (exp[0] == '-' || exp[0] == '+') ? 1 : 0;
    while (i + 1 < exp.size() && exp[i] == '0') ++i;
    return mant + "e" + (neg ? "-" : "") + exp.substr(i);
  }
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  std::string s(buf, r.ptr);
  if (s.find('.') == std::string::npos) s += ".0";
  return s;
}

std::string debug_string(const Geometry& g) {
  auto u = [](size_t v) { return std::to_string(v); };
  return "Geometry { vocab_size: " + u(g.vocab_size) + ", hidden_size: " + u(g.hidden_size) +
         ", num_hidden_layers: " + u(g.num_hidden_layers) +
         ", num_attention_heads: " + u(g.num_attention_heads) +
         ", intermediate_size: " + u(g.intermediate_size) + ", max_position: " + u(g.max_position) +
         ", type_vocab_size: " + u(g.type_vocab_size) +
         ", layer_norm_eps: " + shortest_double(g.layer_norm_eps) + " }";
}

}  // namespace vmn::embed
