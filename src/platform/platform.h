// Operating-system facilities, one implementation per system
// (platform_linux.cc; platform_windows.cc where written).
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"

namespace kestrov::platform {

// --- Console -------------------------------------------------------------

// What a command needs of a console: none, the parent's, or one of its own.
enum ConsoleNeed : int { kNoConsole = 0, kAttachParent = 1, kOwnConsole = 2 };

// Gets the console the process needs; true when it created a new one (the
// caller then pauses before exit so the window does not vanish). On Linux a
// console program already has its terminal: always false.
bool PrepareConsole(int need);
// True when the console would disappear with this process (it is the only
// one attached). On Linux: this process leads the terminal's session.
bool OwnsConsole();
// True when fd is a disk file or a pipe (or socket); false for a terminal, a
// closed descriptor or a query error.
bool Redirected(int fd);
// Redirected(fd), or else whether the process has any console at all: that
// is, whether output written to fd can be seen.
bool Usable(int fd);
// Shows an error to a user who may have no console. On Linux: stderr.
void Alert(std::string_view text);

// --- Interrupt -----------------------------------------------------------

// While alive, an interrupt from the console (SIGINT, Ctrl+C) or a request
// to terminate (SIGTERM) cancels ctx(). Only one may exist at a time.
// Destruction restores the previous signal handling.
class InterruptContext {
 public:
  explicit InterruptContext(const base::Context& parent);
  ~InterruptContext();
  InterruptContext(const InterruptContext&) = delete;
  InterruptContext& operator=(const InterruptContext&) = delete;

  const base::Context& ctx() const { return ctx_; }

 private:
  base::Context ctx_;
  base::CancelFunc cancel_;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kestrov::platform
