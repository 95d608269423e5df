// Propagation of an embedder Result's error (GNU statement expression).
#pragma once

#include <expected>
#include <utility>

// Expression-form unwrap of a Result: evaluates the argument once, returns its error from the
// enclosing function, and otherwise yields the moved-out value.
#define VMN_EMBED_TRY_T(...)                                              \
  ({                                                                      \
    auto&& vmn_embed_r_ = (__VA_ARGS__);                                  \
    if (!vmn_embed_r_) return std::unexpected(std::move(vmn_embed_r_).error()); \
    std::move(vmn_embed_r_).value();                                      \
  })
