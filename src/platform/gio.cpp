/*
 * Holds GIO's table in a function-local static, so threads arriving together still share one
 * loader and one table.
 */
#include "platform/gio.hpp"

namespace mv::platform {

Result<const GioApi*> gio_api() {
  static loadable::Kept<GioApi> api([] {
    return loadable::load_api<GioApi>(kGioLibrary, kGioFeature,
                                      [](loadable::Binder& bind, GioApi& a) { MV_LOADABLE_BIND(MV_GIO_FUNCTIONS) });
  });
  return api.get();
}

}  // namespace mv::platform
