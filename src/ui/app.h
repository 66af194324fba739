// The state the interface's API works on.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "appdata/appdata.h"
#include "feedback/feedback.h"
#include "inventory/store.h"
#include "tasks/tasks.h"
#include "update/update.h"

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
  // The update checker and feedback sender; empty: the defaults.
  std::optional<update::Checker> update;
  std::optional<feedback::Sender> feedback;
  // The clock of import previews; empty: the system clock.
  std::function<std::chrono::system_clock::time_point()> now;
};

}  // namespace kestrov::ui
