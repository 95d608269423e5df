// Runs (script, expected output) cases through the engine's script driver,
// each in a fresh temporary directory. Engine test files add their own tables:
//
//   const ScriptCase kCases[] = {{"name", R"(...script...)", R"(...output...)"}};
//   TEST(SelectScripts, All) { expect_scripts(kCases); }
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <span>
#include <string>

#include "script_driver.hpp"

namespace vmn::engine::testing {

struct ScriptCase {
  const char* name;
  const char* script;
  const char* expected;
};

// A directory removed with everything in it when the object goes.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vmn-engine-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data()) ? tmpl : std::string();
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Drops the leading newline of a raw-string table entry.
inline std::string_view body(const char* s) {
  std::string_view v(s);
  if (!v.empty() && v.front() == '\n') v.remove_prefix(1);
  return v;
}

inline void expect_script(const ScriptCase& c) {
  SCOPED_TRACE(c.name);
  TempDir dir;
  EXPECT_EQ(tools::run_script(body(c.script), dir.file("records.db")), body(c.expected));
}

inline void expect_scripts(std::span<const ScriptCase> cases) {
  for (const auto& c : cases) expect_script(c);
}

}  // namespace vmn::engine::testing
