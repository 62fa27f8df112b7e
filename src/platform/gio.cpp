#include "platform/gio.hpp"

namespace mv::platform {

const Result<const GioApi*>& gio_api() {
  static const auto api = loadable::load_api<GioApi>(
      kGioLibrary, kGioFeature, [](loadable::Binder& bind, GioApi& a) { MV_LOADABLE_BIND(MV_GIO_FUNCTIONS) });
  return api;
}

}  // namespace mv::platform
