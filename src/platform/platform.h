// Operating-system facilities, one implementation per system
// (platform_linux.cc; platform_windows.cc where written).
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <optional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"

namespace kestrov::platform {

// --- Console -------------------------------------------------------------

// What a command needs of a console: none, the parent's, or one of its own.
enum ConsoleNeed : int { kNoConsole = 0, kAttachParent = 1, kOwnConsole = 2 };

// Sets up the process for this program before anything else runs: a
// peer that closes a connection gives a write error instead of ending the
// process (POSIX SIGPIPE); the standard files carry bytes unchanged
// (Windows: binary mode, UTF-8 console code pages).
void PrepareProcess();
// Hands the memory the allocator holds free back to the system. The heaps
// of threads that ran a collection keep what the collection freed (glibc
// gives busy threads heaps of their own), so without this a few hundred
// collections leave the process several times its working size.
void ReleaseFreeMemory();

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
// True when fd is an interactive console (a terminal).
bool IsConsole(int fd);
// Reads one line from the console fd with echo switched off (restored
// afterwards), without the line end. Nothing is echoed, the line end
// included; input typed ahead is kept.
base::Result<std::string> ReadLineNoEcho(int fd);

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

// --- Folders -------------------------------------------------------------

// The user's configuration folder: $XDG_CONFIG_HOME, else $HOME/.config
// (on Windows the folder %APPDATA% names). Fails when neither is known.
base::Result<std::string> UserConfigDir();
// The user's home folder ($HOME).
base::Result<std::string> UserHomeDir();
// The user's Documents folder: XDG_DOCUMENTS_DIR from user-dirs.dirs, else
// $HOME/Documents (on Windows the Documents known folder).
base::Result<std::string> DocumentsDir();

// --- Text ----------------------------------------------------------------

// GB18030 text (which covers GBK and GB2312) as UTF-8; fails on bytes that
// are not GB18030.
base::Result<std::string> DecodeGB18030(std::string_view bytes);
// UTF-8 text as GB18030; fails on text that is not valid UTF-8.
base::Result<std::string> EncodeGB18030(std::string_view utf8);

// --- Data protection -------------------------------------------------------

// Seals data for the current user with entropy as additional authenticated
// data. On Windows: CryptProtectData in user scope without any user
// interface. On Linux: AES-256-GCM under a random 32-byte key created on
// first use in $XDG_DATA_HOME/kestrovan-center/dpapi.key (else
// ~/.local/share/...), readable by the owner only; the blob is
// version byte 1, 12-byte nonce, ciphertext, 16-byte tag.
base::Result<std::vector<uint8_t>> ProtectData(std::span<const uint8_t> data,
                                               std::string_view entropy);
// Opens a blob sealed by ProtectData with the same entropy.
base::Result<std::vector<uint8_t>> UnprotectData(std::span<const uint8_t> blob,
                                                 std::string_view entropy);
// How passwords are protected on this system, for the user to read.
std::string_view DataProtectionMethod();

// --- System description --------------------------------------------------

// A short description of the operating system, at most 200 characters:
// on Windows its product name, release and build; on Linux the
// distribution's name and the kernel release. Computed once, on the first
// call; safe to call from any thread.
std::string WindowsVersion();

// The Linux description from the text of /etc/os-release and the kernel
// release: PRETTY_NAME, else NAME and VERSION_ID, else "Linux"; then the
// kernel release in brackets; cut to 200 characters.
std::string DescribeOSRelease(std::string_view os_release, std::string_view kernel);

// The registry values the Windows description is built from. An absent
// value is empty (UBR: std::nullopt).
struct WindowsVersionValues {
  bool key_opened = true;
  std::string product_name;
  std::string display_version;
  std::string release_id;
  std::string current_build;
  std::string current_build_number;
  std::optional<uint32_t> ubr;
};
std::string DescribeWindows(const WindowsVersionValues& v);

// --- Network ------------------------------------------------------------------

// The user's manual proxy settings of the system, where the system keeps
// them apart from the environment (the Windows Internet settings).
struct ProxySettings {
  bool enable = false;        // ProxyEnable
  std::string server;         // ProxyServer
  std::string override_list;  // ProxyOverride
};
// std::nullopt where the system has no such settings or they cannot be read.
std::optional<ProxySettings> SystemProxySettings();

// --- Windows and the shell -------------------------------------------------

struct WindowBounds {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool operator==(const WindowBounds&) const = default;
};

// Where the interface window goes in a work area whose edges are given in
// device pixels at the given DPI: converted to 96-DPI units, 90% of the width
// up to 1440, a 16:10 height up to 90% of the height and 900, centred.
// Nothing for a work area smaller than 640 x 480 units.
std::optional<WindowBounds> BoundsInWorkArea(int left, int top, int right, int bottom, int dpi);
// The bounds for the primary screen's work area, when the system tells it
// (on Linux it does not).
std::optional<WindowBounds> windowBounds();

// The browser arguments that open address as an application window with a
// profile folder of its own (empty: the browser's default profile).
std::vector<std::string> WindowArgs(std::string_view address, std::string_view profile_dir,
                                    std::optional<WindowBounds> bounds);
// One argument quoted by the Windows command-line rules.
std::string QuoteWindowsArg(std::string_view arg);

// The per-user cache folder: $XDG_CACHE_HOME, else $HOME/.cache (on Windows
// the local application data folder).
base::Result<std::string> UserCacheDir();

// Whether a window can be shown at all. On Linux: DISPLAY or WAYLAND_DISPLAY
// is set.
bool HasDisplay();

// Opens address in an application window of a Chromium-family browser (on
// Linux the first of Edge, Chrome and Chromium found on PATH), else in the
// default browser. Does not wait for the window.
base::Error OpenWindow(std::string_view address);
// Opens a link or a file with the desktop's default application.
base::Error OpenExternal(std::string_view target);
// Opens a folder in the file manager; for a file, its folder (on Windows
// with the file selected). The path must exist.
base::Error OpenFolder(const std::string& path);

}  // namespace kestrov::platform
