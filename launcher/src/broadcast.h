// Telling running programs that the user environment changed.
#pragma once

namespace vun {

// WM_SETTINGCHANGE "Environment" to every top-level window, 5 s at most. Result ignored.
void broadcastEnvChange();

}  // namespace vun
