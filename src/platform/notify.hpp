#pragma once
// Desktop notifications: org.freedesktop.Notifications.Notify on the session bus.

#include <string>
#include <string_view>

#include "base/result.hpp"

namespace mv::platform {

class SessionBus;

// Shows one notification with exactly this title and body (no icon, actions or hints). When
// the server renders markup in bodies ("body-markup"), "&", "<" and ">" are escaped so the
// body shows as written (text::html_escape). Fails with the server's (or the bus's) error text. Any thread.
Status notify_on_bus(SessionBus& bus, const std::string& title, const std::string& body);

}  // namespace mv::platform
