/*
 * Runs the JSON readers on small documents shaped like device replies. The action tests parse a
 * whole Actions object, check the sorted result by index and then look entries up by name, so a
 * change to the sort order breaks them as well. The link and message tests cover the tolerant
 * side: names in another case, single objects in place of lists, and paths that lead nowhere.
 */
#include "redfish/resource.h"

#include <gtest/gtest.h>

namespace kestrov::redfish {
namespace {

// The parse result is dereferenced without a check, so the literals passed in must be valid JSON.
base::Json J(std::string_view s) { return *base::ParseJson(s); }

TEST(ParseActionsTest, StandardOemAndVendorActions) {
  auto actions = ParseActions(J(R"({
    "#ComputerSystem.Reset": {"target": "/redfish/v1/Systems/1/Actions/ComputerSystem.Reset"},
    "Oem": {
      "#Oem.Direct": {"target": "/direct"},
      "Dell": {
        "#DellLCService.ExportTechSupportReport": {
          "target": "/export",
          "ShareType@Redfish.AllowableValues": ["Local", "NFS"],
          "Mixed@Redfish.AllowableValues": ["a", 1]
        }
      }
    },
    "NotAnAction": {"target": "/x"}
  })"));
  // "NotAnAction" has a target but no leading "#", so three of the four entries remain.
  ASSERT_EQ(actions.size(), 3u);
  EXPECT_EQ(actions[0].name, "#ComputerSystem.Reset");
  // An action directly under Oem has no vendor, so it sorts among the standard ones and ahead of
  // Dell.
  EXPECT_EQ(actions[1].name, "#Oem.Direct");
  EXPECT_EQ(actions[1].vendor, "");
  EXPECT_EQ(actions[2].vendor, "Dell");
  EXPECT_EQ(actions[2].target, "/export");
  EXPECT_EQ(actions[2].allowable.at("ShareType"), (std::vector<std::string>{"Local", "NFS"}));
  // The number in the Mixed list makes the whole list disappear.
  EXPECT_FALSE(actions[2].allowable.contains("Mixed"));
  auto found = FindAction(actions, "DellLCService.ExportTechSupportReport");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->target, "/export");
  // FindAction adds the "#" itself, so a name that already has one matches nothing.
  EXPECT_FALSE(FindAction(actions, "#Oem.Direct"));
  EXPECT_FALSE(FindAction(ParseActions(J(R"({"#A.B": {}})")), "A.B"));  // no target
  EXPECT_TRUE(ParseActions(J("[1]")).empty());
}

// iDRAC 9 3.x managers name their OEM actions with the schema in front.
TEST(ParseActionsTest, OemActionsNamedWithTheirSchema) {
  auto actions = ParseActions(J(R"({
    "#Manager.Reset": {"target": "/redfish/v1/Managers/iDRAC.Embedded.1/Actions/Manager.Reset"},
    "Oem": {
      "DellManager.v1_0_0#DellManager.ResetToDefaults": {
        "target": "/redfish/v1/Managers/iDRAC.Embedded.1/Actions/Oem/DellManager.ResetToDefaults",
        "ResetType@Redfish.AllowableValues": ["All", "ResetAllWithRootDefaults", "Default"]
      },
      "OemManager.v1_0_0#OemManager.ExportSystemConfiguration": {
        "target": "/redfish/v1/Managers/iDRAC.Embedded.1/Actions/Oem/EID_674_Manager.ExportSystemConfiguration"
      }
    }
  })"));
  ASSERT_EQ(actions.size(), 3u);
  // The key is split at "#": the part before it becomes the vendor, and the rest, "#" included,
  // becomes the name.
  EXPECT_EQ(actions[1].name, "#DellManager.ResetToDefaults");
  EXPECT_EQ(actions[1].vendor, "DellManager.v1_0_0");
  EXPECT_EQ(actions[1].allowable.at("ResetType").size(), 3u);
  // The lookup needs no schema version, since only the part after "#" is compared.
  auto exp = FindAction(actions, "OemManager.ExportSystemConfiguration");
  ASSERT_TRUE(exp);
  EXPECT_EQ(exp->target, "/redfish/v1/Managers/iDRAC.Embedded.1/Actions/Oem/EID_674_Manager.ExportSystemConfiguration");
}

TEST(LinkTest, LookupLinkAndOemLink) {
  base::Json raw = J(R"({"Links":{"ManagerForServers":[{"@odata.id":"/s/1"}],
                        "Oem":{"Hpe":{"activehealthsystem":{"extref":"/ahs"}}}}})");
  // The document spells the member in lower case, so this passes only through the fallback that
  // ignores case.
  EXPECT_EQ(Link(raw, {"Links", "Oem", "Hpe", "ActiveHealthSystem"}), "/ahs");
  EXPECT_EQ(Link(raw, {"Links", "Missing"}), "");
  // ManagerForServers is an array, and the walk stops there.
  EXPECT_EQ(Lookup(raw, {"Links", "ManagerForServers", "x"}), nullptr);
  Resource r = Resource::FromJson(J(R"({"Oem":{"Zeta":{"Links":{"Thing":{"href":"/z"}}},
                                     "Hpe":{"Links":{"ActiveHealthSystem":{"@odata.id":"/ahs"}}}}})"));
  // Hpe sorts before Zeta although the document lists it second; the next check needs the search
  // to go on past Hpe.
  EXPECT_EQ(r.OemLink({"Links", "ActiveHealthSystem"}), "/ahs");
  EXPECT_EQ(r.OemLink({"Links", "Thing"}), "/z");
  EXPECT_EQ(r.OemLink({"Links", "None"}), "");
}

TEST(MessagesTest, ListsSingleObjectsAndArguments) {
  auto list = DecodeMessages(J(R"([{"MessageId":"A.1","Message":"m","MessageArgs":[1,"a",{"k":true}]}])"));
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].args, (std::vector<std::string>{"1", "a", R"({"k":true})"}));
  // The lower-case "messageid" must still be read, and the lone object becomes a list of one.
  auto single = DecodeMessages(J(R"({"messageid":"B.2","Severity":"Warning"})"));
  ASSERT_EQ(single.size(), 1u);
  EXPECT_EQ(single[0].message_id, "B.2");
  EXPECT_EQ(single[0].severity, "Warning");
  EXPECT_TRUE(DecodeMessages(J("\"text\"")).empty());
}

}  // namespace
}  // namespace kestrov::redfish
