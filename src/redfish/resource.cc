/*
 * Turns raw Redfish JSON into plain records and finds links and actions in it. The FromJson
 * functions copy the known members and keep the vendor parts, links and actions as raw JSON, which
 * Link, OemLink and ParseActions read later on demand. Nothing here reports an error: what is
 * absent or has an unexpected shape comes out as an empty string, an empty list, a null pointer or
 * nullopt, so callers test for emptiness.
 */
#include "redfish/resource.h"

#include <algorithm>

namespace kestrov::redfish {

std::map<std::string, base::Json> OemMembers(const base::Json& j) {
  std::map<std::string, base::Json> out;
  if (const base::Json* oem = base::ObjectMember(j, "Oem")) {
    for (auto it = oem->begin(); it != oem->end(); ++it) out[it.key()] = it.value();
  }
  return out;
}

Message DecodeMessage(const base::Json& j) {
  Message m;
  m.message_id = base::StringOr(j, "MessageId");
  m.message = base::StringOr(j, "Message");
  m.severity = base::StringOr(j, "Severity");
  if (const base::Json* args = base::ArrayMember(j, "MessageArgs")) {
    // Arguments that are not strings are kept as their JSON text, so the number 1 becomes "1" and
    // an object keeps its braces.
    for (const auto& a : *args) m.args.push_back(a.is_string() ? a.get<std::string>() : base::Marshal(a));
  }
  return m;
}

// Some devices send one object where a list is expected, so both forms end up as a list. Anything
// else, such as a bare string, gives an empty list.
std::vector<Message> DecodeMessages(const base::Json& j) {
  std::vector<Message> out;
  if (j.is_object()) {
    out.push_back(DecodeMessage(j));
  } else if (j.is_array()) {
    for (const auto& e : j) out.push_back(DecodeMessage(e));
  }
  return out;
}

std::string ODataIDOf(const base::Json& obj, std::string_view member) {
  const base::Json* m = base::ObjectMember(obj, member);
  return m ? base::StringOr(*m, "@odata.id") : "";
}

ServiceRoot ServiceRoot::FromJson(const base::Json& j) {
  ServiceRoot r;
  r.redfish_version = base::StringOr(j, "RedfishVersion");
  r.uuid = base::StringOr(j, "UUID");
  r.vendor = base::StringOr(j, "Vendor");
  r.product = base::StringOr(j, "Product");
  r.systems = ODataIDOf(j, "Systems");
  r.managers = ODataIDOf(j, "Managers");
  r.chassis = ODataIDOf(j, "Chassis");
  r.session_service = ODataIDOf(j, "SessionService");
  // The sessions link sits one level deeper than the others, so Links has to be opened first.
  if (const base::Json* links = base::ObjectMember(j, "Links")) r.sessions = ODataIDOf(*links, "Sessions");
  r.oem = OemMembers(j);
  return r;
}

Resource Resource::FromJson(const base::Json& j) {
  Resource r;
  r.odata_id = base::StringOr(j, "@odata.id");
  r.id = base::StringOr(j, "Id");
  r.name = base::StringOr(j, "Name");
  r.manufacturer = base::StringOr(j, "Manufacturer");
  r.model = base::StringOr(j, "Model");
  r.serial_number = base::StringOr(j, "SerialNumber");
  r.sku = base::StringOr(j, "SKU");
  r.host_name = base::StringOr(j, "HostName");
  r.manager_type = base::StringOr(j, "ManagerType");
  r.firmware_version = base::StringOr(j, "FirmwareVersion");
  r.bios_version = base::StringOr(j, "BiosVersion");
  r.power_state = base::StringOr(j, "PowerState");
  // Copied whatever its type; ParseActions does its own check and returns no actions for a
  // non-object.
  if (const base::Json* a = base::Member(j, "Actions")) r.actions = *a;
  r.log_services = ODataIDOf(j, "LogServices");
  if (const base::Json* l = base::Member(j, "Links")) r.links = *l;
  r.oem = OemMembers(j);
  return r;
}

// A vendor without the path does not end the search. With Hpe and Zeta present, Hpe is tried
// first, and a link only Zeta has is still found.
std::string Resource::OemLink(const std::vector<std::string>& path) const {
  for (const auto& [vendor, value] : oem) {  // std::map: ascending byte order
    std::string link = Link(value, path);
    if (!link.empty()) return link;
  }
  return "";
}

const base::Json* Lookup(const base::Json& raw, const std::vector<std::string>& path) {
  const base::Json* cur = &raw;
  for (const auto& element : path) {
    // Arrays are not stepped into, so a path that continues below one gives nullptr. An empty path
    // returns raw itself.
    if (!cur->is_object()) return nullptr;
    cur = base::Member(*cur, element);
    if (!cur) return nullptr;
  }
  return cur;
}

std::string Link(const base::Json& raw, const std::vector<std::string>& path) {
  const base::Json* found = Lookup(raw, path);
  if (!found || !found->is_object()) return "";
  // The order is the preference: an empty "@odata.id" falls through to "extref", then "href".
  for (const char* key : {"@odata.id", "extref", "href"}) {
    std::string v = base::StringOr(*found, key);
    if (!v.empty()) return v;
  }
  return "";
}

std::vector<Action> ParseActions(const base::Json& actions) {
  std::vector<Action> out;
  if (!actions.is_object()) return out;
  // Appends an action even when its body is no object or has no target; FindAction is the one that
  // skips those without a target.
  auto add = [&](const std::string& name, const base::Json& body, const std::string& vendor) {
    Action a;
    a.name = name;
    a.vendor = vendor;
    if (body.is_object()) {
      if (auto t = body.find("target"); t != body.end() && t->is_string()) a.target = t->get<std::string>();
      constexpr std::string_view kSuffix = "@Redfish.AllowableValues";
      for (auto it = body.begin(); it != body.end(); ++it) {
        const std::string& key = it.key();
        if (!key.ends_with(kSuffix) || !it->is_array()) continue;
        std::vector<std::string> values;
        // One value that is not a string drops the whole list, so ["a", 1] leaves no entry rather
        // than a shortened one that would look complete.
        bool texts = true;
        for (const auto& v : *it) {
          if (!v.is_string()) {
            texts = false;
            break;
          }
          values.push_back(v.get<std::string>());
        }
        if (texts) a.allowable[key.substr(0, key.size() - kSuffix.size())] = values;
      }
    }
    out.push_back(std::move(a));
  };
  for (auto it = actions.begin(); it != actions.end(); ++it) {
    // The "#" test also keeps the "Oem" container itself from being taken for an action.
    if (it.key().starts_with("#")) add(it.key(), it.value(), "");
  }
  if (const base::Json* oem = base::Member(actions, "Oem"); oem && oem->is_object()) {
    for (auto it = oem->begin(); it != oem->end(); ++it) {
      const std::string& key = it.key();
      if (key.starts_with("#")) {
        add(key, it.value(), "");
      } else if (size_t hash = key.find('#'); hash != std::string::npos) {
        // Named with their schema in front, as iDRAC 9 3.x firmware does:
        // "DellManager.v1_0_0#DellManager.ResetToDefaults".
        add(key.substr(hash), it.value(), key.substr(0, hash));
      } else if (it->is_object()) {
        // Otherwise the key is a vendor name and its actions lie one level down.
        for (auto a = it->begin(); a != it->end(); ++a) {
          if (a.key().starts_with("#")) add(a.key(), a.value(), it.key());
        }
      }
    }
  }
  // Sorting on vendor followed by name puts standard actions, whose key starts with "#", ahead of
  // vendors whose names start with a letter. Equal keys keep the order they were found in, which
  // decides the one FindAction returns.
  std::stable_sort(out.begin(), out.end(), [](const Action& x, const Action& y) {
    return x.vendor + x.name < y.vendor + y.name;
  });
  return out;
}

std::optional<Action> FindAction(const std::vector<Action>& actions, std::string_view name) {
  for (const auto& a : actions) {
    // The length test comes first, so a.name[0] is read only when the name has at least one
    // character. The caller's name must come without "#".
    if (a.name.size() == name.size() + 1 && a.name[0] == '#' && a.name.substr(1) == name &&
        !a.target.empty())
      return a;
  }
  return std::nullopt;
}

}  // namespace kestrov::redfish
