// The state the interface's API works on.
#pragma once

#include <string>
#include <vector>

#include "appdata/appdata.h"
#include "inventory/store.h"
#include "tasks/tasks.h"

namespace kestrov::ui {

struct App {
  inventory::Store* devices = nullptr;
  appdata::SettingsStore* settings = nullptr;
  tasks::Manager* tasks = nullptr;
  std::string data_dir;
  // How stored passwords are protected, for the user to read.
  std::string secret_method;
  // Found while opening: the settings warning, then the library warning.
  std::vector<std::string> warnings;
};

}  // namespace kestrov::ui
