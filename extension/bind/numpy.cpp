// The one translation unit that owns the NumPy C API table.
#define VMN_NUMPY_IMPL
#include "vmn/numpy.hpp"

namespace vmn::py {

static int numpy_init() {
  import_array1(-1);
  return 0;
}

Status numpy_ready() {
  static bool ready = false;
  if (ready) return {};
  if (numpy_init() < 0) return fetched();
  ready = true;
  return {};
}

}  // namespace vmn::py
