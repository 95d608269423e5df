/*
 * Runs a driver script line by line against one store file. Runner::run hands each line to step,
 * which sorts it into statement text, a parameter line, .many or a directive. The pending
 * statement runs in flush: at a blank or comment line, the next statement, any directive other
 * than .many, a script error or the end of the script. Connections are kept in a map by number,
 * opened by .open and chosen by .use. Each result or error is rendered by show or error_line and
 * added to the single output string that run_script returns.
 */
#include "script_driver.hpp"

#include <map>
#include <memory>
#include <optional>
#include <sstream>

#include <stdlib.h>

#include "script_values.hpp"
#include "vmn/store/check.hpp"
#include "vmn/engine/conn/conn.hpp"

namespace vmn::engine::tools {

namespace {

// A Storage error also carries its corruption() value in brackets after the class name.
std::string class_name(const EngineError& e) {
  switch (e.error_class()) {
    case ErrorClass::Operational: return "Operational";
    case ErrorClass::Programming: return "Programming";
    case ErrorClass::Storage: return "Storage[" + std::to_string(e.corruption()) + "]";
    case ErrorClass::StorageIo: return "StorageIo";
    case ErrorClass::SnapshotFence: return "SnapshotFence";
  }
  return "?";
}

std::string error_line(const EngineError& e) {
  return "error " + class_name(e) + ": " + e.message() + "\n";
}

// Columns and rows print only when the result has either, and rowcount and lastrowid only when
// set. A result with no columns, no rows, rowcount -1 and no lastrowid prints "ok". One with only
// rowcount 1 and lastrowid 5 prints just those two lines.
std::string show(const ExecResult& r) {
  std::string out;
  // A query that matched no rows still prints its columns line.
  if (!r.columns->empty() || !r.rows.empty()) {
    out += "columns:";
    for (size_t i = 0; i < r.columns->size(); ++i) out += (i ? " | " : " ") + (*r.columns)[i];
    out += "\n";
    for (auto& row : r.rows) {
      out += "row:";
      for (size_t i = 0; i < row.values.size(); ++i)
        out += (i ? " | " : " ") + row.values[i].debug();
      out += "\n";
    }
  }
  if (r.rowcount != -1) out += "rowcount: " + std::to_string(r.rowcount) + "\n";
  if (r.lastrowid) out += "lastrowid: " + std::to_string(*r.lastrowid) + "\n";
  return out.empty() ? "ok\n" : out;
}

// Checks the meta tree and every table's tree, each with the pages of all the
// others (and page 2, the store's own) counted as reachable, so a page that
// no tree holds is reported orphaned; a page that two trees hold is reported
// shared.
std::string integrity(BackingConnection& c) {
  std::string out;
  // Maps each root page to every name using it; more than one name means a shared root, reported
  // in the second pass.
  std::map<uint32_t, std::vector<std::string>> by_root;
  by_root[kMetaRoot].push_back("(meta)");
  for (auto& [name, root] : c.table_roots) by_root[root].push_back(name);
  auto db_size = c.store->pager().header_u32(vmn::store::HDR_PAGE_COUNT);
  if (!db_size) return "integrity: " + EngineError::from_storage(std::move(db_size.error())).to_string() + "\n";
  std::map<uint32_t, uint32_t> holder;  // page -> the first root whose tree holds it
  // Each page goes to the first root, in ascending root order, whose walk reaches it. A later tree
  // that reaches the same page is reported together with the first holder's name.
  for (auto& [root, names] : by_root) {
    for (uint32_t p : vmn::store::check::tree_pages(c.store->pager(), root, *db_size)) {
      auto [at, first] = holder.emplace(p, root);
      if (!first)
        out += "page " + std::to_string(p) + " shared by " + by_root[at->second].front() + " and " +
               names.front() + "\n";
    }
  }
  for (auto& [root, names] : by_root) {
    if (names.size() > 1) {
      out += "shared root " + std::to_string(root) + ":";
      for (auto& n : names) out += " " + n;
      out += "\n";
    }
    // Pages held by the other trees, plus page 2, are passed as reachable, so check_file does not
    // call them orphaned. Page 2 is skipped in the loop so it is listed once.
    std::vector<uint32_t> others = {2};
    for (auto& [p, tree] : holder)
      if (tree != root && p != 2) others.push_back(p);
    auto problems = vmn::store::check::check_file(c.store->pager(), root, others);
    // A failed check is printed for this tree and the walk goes on to the next root.
    if (!problems) {
      out += "integrity of " + names.front() + ": " +
             EngineError::from_storage(std::move(problems.error())).to_string() + "\n";
      continue;
    }
    for (auto& p : *problems) out += "integrity of " + names.front() + ": " + p + "\n";
  }
  return out.empty() ? "integrity ok\n" : out;
}

// Holds one script run's state: the numbered connections, the current number, the statement and
// parameter line being gathered, and the output so far.
class Runner {
 public:
  explicit Runner(std::string path) : path_(std::move(path)) {}

  // Lines count from 1 for the error message. A trailing \r is dropped so CRLF scripts parse
  // alike, and leading blanks and tabs are skipped.
  std::string run(std::string_view script) {
    std::istringstream in{std::string(script)};
    std::string line;
    size_t line_no = 0;
    while (std::getline(in, line)) {
      ++line_no;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      std::string_view l(line);
      size_t lead = l.find_first_not_of(" \t");
      // A blank or comment line ends the pending statement, so statements separated by blank lines
      // each print their own block.
      if (lead == std::string_view::npos || l[lead] == '#') {
        flush();
        continue;
      }
      l.remove_prefix(lead);
      // On the first step error the pending statement still runs, then the error line is added and
      // the rest of the script is not read.
      std::string err = step(l);
      if (!err.empty()) {
        flush();
        out_ += "script error at line " + std::to_string(line_no) + ": " + err + "\n";
        return out_;
      }
    }
    flush();
    return out_;
  }

 private:
  // A new statement line first runs the one before it. Continuation and parameter lines add to the
  // pending statement and need one to exist. ".many" is matched before the general directive
  // branch so it takes the pending statement itself rather than flushing it.
  std::string step(std::string_view l) {
    if (l.starts_with("> ") || l == ">") {
      flush();
      auto text = unescape(l.size() > 2 ? l.substr(2) : "");
      if (!text) return text.error();
      sql_ = std::move(*text);
      return {};
    }
    if (l.starts_with("| ") || l == "|") {
      if (!sql_) return "continuation without a statement";
      auto text = unescape(l.size() > 2 ? l.substr(2) : "");
      if (!text) return text.error();
      *sql_ += "\n" + *text;
      return {};
    }
    if (l.starts_with("?")) {
      if (!sql_) return "parameters without a statement";
      if (params_) return "second parameter line";
      auto p = parse_params(l.substr(1));
      if (!p) return p.error();
      params_ = std::move(*p);
      return {};
    }
    if (l.starts_with(".many")) return many(l.substr(5));
    if (l.starts_with(".")) {
      flush();
      return directive(l.substr(1));
    }
    return "unknown line";
  }

  // The statement above through executemany, once per row: the row's number
  // (from 0) is added to every integer of its parameter line.
  std::string many(std::string_view arg) {
    if (!sql_) return ".many without a statement";
    // The statement and its parameters are taken out before the checks below, so a rejected .many
    // leaves nothing pending.
    ParamLine params = params_ ? std::move(*params_) : ParamLine{};
    std::string sql = std::move(*sql_);
    sql_.reset();
    params_.reset();
    if (params.named) return ".many takes positional parameters only";
    int64_t count = 0;
    std::istringstream{std::string(arg)} >> count;
    // A missing or non-numeric count reads as 0 and is rejected.
    if (count <= 0) return ".many needs a row count";
    std::vector<std::vector<Value>> rows;
    for (int64_t i = 0; i < count; ++i) {
      // Example: parameters 10, 'a', 1.5 with .many 3 give rows (10,'a',1.5), (11,'a',1.5) and
      // (12,'a',1.5).
      std::vector<Value> row = params.positional;
      for (Value& v : row)
        if (v.is_int()) v = Value::integer(v.as_int() + i);
      rows.push_back(std::move(row));
    }
    auto it = conns_.find(current_);
    if (it == conns_.end()) {
      out_ += "no connection " + std::to_string(current_) + "\n";
      return {};
    }
    auto r = it->second.with([&](BackingConnection& c) { return c.executemany(sql, std::move(rows)); });
    out_ += r ? show(*r) : error_line(r.error());
    return {};
  }

  // The named map is passed as parsed, left unset when the line had no named values. Both pending
  // fields are cleared before the lookup, so a statement sent to a missing connection is dropped,
  // and "no connection" is printed instead of a script error.
  void flush() {
    if (!sql_) return;
    std::string sql = std::move(*sql_);
    ParamLine params = params_ ? std::move(*params_) : ParamLine{};
    sql_.reset();
    params_.reset();
    auto it = conns_.find(current_);
    if (it == conns_.end()) {
      out_ += "no connection " + std::to_string(current_) + "\n";
      return;
    }
    auto r = it->second.with([&](BackingConnection& c) {
      return c.execute(sql, std::move(params.positional), std::move(params.named));
    });
    out_ += r ? show(*r) : error_line(r.error());
  }

  // Words split on whitespace; missing arguments stay empty. open, close, use and fail need no
  // connection. The rest run on the current connection while holding its lock until the directive
  // returns.
  std::string directive(std::string_view d) {
    std::istringstream words{std::string(d)};
    std::string name, a, b;
    words >> name >> a >> b;
    auto number = [](const std::string& s, int def) { return s.empty() ? def : std::stoi(s); };
    if (name == "open") {
      if (a != "rw" && a != "ro") return "open needs rw or ro";
      int n = number(b, 1);
      // The old connection with this number is dropped before the new one opens. If the open
      // fails, the number stays empty and current_ is unchanged.
      conns_.erase(n);
      auto c = a == "rw" ? BackingConnection::open(path_) : BackingConnection::open_read_only(path_);
      if (!c) {
        out_ += error_line(c.error());
        return {};
      }
      conns_.emplace(n, SharedConnection(std::move(*c)));
      current_ = n;
      return {};
    }
    if (name == "close") {
      // Without a number the current connection closes. current_ still names it, so later
      // statements print "no connection" until .use or .open.
      conns_.erase(number(a, current_));
      return {};
    }
    if (name == "use") {
      current_ = number(a, 1);
      return {};
    }
    if (name == "fail") {
      // The setting lives in the process environment until .fail without a name, or until
      // run_script returns.
      if (a.empty()) ::unsetenv("DORRA_FAIL_POINT");
      else ::setenv("DORRA_FAIL_POINT", a.c_str(), 1);
      return {};
    }
    auto it = conns_.find(current_);
    if (it == conns_.end()) {
      out_ += "no connection " + std::to_string(current_) + "\n";
      return {};
    }
    auto locked = it->second.lock();
    BackingConnection& c = *locked;
    if (name == "set" && a == "query_only") {
      c.query_only = b == "1";
    } else if (name == "counters") {
      auto& pager = c.store->pager();
      out_ += "page reads " + std::to_string(pager.read_count()) + ", full scans " +
              std::to_string(c.store->full_scan_count()) + ", cells visited " +
              std::to_string(c.store->cells_visited_count()) + "\n";
      // Reset after printing, so each .counters reports only what happened since the previous one.
      pager.reset_read_count();
      c.store->reset_full_scan_count();
      c.store->reset_cells_visited_count();
    } else if (name == "integrity") {
      out_ += integrity(c);
    } else if (name == "tables") {
      for (auto& t : c.catalog.tables) {
        out_ += t.name + "(";
        auto cols = c.catalog.column_names(t.name);
        for (size_t i = 0; cols && i < cols->size(); ++i) out_ += (i ? ", " : "") + (*cols)[i];
        auto root = c.table_roots.find(t.name);
        out_ += ") root " + (root == c.table_roots.end() ? std::string("none")
                                                         : std::to_string(root->second)) + "\n";
      }
    } else if (name == "hwm") {
      auto mark = meta::write_hwm(c.meta_cache, *c.store, a, !c.in_transaction);
      out_ += mark ? "hwm " + a + " " + std::to_string(*mark) + "\n" : error_line(mark.error());
    } else if (name == "cache") {
      out_ += "cache " + std::to_string(c.statement_cache.entries.size()) + " entries, " +
              std::to_string(c.statement_cache.parses) + " parses\n";
    } else if (name == "checkpoint") {
      if (auto ok = c.store->checkpoint(); !ok)
        out_ += error_line(EngineError::from_storage(std::move(ok.error())));
    } else if (name == "wal") {
      if (auto ok = c.store->enable_wal_mode(); !ok)
        out_ += error_line(EngineError::from_storage(std::move(ok.error())));
    } else {
      // An unknown name, or .set with anything but query_only, stops the script as a script error.
      return "unknown directive ." + name;
    }
    return {};
  }

  std::string path_;
  std::map<int, SharedConnection> conns_;
  // Starts at 1, so a script's first .open rw opens connection 1 and makes it current.
  int current_ = 1;
  std::optional<std::string> sql_;
  std::optional<ParamLine> params_;
  std::string out_;
};

}  // namespace

std::string run_script(std::string_view script, const std::string& db_path) {
  Runner runner(db_path);
  std::string out = runner.run(script);
  // Disarmed before the connections close: a script never leaves a fail
  // point armed, not even for its own teardown.
  ::unsetenv("DORRA_FAIL_POINT");
  return out;
}

}  // namespace vmn::engine::tools
