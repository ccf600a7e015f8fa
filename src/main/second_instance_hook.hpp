#pragma once
// A later start of the program: bring window "main" to the front. Its arguments and
// working folder are never read, so a second start cannot pass anything in.
#include "platform/app_handle.hpp"
#include "platform/single_instance.hpp"

namespace quarvel {

// UI thread. Shows window "main", then gives it the focus; a failure of either is
// ignored. While the window does not exist yet, nothing happens.
void on_second_instance(AppHandle& app, const SecondStart& start);

}  // namespace quarvel
