// The single entry point for collecting or identifying one device: the
// brand table, brand detection over Redfish data, and the server path that
// logs in, reads the first manager and system and runs the brand's driver.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "collect/collect.h"
#include "collect/netdev/netdev.h"
#include "collect/synology/synology.h"
#include "http/http.h"
#include "redfish/client.h"
#include "redfish/resource.h"

namespace kestrov::drivers {

struct Brand {
  std::string key;     // "dell"
  std::string vendor;  // "Dell"
  std::shared_ptr<collect::Driver> driver;
  std::vector<std::string> substrings;
  std::vector<std::string> words;
};

// The key of the standard Redfish collection, which --brand accepts and
// detection never picks.
inline constexpr std::string_view kStandardKey = "redfish";

const std::vector<Brand>& Brands();
// The brand whose key equals key ignoring case.
std::optional<Brand> BrandByKey(std::string_view key);
// The keys in table order.
std::vector<std::string> brandKeys();
// The keys joined with "、".
std::string brandKeyList();

// Looks for a brand in the Redfish identity texts; each may be absent.
std::optional<Brand> Detect(const redfish::ServiceRoot* root, const redfish::Resource* system,
                            const redfish::Resource* manager);
// The serial recorded for a system: Dell's service tag (SKU), else the
// serial number.
std::string serialOf(const Brand* brand, const redfish::Resource& system);

struct Request {
  std::string address;
  std::string user, password;
  std::string brand;
  bool accept_eula = false;
  std::shared_ptr<http::Transport> http_client;
  std::string user_agent;
  collect::Store* store = nullptr;
  std::function<void(const collect::Event&)> progress;
  std::function<base::Error(const base::Context&, base::Duration)> sleep;
  std::string type;  // "network" and "storage" take their own branches
  // servers: also save the Redfish evidence snapshot beside a brand's own
  // package (the standard collection always has one)
  bool snapshot = true;
  std::string enable;    // network: the enable password
  std::string host_key;  // network, storage: the pinned SSH host key, or "" to accept and report
  std::shared_ptr<netdev::Recorder> net_recorder;  // network: the session record, or none
  netdev::DialFunc net_dial;                       // network: none means the SSH default
  netdev::Timing net_timing;                       // network: zero fields take the defaults
  std::shared_ptr<sshx::Recorder> ssh_recorder;    // storage: the SSH session record, or none
  std::string ssh_key;                             // storage: private key text, or empty
  synology::DialFunc nas_dial;                     // storage: none means the SSH default
  bool skip_nas_archive = false;                   // storage: do not fetch the /var/log archive
};

struct Identity {
  std::optional<Brand> brand;
  std::string manufacturer, model, serial, hostname, firmware, ssh_host_key;
  std::string Vendor() const { return brand ? brand->vendor : manufacturer; }
};

base::Result<collect::Result> Collect(const base::Context& ctx, const Request& req);
base::Result<Identity> Identify(const base::Context& ctx, const Request& req);

}  // namespace kestrov::drivers
