// A test shared by the ways a connection takes over indexes another
// connection built: published read models and exported index snapshots.
#pragma once

#include <string>

namespace vmn::engine::conn {

// Whether `map` holds a built record for `table`.
template <class Map>
bool built_in(const Map& map, const std::string& table) {
  auto it = map.find(table);
  return it != map.end() && it->second.built;
}

}  // namespace vmn::engine::conn
