// libFuzzer target for SELECT (and whatever else the dispatcher runs): the
// input is a script, one step per line, run on a fresh store file:
//   row <v>, <v>, ...    a row of t written through the store (NULL,
//                        integers, floats, 'text', x'hex')
//   raw <hex>            record bytes of t as given (possibly damaged)
//   ? <v>, <v>, ...      positional parameters of the next statement
//   reopen               closes and reopens the connection
//   anything else        a statement for BackingConnection::execute
// Checked:
//  - no statement fails with anything but an Operational or Programming
//    error (a damaged record reads as "row decode: ..."; the file itself is
//    never damaged, so no storage error may appear);
//  - when both succeed, COUNT(*) of t equals the rows of SELECT * FROM t;
//  - at the end every tree of the file passes the integrity check, and no
//    page belongs to two trees.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "vmn/engine/catalog/meta.hpp"
#include "vmn/engine/conn/conn.hpp"
#include "vmn/store/check.hpp"
#include "vmn/store/codec.hpp"

using namespace vmn::engine;
namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(const char* what, const std::string& detail) {
  std::fprintf(stderr, "select fuzz: %s\n%s\n", what, detail.c_str());
  std::abort();
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::vector<uint8_t> hex_bytes(std::string_view s) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < s.size(); i += 2) {
    int hi = hex_digit(s[i]), lo = hex_digit(s[i + 1]);
    if (hi < 0 || lo < 0) break;
    out.push_back(static_cast<uint8_t>(hi * 16 + lo));
  }
  return out;
}

Value parse_value(std::string_view t) {
  t = trim(t);
  if (t.empty() || t == "NULL") return Value();
  if (t.size() >= 2 && t.front() == '\'' && t.back() == '\'') {
    return Value::text(std::string(t.substr(1, t.size() - 2)));
  }
  if (t.size() >= 3 && t[0] == 'x' && t[1] == '\'' && t.back() == '\'') {
    return Value::blob(hex_bytes(t.substr(2, t.size() - 3)));
  }
  std::string s(t);
  char* end = nullptr;
  long long i = std::strtoll(s.c_str(), &end, 10);
  if (end && *end == 0) return Value::integer(i);
  double d = std::strtod(s.c_str(), &end);
  if (end && *end == 0) return Value::real(d);
  return Value::text(s);
}

std::vector<Value> parse_values(std::string_view s) {
  std::vector<Value> out;
  while (!s.empty() && out.size() < 8) {
    size_t comma = s.find(',');
    out.push_back(parse_value(s.substr(0, comma)));
    if (comma == std::string_view::npos) break;
    s.remove_prefix(comma + 1);
  }
  return out;
}

class Script {
 public:
  explicit Script(std::string path) : path_(std::move(path)) {
    open();
    run("CREATE TABLE t (a INTEGER, b TEXT, c REAL, vec_label INTEGER)");
  }

  void step(std::string_view line) {
    line = trim(line);
    if (line.empty()) return;
    if (line == "reopen") {
      conn_.reset();
      open();
    } else if (line.starts_with("row ")) {
      put(vmn::store::codec::encode_record(parse_values(line.substr(4))));
    } else if (line.starts_with("raw ")) {
      put(hex_bytes(line.substr(4)));
    } else if (line.starts_with("? ")) {
      params_ = parse_values(line.substr(2));
    } else {
      run(line);
    }
  }

  void finish() {
    auto count = conn_->execute("SELECT COUNT(*) FROM t");
    auto all = conn_->execute("SELECT * FROM t");
    if (count && all && !count->rows.empty() &&
        count->rows[0].values.at(0) != Value::integer(static_cast<int64_t>(all->rows.size()))) {
      fail("COUNT(*) differs from the rows of SELECT *", "");
    }
    // The whole file: the meta tree and every table, each checked with every
    // page of the others (and page 2, kept by the store) counted as
    // reachable; no page may belong to two trees.
    auto& pager = conn_->store->pager();
    auto db_size = pager.header_u32(vmn::store::HDR_PAGE_COUNT);
    if (!db_size) fail("page count", db_size.error().to_string());
    std::vector<uint32_t> roots = {kMetaRoot};
    for (const auto& [name, root] : conn_->table_roots) roots.push_back(root);
    std::vector<std::vector<uint32_t>> pages;
    std::set<uint32_t> held;
    for (uint32_t root : roots) {
      pages.push_back(vmn::store::check::tree_pages(pager, root, *db_size));
      for (uint32_t p : pages.back()) {
        if (!held.insert(p).second) fail("page held by two trees", std::to_string(p));
      }
    }
    for (size_t i = 0; i < roots.size(); ++i) {
      std::vector<uint32_t> others = {2};
      for (size_t j = 0; j < roots.size(); ++j) {
        if (j != i) others.insert(others.end(), pages[j].begin(), pages[j].end());
      }
      auto problems = vmn::store::check::check_file(pager, roots[i], others);
      if (!problems) fail("integrity check", problems.error().to_string());
      if (!problems->empty()) fail("integrity", problems->front());
    }
  }

 private:
  void open() {
    auto c = BackingConnection::open(path_);
    if (!c) fail("open", c.error().to_string());
    conn_.emplace(std::move(*c));
  }

  void run(std::string_view sql) {
    auto r = conn_->execute(sql, std::move(params_));
    params_.clear();
    if (r) return;
    ErrorClass cls = r.error().error_class();
    if (cls != ErrorClass::Operational && cls != ErrorClass::Programming) {
      fail("unexpected error class", std::string(sql) + "\n" + r.error().to_string());
    }
  }

  void put(const std::vector<uint8_t>& record) {
    auto root = conn_->table_roots.find("t");
    if (root == conn_->table_roots.end()) return;
    auto tree = conn_->store->tree(root->second);
    auto max = tree.max_key();
    if (!max) fail("max_key", max.error().to_string());
    int64_t key = max->value_or(0) + 1;
    if (auto r = tree.insert(key, record); !r) fail("insert", r.error().to_string());
  }

  std::string path_;
  std::optional<BackingConnection> conn_;
  std::vector<Value> params_;
};

fs::path work_dir() {
  static const fs::path dir = [] {
    fs::path base = fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    fs::path d = base / ("dorraengine_fuzz_select_" + std::to_string(::getpid()));
    fs::create_directories(d);
    return d;
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fs::path dir = work_dir();
  for (const auto& e : fs::directory_iterator(dir)) fs::remove_all(e.path());
  std::string_view input(reinterpret_cast<const char*>(data), size);
  Script script((dir / "records.db").string());
  size_t steps = 0;
  while (!input.empty() && steps++ < 48) {
    size_t nl = input.find('\n');
    script.step(input.substr(0, nl));
    input.remove_prefix(nl == std::string_view::npos ? input.size() : nl + 1);
  }
  script.finish();
  return 0;
}
