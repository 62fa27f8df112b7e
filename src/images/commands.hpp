#pragma once
// The front-end commands of images and sprites.

#include "app/command_table.hpp"

namespace mv::images {

// Declares the images' page commands; called once at start, before any call.
void register_images_commands(app::CommandTable& table);

// The exit's part: every claude ask is stopped (its process killed and reaped), every image
// generation cancelled (a local server told to stop drawing), and no new one starts.
void stop_image_work();

}  // namespace mv::images
