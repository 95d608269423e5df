// Early return of a std::expected's error: the one propagation pair every
// component uses.
#pragma once

#include <expected>
#include <utility>

// VMN_TRY(expr): evaluates `expr` (any std::expected); on error returns that
// error from the enclosing function, else the whole expression is the value
// (a GNU statement expression, so it nests inside other expressions).
#define VMN_TRY(...)                                                        \
  ({                                                                        \
    auto&& vmn_try_r_ = (__VA_ARGS__);                                      \
    if (!vmn_try_r_) return std::unexpected(std::move(vmn_try_r_).error()); \
    std::move(vmn_try_r_).value();                                          \
  })

// VMN_LET(var, expr): declares `var` as the std::expected result of `expr`
// and returns its error from the enclosing function.
#define VMN_LET(var, ...)   \
  auto var = (__VA_ARGS__); \
  if (!var) return std::unexpected(std::move(var).error())
