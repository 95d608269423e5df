// Text helpers of the statement router: Unicode white space and the ASCII
// upper-casing by which statements are routed.
#pragma once

#include <string>
#include <string_view>

namespace vmn::engine {
struct Statement;
}

namespace vmn::engine::conn {

// True for a parsed statement that writes (INSERT, UPDATE, DELETE, any
// schema statement but a PRAGMA).
bool writes(const Statement& st);

// Byte length of the white-space character (Unicode White_Space, UTF-8)
// starting at `s[i]`, or 0.
size_t space_at(std::string_view s, size_t i);
// Byte length of the white-space character ending just before `s[end]`, or 0.
size_t space_before(std::string_view s, size_t end);

std::string_view trim(std::string_view s);
std::string_view trim_end(std::string_view s);
// Only a-z change; every other byte stays.
std::string ascii_upper(std::string_view s);
// The routing word of step "first word": trailing ';' removed, then trailing
// white space, then everything up to the first white space.
std::string_view first_word(std::string_view upper);

}  // namespace vmn::engine::conn
