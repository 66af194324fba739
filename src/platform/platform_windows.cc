// Windows forms of the platform facilities.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// Order matters: these need windows.h first.
#include <dpapi.h>
#include <fcntl.h>
#include <io.h>
#include <knownfolders.h>
#include <malloc.h>
#include <shellapi.h>
#include <shlobj.h>

#include <fmt/format.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>

#include "base/text.h"
#include "platform/platform.h"

namespace kestrov::platform {

namespace {

// The first call measures, the second fills. The length is passed explicitly, so no terminator is
// counted and embedded nulls survive. Empty input returns early because the API rejects a length
// of zero. Invalid UTF-8 is replaced, not reported.
std::wstring Wide(std::string_view s) {
  if (s.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

// The reverse of Wide, with the same measuring call and the same early return for empty text.
std::string Narrow(std::wstring_view s) {
  if (s.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0,
                              nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n, nullptr,
                      nullptr);
  return out;
}

// Call this directly after the failed function: the next Windows call may overwrite the error
// code.
base::Error LastError(std::string_view what) {
  DWORD code = GetLastError();
  return base::Error::New(fmt::format("{}: Windows error {}", what, code));
}

// The standard descriptors go through GetStdHandle, so they follow a change made by SetStdHandle
// in Rebind. Other descriptors are looked up in the C runtime.
HANDLE StdHandle(int fd) {
  switch (fd) {
    case 0: return GetStdHandle(STD_INPUT_HANDLE);
    case 1: return GetStdHandle(STD_OUTPUT_HANDLE);
    case 2: return GetStdHandle(STD_ERROR_HANDLE);
    default: return reinterpret_cast<HANDLE>(_get_osfhandle(fd));
  }
}

// Only the count matters. With more than four processes the API stores no list but still returns
// the full number; without a console it returns 0.
DWORD ConsoleProcessCount() {
  DWORD list[4];
  return GetConsoleProcessList(list, 4);
}

// Points one standard file at the console device.
void Rebind(DWORD std_id, const wchar_t* device, FILE* stream, const char* mode) {
  // Both layers must change: SetStdHandle serves Windows calls, the reopen serves stdio. h stays
  // open because it is now the standard handle. If the device cannot be opened, the stream is left
  // as it was.
  HANDLE h = CreateFileW(device, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                         nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return;
  SetStdHandle(std_id, h);
  FILE* ignored = nullptr;
  _wfreopen_s(&ignored, device, Wide(mode).c_str(), stream);
  // A reopened stream starts in the default text mode, which would write "\n" as "\r\n"; this
  // restores the mode PrepareProcess set.
  _setmode(_fileno(stream), _O_BINARY);
}

}  // namespace

bool Redirected(int fd) {
  HANDLE h = StdHandle(fd);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return false;
  DWORD type = GetFileType(h);
  return type == FILE_TYPE_DISK || type == FILE_TYPE_PIPE;
}

bool Usable(int fd) { return Redirected(fd) || ConsoleProcessCount() > 0; }

bool OwnsConsole() { return ConsoleProcessCount() == 1; }

void PrepareProcess() {
  for (int fd = 0; fd <= 2; ++fd) _setmode(fd, _O_BINARY);
  SetConsoleOutputCP(CP_UTF8);
  SetConsoleCP(CP_UTF8);
}

void ReleaseFreeMemory() { _heapmin(); }

base::Result<std::string> DecodeGB18030(std::string_view from) {
  if (from.empty()) return std::string();
  // GB18030 where the system has it (Windows does), else its GBK subset.
  const UINT page = IsValidCodePage(54936) ? 54936 : 936;
  // MB_ERR_INVALID_CHARS turns bad bytes into a failure instead of replacement characters. This
  // measuring call already validates the input, so the second call's result is not tested.
  int n = MultiByteToWideChar(page, MB_ERR_INVALID_CHARS, from.data(), static_cast<int>(from.size()), nullptr, 0);
  if (n <= 0) return base::Error::New("decode");
  std::wstring w(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(page, MB_ERR_INVALID_CHARS, from.data(), static_cast<int>(from.size()), w.data(), n);
  return Narrow(w);
}

base::Result<std::string> EncodeGB18030(std::string_view from) {
  // Empty text is valid, but the API would fail on length zero and it would look like an encoding
  // error.
  if (from.empty()) return std::string();
  int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, from.data(), static_cast<int>(from.size()), nullptr, 0);
  if (n <= 0) return base::Error::New("encode");
  std::wstring w(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, from.data(), static_cast<int>(from.size()), w.data(), n);
  const UINT page = IsValidCodePage(54936) ? 54936 : 936;
  BOOL lossy = FALSE;
  // GB18030 can hold every Unicode character, GBK cannot. On page 936 a character without a code
  // would become a default character; lossy detects that and the call fails.
  int m = WideCharToMultiByte(page, 0, w.data(), n, nullptr, 0, nullptr, page == 936 ? &lossy : nullptr);
  if (m <= 0 || lossy) return base::Error::New("encode");
  std::string out(static_cast<size_t>(m), '\0');
  WideCharToMultiByte(page, 0, w.data(), n, out.data(), m, nullptr, nullptr);
  return out;
}

bool PrepareConsole(int need) {
  if (need == kNoConsole) return false;
  if (ConsoleProcessCount() > 0) return false;
  // Read before a console is attached or created, since that can replace the standard handles and
  // hide a redirection.
  bool in = Redirected(0), out = Redirected(1), err = Redirected(2);
  if (need == kAttachParent) {
    // With output sent to a file and errors not redirected, out is true and err is false: the
    // parent's console is attached, only stderr is rebound and the file keeps its output. The
    // result is false even on success, as the window belongs to the parent and needs no pause.
    if (out && err) return false;
    if (!AttachConsole(ATTACH_PARENT_PROCESS)) return false;
    if (!out) Rebind(STD_OUTPUT_HANDLE, L"CONOUT$", stdout, "w");
    if (!err) Rebind(STD_ERROR_HANDLE, L"CONOUT$", stderr, "w");
    return false;
  }
  // With input and output both redirected there is nothing to show, so no window is made, whatever
  // stderr is. Past this point a successful AllocConsole is the one case that returns true.
  if (in && out) return false;
  if (!AllocConsole()) return false;
  if (!in) Rebind(STD_INPUT_HANDLE, L"CONIN$", stdin, "r");
  if (!out) Rebind(STD_OUTPUT_HANDLE, L"CONOUT$", stdout, "w");
  if (!err) Rebind(STD_ERROR_HANDLE, L"CONOUT$", stderr, "w");
  return true;
}

void Alert(std::string_view text) {
  // Blocks until the user closes the box.
  MessageBoxW(nullptr, Wide(text).c_str(), L"Kestrovan中心", MB_ICONERROR | MB_SETFOREGROUND);
}

bool IsConsole(int fd) {
  DWORD mode = 0;
  HANDLE h = StdHandle(fd);
  // GetConsoleMode succeeds only on a console handle, so files, pipes and the null device give
  // false.
  return h && h != INVALID_HANDLE_VALUE && GetConsoleMode(h, &mode);
}

base::Result<std::string> ReadLineNoEcho(int fd) {
  HANDLE h = StdHandle(fd);
  DWORD mode = 0;
  GetConsoleMode(h, &mode);
  // Only the echo bit is cleared; if line input is on, the console still handles backspace before
  // any character arrives here.
  SetConsoleMode(h, mode & ~static_cast<DWORD>(ENABLE_ECHO_INPUT));
  // Reading one character at a time takes nothing beyond the line end, so later input stays in the
  // console. Enter arrives as "\r\n": the loop stops at '\n' and the '\r' is stripped afterwards.
  std::wstring line;
  wchar_t c;
  DWORD n = 0;
  while (ReadConsoleW(h, &c, 1, &n, nullptr) && n == 1 && c != L'\n') line += c;
  SetConsoleMode(h, mode);
  while (!line.empty() && line.back() == L'\r') line.pop_back();
  return Narrow(line);
}

namespace {
// Windows runs the control handler on a thread of its own, so the pointer is shared between
// threads. Holding the mutex during the call keeps the function alive until it returns.
std::mutex g_interrupt_mu;
base::CancelFunc* g_interrupt_cancel = nullptr;  // guarded by g_interrupt_mu

// Returning TRUE stops the default handler, which would end the process. Other events, such as
// closing the window, return FALSE and go on to the next handler.
BOOL WINAPI OnConsoleCtrl(DWORD type) {
  if (type != CTRL_C_EVENT && type != CTRL_BREAK_EVENT) return FALSE;
  std::lock_guard lock(g_interrupt_mu);
  if (g_interrupt_cancel) (*g_interrupt_cancel)();
  return TRUE;
}
}  // namespace

// Empty because the state lives in the globals above, yet it must be defined: unique_ptr needs the
// complete type to delete it.
struct InterruptContext::Impl {};

InterruptContext::InterruptContext(const base::Context& parent) : impl_(std::make_unique<Impl>()) {
  std::tie(ctx_, cancel_) = base::WithCancel(parent);
  std::lock_guard lock(g_interrupt_mu);
  // Set before the handler is registered, so the first Ctrl+C already finds it. The pointer refers
  // to a member, so the object must stay at its address; the deleted copy operations ensure that.
  g_interrupt_cancel = &cancel_;
  SetConsoleCtrlHandler(OnConsoleCtrl, TRUE);
}

InterruptContext::~InterruptContext() {
  // Unregistering comes first, then the pointer is cleared under the lock. A handler already
  // running either finishes its cancel before that or finds null, so it never calls a destroyed
  // function.
  SetConsoleCtrlHandler(OnConsoleCtrl, FALSE);
  {
    std::lock_guard lock(g_interrupt_mu);
    g_interrupt_cancel = nullptr;
  }
  // Cancels the context even when no interrupt came, so work still waiting on it ends.
  cancel_();
}

base::Result<std::string> UserConfigDir() {
  // The wide variable is read and converted to UTF-8; the narrow getenv would give the ANSI code
  // page, which can lose characters in user names.
  const wchar_t* appdata = _wgetenv(L"APPDATA");
  if (!appdata || !appdata[0]) return base::Error::New("%AppData% is not defined");
  return Narrow(appdata);
}

base::Result<std::string> UserHomeDir() {
  const wchar_t* profile = _wgetenv(L"USERPROFILE");
  if (!profile || !profile[0]) return base::Error::New("%userprofile% is not defined");
  return Narrow(profile);
}

base::Result<std::string> DocumentsDir() {
  PWSTR path = nullptr;
  HRESULT hr = SHGetKnownFolderPath(FOLDERID_Documents, 0, nullptr, &path);
  if (FAILED(hr)) {
    // The shell function requires its buffer to be freed even on failure; CoTaskMemFree accepts
    // null.
    CoTaskMemFree(path);
    return base::Error::New(fmt::format("SHGetKnownFolderPath: 0x{:08x}", static_cast<unsigned>(hr)));
  }
  std::string out = Narrow(path);
  CoTaskMemFree(path);
  return out;
}

namespace {

// Both directions share the blobs, the flags and the cleanup. The API takes non-const pointers but
// only reads the inputs, hence the casts. With CRYPTPROTECT_UI_FORBIDDEN a call that would need a
// prompt fails instead.
base::Result<std::vector<uint8_t>> Crypt(bool protect, std::span<const uint8_t> data,
                                         std::string_view entropy) {
  DATA_BLOB in{static_cast<DWORD>(data.size()), const_cast<BYTE*>(data.data())};
  DATA_BLOB ent{static_cast<DWORD>(entropy.size()),
                reinterpret_cast<BYTE*>(const_cast<char*>(entropy.data()))};
  DATA_BLOB out{};
  BOOL ok = protect ? CryptProtectData(&in, nullptr, &ent, nullptr, nullptr,
                                       CRYPTPROTECT_UI_FORBIDDEN, &out)
                    : CryptUnprotectData(&in, nullptr, &ent, nullptr, nullptr,
                                         CRYPTPROTECT_UI_FORBIDDEN, &out);
  if (!ok) return LastError(protect ? "CryptProtectData" : "CryptUnprotectData");
  // Windows allocates the output with LocalAlloc, so it is copied into the vector and then
  // released with LocalFree.
  std::vector<uint8_t> result(out.pbData, out.pbData + out.cbData);
  LocalFree(out.pbData);
  return result;
}

}  // namespace

base::Result<std::vector<uint8_t>> ProtectData(std::span<const uint8_t> data,
                                               std::string_view entropy) {
  return Crypt(true, data, entropy);
}

base::Result<std::vector<uint8_t>> UnprotectData(std::span<const uint8_t> blob,
                                                 std::string_view entropy) {
  return Crypt(false, blob, entropy);
}

std::string_view DataProtectionMethod() { return "Windows DPAPI（绑定当前 Windows 账号）"; }

namespace {

// A missing value, another type and an empty string all give "". Variables in a REG_EXPAND_SZ
// value are not expanded.
std::string RegString(HKEY key, const wchar_t* name) {
  DWORD type = 0, size = 0;
  if (RegQueryValueExW(key, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS ||
      (type != REG_SZ && type != REG_EXPAND_SZ) || size == 0)
    return "";
  // size is in bytes, and a stored string may lack its terminator, so one zeroed character is
  // added. "10" with its terminator takes 6 bytes: buf gets 4 characters and is cut to 2 below.
  std::wstring buf(size / sizeof(wchar_t) + 1, L'\0');
  if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buf.data()), &size) !=
      ERROR_SUCCESS)
    return "";
  buf.resize(wcsnlen(buf.c_str(), buf.size()));
  return Narrow(buf);
}

}  // namespace

std::string WindowsVersion() {
  // A local static is initialised once even when threads race, so the registry is read a single
  // time and later changes show only after a restart.
  static const std::string text = [] {
    WindowsVersionValues v;
    HKEY key;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", 0,
                      KEY_READ, &key) != ERROR_SUCCESS) {
      v.key_opened = false;
      return DescribeWindows(v);
    }
    v.product_name = RegString(key, L"ProductName");
    v.display_version = RegString(key, L"DisplayVersion");
    v.release_id = RegString(key, L"ReleaseId");
    v.current_build = RegString(key, L"CurrentBuild");
    v.current_build_number = RegString(key, L"CurrentBuildNumber");
    DWORD ubr = 0, size = sizeof ubr, type = 0;
    // Only a REG_DWORD counts. Otherwise v.ubr stays empty and the build is shown without a
    // revision.
    if (RegQueryValueExW(key, L"UBR", nullptr, &type, reinterpret_cast<BYTE*>(&ubr), &size) ==
            ERROR_SUCCESS &&
        type == REG_DWORD)
      v.ubr = ubr;
    RegCloseKey(key);
    return DescribeWindows(v);
  }();
  return text;
}

std::optional<ProxySettings> SystemProxySettings() {
  HKEY key;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings", 0,
                    KEY_READ, &key) != ERROR_SUCCESS)
    return std::nullopt;
  ProxySettings out;
  DWORD enable = 0, size = sizeof enable, type = 0;
  // ProxyEnable decides whether there are settings at all. A missing server or override list just
  // stays empty, and server can be filled while enable is false.
  if (RegQueryValueExW(key, L"ProxyEnable", nullptr, &type, reinterpret_cast<BYTE*>(&enable), &size) !=
          ERROR_SUCCESS ||
      type != REG_DWORD) {
    RegCloseKey(key);
    return std::nullopt;
  }
  out.enable = enable != 0;
  out.server = RegString(key, L"ProxyServer");
  out.override_list = RegString(key, L"ProxyOverride");
  RegCloseKey(key);
  return out;
}

// --- Windows and the shell -------------------------------------------------

base::Result<std::string> UserCacheDir() {
  const wchar_t* local = _wgetenv(L"LocalAppData");
  if (!local || !local[0]) return base::Error::New("%LocalAppData% is not defined");
  return Narrow(local);
}

bool HasDisplay() { return true; }

std::optional<WindowBounds> windowBounds() {
  RECT area;
  if (!SystemParametersInfoW(SPI_GETWORKAREA, 0, &area, 0)) return std::nullopt;
  UINT dpi = 0;
  using GetDpiForSystemFn = UINT(WINAPI*)();
  // GetDpiForSystem is looked up at run time because older Windows versions lack it, and a direct
  // import would keep the program from loading there. GetModuleHandleW adds no reference, so
  // nothing is released.
  if (HMODULE user32 = GetModuleHandleW(L"user32.dll")) {
    auto fn = reinterpret_cast<GetDpiForSystemFn>(
        reinterpret_cast<void*>(GetProcAddress(user32, "GetDpiForSystem")));
    if (fn) dpi = fn();
  }
  if (dpi == 0) dpi = 96;
  return BoundsInWorkArea(area.left, area.top, area.right, area.bottom, static_cast<int>(dpi));
}

namespace {

base::Error shellExecute(std::string_view file, std::string_view parameters) {
  // ShellExecuteW reads up to the first null, so text with one inside would be cut short and
  // something else opened.
  if (file.find('\0') != std::string_view::npos || parameters.find('\0') != std::string_view::npos) {
    return base::Error::New(fmt::format("无法打开 {}（含有空字符）", file));
  }
  std::wstring wfile = Wide(file);
  std::wstring wparams = Wide(parameters);
  HINSTANCE h = ShellExecuteW(nullptr, L"open", wfile.c_str(),
                              wparams.empty() ? nullptr : wparams.c_str(), nullptr, SW_SHOWNORMAL);
  auto code = reinterpret_cast<INT_PTR>(h);
  // The returned HINSTANCE is not a real handle: values above 32 mean success, lower ones are
  // error codes.
  if (code > 32) return {};
  return base::Error::New(fmt::format("无法打开 {}（错误码 {}）", file, static_cast<long long>(code)));
}

}  // namespace

base::Error OpenWindow(std::string_view address) {
  std::string profile;
  // Without a cache folder profile stays empty, which selects the browser's default profile.
  if (auto cache = UserCacheDir(); cache.ok()) profile = *cache + "\\Kestrovan Center\\Edge";
  std::string joined;
  // ShellExecuteW takes all parameters as one string, so each argument is quoted by itself; the
  // space in "Kestrovan Center" would otherwise split the profile path.
  for (const std::string& arg : WindowArgs(address, profile, windowBounds())) {
    if (!joined.empty()) joined += ' ';
    joined += QuoteWindowsArg(arg);
  }
  // An empty error means success. If this browser does not start, its error is dropped and the
  // default browser's result is returned.
  if (!shellExecute("msedge", joined)) return {};
  return shellExecute(address, "");
}

base::Error OpenExternal(std::string_view target) { return shellExecute(target, ""); }

base::Error OpenFolder(const std::string& path) {
  // One query tells both whether the path exists and whether it is a folder.
  DWORD attrs = GetFileAttributesW(Wide(path).c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) return LastError(path);
  if (attrs & FILE_ATTRIBUTE_DIRECTORY) return shellExecute(path, "");
  return shellExecute("explorer.exe", "/select,\"" + path + "\"");
}

}  // namespace kestrov::platform
