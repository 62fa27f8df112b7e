#pragma once
// A downloaded HTML page as compact text for the model: scripts, styles and other non-content
// elements dropped, links as "label (address)", images by their alternative text, headings marked
// with "#", block elements as line breaks, entities decoded and white space collapsed. Regular-
// expression passes (RE2: linear time on hostile pages), not a parser.

#include <string>
#include <string_view>

#include "base/url_host.hpp"

namespace mv::agent {

// A page's readable text: scripts, styles and tags dropped, entities decoded, links made
// absolute against base. Never fails.
std::string html_to_text(std::string_view html, const url::Url& base);

}  // namespace mv::agent
