// The device library: devices and credential templates in devices.json.
//
// One mutex guards everything; every operation holds it for its whole run
// (including the file write of an immediate save) and returns copies.
// Passwords are kept sealed and opened only by Access().
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "base/timefmt.h"
#include "secret/secret.h"

namespace kestrov::inventory {

using base::SysTime;

inline constexpr std::string_view kFormat = "kestrov.devices/1";
inline constexpr std::string_view kLegacyFormat = "pemblor.devices/1";

struct Status {
  std::string reach;  // "", "checking", "reachable", "service", "unreachable"
  std::string reach_message;
  std::optional<SysTime> checked_at;
  std::string login;  // "", "checking", "ok", "failed", "auth_failed"
  std::string login_message;
  std::optional<SysTime> login_at;

  bool operator==(const Status&) const = default;
};

struct LastCollect {
  SysTime at{};
  bool ok = false;
  std::string message;
  std::string dir;

  bool operator==(const LastCollect&) const = default;
};

struct Device {
  std::string id;
  std::string customer;
  std::string type = "server";
  std::string vendor, model, serial, hostname;
  std::string host_ip, os, mgmt_ip, user;
  std::string credential_id;
  std::string os_user;
  std::string ssh_host_key;
  std::string firmware, location, notes;
  bool legacy_tls = false;
  bool has_password = false;
  bool has_os_password = false;
  bool has_enable = false;
  Status status;
  std::optional<LastCollect> last_collect;
  SysTime created_at{};
  SysTime updated_at{};

  bool operator==(const Device&) const = default;

  base::OrderedJson ToJson() const;
  // The same record written straight as JSON text (for long lists).
  void WriteJson(base::JsonWriter& w) const;
  // The duplicate key: the management address in lower case, else "主机 "
  // and the host address in lower case.
  std::string Key() const;
  // The customer and the management address, as skip lists show a device.
  std::string Label() const;
  // The SSH address: the management address of network and storage
  // devices, the host address of others.
  std::string SSHAddr() const;
};

// A change to a device: an absent field leaves it unchanged, a present one
// (even empty) sets it. Passwords are plain text here.
struct Patch {
  std::optional<std::string> customer, type, vendor, model, serial, hostname, host_ip, os, mgmt_ip,
      user, password, credential_id, os_user, os_password, ssh_host_key, enable, location, notes;
  std::optional<bool> legacy_tls;

  // From a JSON object with the keys of the device record; fails on a
  // member of the wrong type.
  static base::Result<Patch> FromJson(const base::Json& j);
};

// What a collection receives for one device. Never stored.
struct Access {
  Device device;
  std::string user;
  std::string password;
  std::string enable;
};

// Found on a device by a collection or identification.
struct Identity {
  std::string vendor, model, serial, hostname, firmware;
};

struct Credential {
  std::string id;
  std::string name;
  std::string user;
  std::string notes;
  bool has_password = false;
  int64_t used_by = 0;
  SysTime created_at{};
  SysTime updated_at{};

  bool operator==(const Credential&) const = default;
  base::OrderedJson ToJson() const;
};

struct CredentialPatch {
  std::optional<std::string> name, user, password, notes;
};

// "设备或凭据模板不存在，可能已被删除": an ID that names nothing.
const base::Error& ErrNotFound();

// A device table read for import (tableio.h).
struct ImportPreview;

struct StoreOptions {
  // The clock; the system clock when empty.
  std::function<SysTime()> now;
  // The file writer; appdata::WriteFile when empty. Tests inject faults here.
  std::function<base::Error(const std::string& path, std::string_view bytes)> write_file;
  // How long a delayed save waits.
  std::chrono::milliseconds flush_delay{1000};
};

class Store {
 public:
  struct Opened {
    std::unique_ptr<Store> store;
    std::string warning;  // set when a damaged file was set aside
  };
  static base::Result<Opened> Open(const std::string& dir, std::shared_ptr<const secret::Box> box,
                                   StoreOptions options = {});
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Stops delayed saves; saves now if one was pending.
  base::Error Close();
  std::string Path() const { return path_; }

  std::vector<Device> List() const;
  // Grows with every change of devices or credentials: equal revisions
  // mean equal lists. Read it before the lists it stands for.
  uint64_t Revision() const;
  std::optional<Device> Get(const std::string& id) const;
  std::vector<std::string> Customers() const;

  base::Result<Device> Add(const Patch& patch);
  base::Result<std::vector<Device>> AddMany(const std::vector<Patch>& patches, bool skip_duplicates);
  base::Result<std::vector<Device>> Update(const std::vector<std::string>& ids, const Patch& patch);
  base::Result<int> Delete(const std::vector<std::string>& ids);
  base::Result<inventory::Access> Access(const std::string& id) const;

  std::optional<Device> SetSSHHostKey(const std::string& id, std::string_view fingerprint);
  // mutate runs under the store's mutex and must not call the store.
  std::optional<Device> SetStatus(const std::string& id, const std::function<void(Status&)>& mutate);
  std::optional<Device> SetIdentity(const std::string& id, const Identity& identity);
  std::optional<Device> SetLastCollect(const std::string& id, const LastCollect& record);

  std::vector<Credential> Credentials() const;
  base::Result<Credential> AddCredential(const CredentialPatch& patch);
  base::Result<Credential> UpdateCredential(const std::string& id, const CredentialPatch& patch);
  // The number of devices that were bound, and the save's error. The
  // deletion stands even when the save fails.
  struct Deleted {
    int unbound = 0;
    base::Error error;
  };
  Deleted DeleteCredential(const std::string& id);
  std::optional<Credential> credentialByName(std::string_view name) const;

  // Device tables (tableio.cc): a preview in which every row is validated
  // and tested for duplicates, the commit of its accepted rows, and the
  // library as rows for CSV or XLSX.
  base::Result<ImportPreview> PreviewImport(const std::vector<std::vector<std::string>>& grid) const;
  base::Result<std::vector<Device>> CommitImport(const ImportPreview& preview, std::string_view default_customer,
                                                 std::string_view default_template);
  std::vector<std::vector<std::string>> ExportRows(const std::vector<std::string>& ids) const;

 private:
  struct StoredDevice {
    Device d;
    std::string password, os_password, enable;  // sealed
  };
  struct StoredCredential {
    Credential c;
    std::string password;  // sealed
  };

  Store(std::string path, std::shared_ptr<const secret::Box> box, StoreOptions options);

  SysTime Now() const;
  // seal false: passwords are only noted as present (previews).
  base::Error apply(StoredDevice& dev, const Patch& patch, bool seal = true) const;
  base::Error applyCred(StoredCredential& cred, const CredentialPatch& patch) const;
  bool duplicates(const Device& a, const Device& b) const;
  // Equal for two devices exactly when they are duplicates of each other
  // (other ids aside): for lookups in a set.
  static std::string duplicateKey(const Device& d);
  base::Error saveLocked();
  void saveSoon();
  void flushLoop(std::stop_token stop);
  StoredDevice* findLocked(const std::string& id);
  const StoredDevice* findLocked(const std::string& id) const;
  StoredCredential* findCredLocked(const std::string& id);
  const StoredCredential* findCredLocked(const std::string& id) const;
  Credential credCopyLocked(const StoredCredential& c) const;
  base::Error decode(const base::Json& j);

  const std::string path_;
  const std::shared_ptr<const secret::Box> box_;
  const StoreOptions options_;

  mutable std::mutex mu_;
  std::condition_variable_any flush_cv_;
  // Guarded by mu_.
  std::vector<StoredDevice> devices_;
  std::vector<StoredCredential> creds_;
  bool flush_pending_ = false;
  uint64_t revision_ = 0;
  std::chrono::steady_clock::time_point flush_at_{};
  bool closed_ = false;

  std::jthread flusher_;  // last: stopped and joined first
};

}  // namespace kestrov::inventory
