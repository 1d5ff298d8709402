#pragma once

#include <functional>

// Runs a step of a handler that reads or writes the settings store. A
// failure of the store (ERegistryError) is shown in the program's error box,
// titled "Morvane", instead of leaving the handler through Qt's own frames;
// the step ends where it failed. True when the step ran to its end.
bool GuardSettingsStore(const std::function<void()> &step);
