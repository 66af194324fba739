// Redfish records and the readers for links and actions inside raw JSON.
// Members are matched exactly first, then ignoring case; unknown members are
// ignored, and a member of an unexpected type reads as empty.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace kestrov::redfish {

struct Message {
  std::string message_id;
  std::string message;
  std::string severity;
  std::vector<std::string> args;
};
// A list of messages, or one message object as a list of one.
std::vector<Message> DecodeMessages(const base::Json& j);
Message DecodeMessage(const base::Json& j);

// The members of an "Oem" object, by vendor key; empty when there is none.
std::map<std::string, base::Json> OemMembers(const base::Json& obj);

// The "@odata.id" of a member that is an object, or "".
std::string ODataIDOf(const base::Json& obj, std::string_view member);

struct ServiceRoot {
  std::string redfish_version, uuid, vendor, product;
  std::string systems, managers, chassis, session_service;  // @odata.id
  std::string sessions;                                      // Links.Sessions
  std::map<std::string, base::Json> oem;

  static ServiceRoot FromJson(const base::Json& j);
};

// The generic record of systems, managers and vendor services.
struct Resource {
  std::string odata_id, id, name, manufacturer, model, serial_number, sku, host_name,
      manager_type, firmware_version, bios_version, power_state;
  base::Json actions;  // raw; see ParseActions
  std::string log_services;
  base::Json links;  // raw
  std::map<std::string, base::Json> oem;

  static Resource FromJson(const base::Json& j);
  // The first non-empty Link(oem[vendor], path) over the vendor keys in
  // ascending order.
  std::string OemLink(const std::vector<std::string>& path) const;
};

struct Action {
  std::string name;    // with its leading "#"
  std::string target;
  std::string vendor;  // the Oem key it was found under; "" for standard ones
  std::map<std::string, std::vector<std::string>> allowable;
};

std::vector<Action> ParseActions(const base::Json& actions);
// The first action named "#" + name with a non-empty target.
std::optional<Action> FindAction(const std::vector<Action>& actions, std::string_view name);

// Follows path elements through nested objects; nullptr when any is missing.
const base::Json* Lookup(const base::Json& raw, const std::vector<std::string>& path);
// Lookup, then the first non-empty "@odata.id", "extref" or "href".
std::string Link(const base::Json& raw, const std::vector<std::string>& path);

}  // namespace kestrov::redfish
