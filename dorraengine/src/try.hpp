// Early-return helpers for std::expected chains inside the engine sources.
#pragma once

#include <expected>

// Evaluates `expr` (any std::expected) and returns its error from the caller.
#define DE_TRY(expr)                                                   \
  do {                                                                 \
    if (auto _de_r = (expr); !_de_r) return std::unexpected(std::move(_de_r).error()); \
  } while (0)

// Declares `var` as the std::expected result of `expr`, returning its error.
#define DE_LET(var, expr)                                              \
  auto var = (expr);                                                   \
  if (!var) return std::unexpected(std::move(var).error())
