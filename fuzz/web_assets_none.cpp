// The fuzz build has no panel build: no embedded files (the request target brings
// its own few).
#include "admin/web_assets.hpp"

namespace pelorin::admin {

WebAssets embedded_web_assets() { return {}; }

}  // namespace pelorin::admin
