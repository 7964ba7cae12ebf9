// The live view's page, compiled into ptz-sim (from page/ at build time):
// it needs no network and nothing installed beside the program.
#ifndef SIM_CONTROL_PAGE_ASSETS_H_
#define SIM_CONTROL_PAGE_ASSETS_H_

#include <cstddef>

namespace ptz_sim {

struct PageAsset {
  const char* path;  // "/" for the page itself
  const char* content_type;
  const char* body;
};

extern const PageAsset kPageAssets[];
extern const std::size_t kPageAssetCount;

}  // namespace ptz_sim

#endif  // SIM_CONTROL_PAGE_ASSETS_H_
