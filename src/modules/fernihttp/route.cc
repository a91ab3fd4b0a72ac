#include "modules/fernihttp/route.h"

namespace ferni::fernihttp {

bool Route::Empty() const { return group.empty() && match.empty() && handle.empty() && !terminal; }

}  // namespace ferni::fernihttp
