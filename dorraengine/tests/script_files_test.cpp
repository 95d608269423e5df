// The engine's behaviour cases kept as plain script files in tests/scripts/,
// one GoogleTest test per case (suite "Script_<file>"), each run through the
// script driver in a fresh directory. A case is added by editing a file; the
// build relinks this binary so that ctest lists it.
//
// A .script file:
//   # comment                 anywhere outside a case's expected output
//   === name of the case      starts a case
//   @key <columns>            optional, right after the name: see below
//   @sqlite3                  optional: sqlite3 answers the case alike, and
//                             the Python differential test replays it
//   .open rw                  the script, in the driver's syntax
//   > SELECT ...              (see tools/script_driver.hpp)
//   ---                       ends the script
//   columns: ...              the expected output, up to the next "===";
//   row: ...                  blank and "#" lines in it are skipped
//
// A case with "@key <columns>" checks that a conflict clause answers alike
// however the UNIQUE-key map was built. The script's second ".open rw" splits
// it into a setup and the statements under test. It runs as written (the
// statements build the map by scanning the setup rows), then again without
// the reopen and with the setup's first INSERT sent through
// ON CONFLICT (<columns>) DO NOTHING (the map is built while the table is
// empty, so later rows must enter it themselves). Both runs must print the
// expected output for the statements under test and no error in the setup.
//
// A case whose script arms a fail point (".fail") is skipped in a build
// without VMN_TEST_HOOKS.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "script_driver.hpp"
#include "script_harness.hpp"

namespace vmn::engine::testing {
namespace {

struct FileCase {
  std::string name;
  std::string key;  // "@key" columns; empty for a plain case
  std::string script;
  std::string expected;
};

bool starts_with(const std::string& s, std::string_view p) { return s.compare(0, p.size(), p) == 0; }

// The cases of one file, or a message saying what is wrong with it.
std::vector<FileCase> parse_cases(std::istream& in, std::string& error) {
  std::vector<FileCase> cases;
  enum { Outside, Script, Expected } at = Outside;
  std::string line;
  for (int n = 1; std::getline(in, line); ++n) {
    if (starts_with(line, "=== ")) {
      cases.push_back({line.substr(4), "", "", ""});
      at = Script;
    } else if (at == Outside) {
      if (!line.empty() && line[0] != '#') error = "line " + std::to_string(n) + ": text before the first case";
    } else if (at == Script && line == "---") {
      at = Expected;
    } else if (at == Script) {
      if (starts_with(line, "@key ") && cases.back().script.empty()) cases.back().key = line.substr(5);
      else if (line == "@sqlite3" && cases.back().script.empty()) continue;
      else cases.back().script += line + "\n";
    } else if (!line.empty() && line[0] != '#') {
      cases.back().expected += line + "\n";
    }
  }
  if (at == Script) error = "the last case has no \"---\" line";
  return cases;
}

// The case name as a GoogleTest name: letters, digits and single underscores.
std::string test_name(const std::string& name) {
  std::string out;
  for (char c : name) {
    if (std::isalnum(static_cast<unsigned char>(c))) out += c;
    else if (!out.empty() && out.back() != '_') out += '_';
  }
  while (!out.empty() && out.back() == '_') out.pop_back();
  return out.empty() ? "unnamed" : out;
}

[[maybe_unused]] bool arms_fail_point(const std::string& script) {
  return starts_with(script, ".fail") || script.find("\n.fail") != std::string::npos;
}

void run_plain(const FileCase& c) {
  TempDir dir;
  EXPECT_EQ(tools::run_script(c.script, dir.file("records.db")), c.expected);
}

void run_both_key_maps(const FileCase& c) {
  const std::string reopen = "\n.open rw\n";
  const size_t split = c.script.find(reopen);
  ASSERT_NE(split, std::string::npos) << "an @key case needs a second .open rw";
  const std::string setup = c.script.substr(0, split + 1);
  const std::string under_test = c.script.substr(split + reopen.size());
  const size_t insert = setup.find("\n> INSERT");
  ASSERT_NE(insert, std::string::npos) << "an @key case needs a setup INSERT";
  const size_t eol = setup.find('\n', insert + 1);
  const std::string warm_setup =
      setup.substr(0, eol) + " ON CONFLICT (" + c.key + ") DO NOTHING" + setup.substr(eol);

  for (bool warm : {false, true}) {
    SCOPED_TRACE(warm ? "map built before the rows" : "map built by the statement's scan");
    TempDir dir;
    const std::string out = tools::run_script(warm ? warm_setup + under_test : c.script, dir.file("records.db"));
    ASSERT_GE(out.size(), c.expected.size()) << out;
    EXPECT_EQ(out.substr(out.size() - c.expected.size()), c.expected) << out;
    EXPECT_EQ(out.substr(0, out.size() - c.expected.size()).find("error"), std::string::npos) << out;
  }
}

class ScriptCaseTest : public ::testing::Test {
 public:
  explicit ScriptCaseTest(FileCase c) : case_(std::move(c)) {}
  void TestBody() override {
#ifndef VMN_TEST_HOOKS
    if (arms_fail_point(case_.script)) GTEST_SKIP() << "fail points need a build with -DVMN_TEST_HOOKS=ON";
#endif
    if (case_.key.empty()) run_plain(case_);
    else run_both_key_maps(case_);
  }

 private:
  FileCase case_;
};

class Failing : public ::testing::Test {
 public:
  explicit Failing(std::string why) : why_(std::move(why)) {}
  void TestBody() override { FAIL() << why_; }

 private:
  std::string why_;
};

template <class T, class Arg>
void add_test(const std::string& suite, const std::string& name, const char* file, Arg arg) {
  ::testing::RegisterTest(suite.c_str(), name.c_str(), nullptr, nullptr, file, __LINE__,
                          [arg = std::move(arg)]() -> ::testing::Test* { return new T(arg); });
}

// Registers every case of every file before the tests run.
const bool kRegistered = [] {
  namespace fs = std::filesystem;
  const fs::path dir = VMN_ENGINE_SCRIPTS_DIR;
  std::vector<fs::path> files;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec))
    if (e.path().extension() == ".script") files.push_back(e.path());
  std::sort(files.begin(), files.end());
  if (files.empty()) {
    add_test<Failing>("Script_files", "Found", __FILE__, "no .script files in " + dir.string());
    return true;
  }
  for (const fs::path& file : files) {
    const std::string suite = "Script_" + file.stem().string();
    std::ifstream in(file);
    std::string error;
    std::vector<FileCase> cases = parse_cases(in, error);
    if (!error.empty() || cases.empty()) {
      add_test<Failing>(suite, "Parses", __FILE__, file.string() + ": " + (error.empty() ? "no cases" : error));
      continue;
    }
    std::set<std::string> taken;
    for (FileCase& c : cases) {
      std::string name = test_name(c.name);
      for (int i = 2; !taken.insert(name).second; ++i) name = test_name(c.name) + "_" + std::to_string(i);
      add_test<ScriptCaseTest>(suite, name, __FILE__, std::move(c));
    }
  }
  return true;
}();

}  // namespace
}  // namespace vmn::engine::testing
