#include "ferni/process_runtime.h"

namespace ferni {

lib::async::Runtime& ProcessRuntime() {
  // Never destroyed: tasks may still run while static objects go away at exit;
  // the exit sequence stops it explicitly.
  static lib::async::Runtime* runtime = new lib::async::Runtime();
  return *runtime;
}

}  // namespace ferni
