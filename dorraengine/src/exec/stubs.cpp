// Executor entry points whose statements are not supported yet. Each one is
// replaced, and removed from here, when its statement kind lands.
#include "vmn/engine/exec.hpp"

namespace vmn::engine::exec {

Result<WriteOutcome> execute_update(const UpdateStmt&, Store&, MetaCache&, const Catalog&,
                                    const RootPageMap&, std::vector<Value>, NamedParams, bool,
                                    TableCaches) {
  return op_error("UPDATE is not supported yet");
}

Result<WriteOutcome> execute_delete(const DeleteStmt&, Store&, MetaCache&, const Catalog&,
                                    const RootPageMap&, std::vector<Value>, NamedParams, bool,
                                    TableCaches) {
  return op_error("DELETE is not supported yet");
}

}  // namespace vmn::engine::exec
