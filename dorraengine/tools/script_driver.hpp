// The engine's script driver: runs a script of SQL statements and directives
// against one store file and gives back what each step printed. A test tool,
// built only with the tests; the script tables of the engine's tests and the
// `dorraengine_script` command run through it.
//
// Script lines:
//   # comment                      (blank lines are skipped)
//   > SQL text                     a statement on the current connection; the
//                                  text after "> " is taken verbatim, with the
//                                  escapes \t \n \r \\ and \xHH
//   | more SQL                     continues the statement on a new line
//   .many N                        runs the statement above through
//                                  executemany with N rows: row i is its
//                                  parameter line with i added to each integer
//   ? v1, v2, :name=v3             parameters of the statement above: NULL,
//                                  integers (int64 ends included), floats,
//                                  NaN, inf, -inf, 'text' ('' for a quote),
//                                  x'00ff' blobs; a bare "?" gives an empty
//                                  named map as well, "? []" only an empty list
//   .open rw|ro [N]                (re)opens connection N (default 1); on
//                                  failure prints the error
//   .close [N]                     closes connection N
//   .use N                         later statements run on connection N
//   .set query_only 0|1            sets the flag on the current record
//   .counters                      prints and resets the store counters
//   .integrity                     checks every tree, each with the pages of
//                                  the others counted as reachable; reports
//                                  pages no tree holds, pages two trees hold
//                                  and names that share a root page
//   .cache                         prints the statement cache's size and parses
//   .checkpoint                    merges the write-ahead log into the file
//   .wal                           switches the store to write-ahead-log mode
//   .fail [NAME]                   arms the store's fail point NAME (test
//                                  builds only); without a name, disarms it
//
// Output, one block per statement: "ok" for an empty result; else
// "columns: a | b", one "row: v1 | v2" per row (Value::debug), "rowcount: N"
// when it is not -1 and "lastrowid: N" when present; an error prints
// "error <class>: <message>".
//
// Thread-safety: a call owns its connections; calls are independent.
#pragma once

#include <string>
#include <string_view>

namespace vmn::engine::tools {

std::string run_script(std::string_view script, const std::string& db_path);

}  // namespace vmn::engine::tools
