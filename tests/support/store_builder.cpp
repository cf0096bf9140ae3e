/*
 * Fills a CMVS5Data store for tests. TestGuid makes GUIDs that are numbered by their first byte.
 * AddBigGroup adds a group whose fetch reply is larger than the socket buffers hold. StoreBuilder
 * adds accounts, groups and child macros in call order and then saves the store.
 */
#include "support/store_builder.h"

#include <cstring>

namespace testing_support {

platform::Guid TestGuid(uint8_t n) {
  return {{n, 0x5E, 0x57, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB,
           0xCC}};
}

void AddBigGroup(CMVS5Data& data, const platform::Guid& guid, std::u16string name) {
  auto group = std::make_unique<CMVS5MacroGroup>();
  group->set_guid(guid);
  group->set_name(std::move(name));
  group->set_flags(GroupOpen);
  for (uint32_t i = 0; i < kBigGroupMacros; ++i) {
    auto macro = std::make_unique<CMVS5Macro>();
    platform::Guid g = TestGuid(0);
    // Bytes 8 to 11 take i in host byte order, so every macro gets a distinct GUID while all share
    // first byte 0.
    std::memcpy(g.bytes.data() + 8, &i, sizeof i);
    macro->set_guid(g);
    // Every data byte is the low byte of i, so macro 300 is filled with the value 44.
    const std::vector<std::byte> content(kBigGroupMacroSize, static_cast<std::byte>(i));
    macro->SetData(content);
    group->InsertChild(std::move(macro), -1);
  }
  data.AppendGroup(std::move(group));
}

uint32_t StoreBuilder::User(std::u16string name, std::u16string password, uint32_t flags) {
  return data.AddUser(UserAccount{std::move(name), std::move(password), flags, 0});
}

CMVS5MacroGroup& StoreBuilder::Group(const platform::Guid& guid, std::u16string name,
                                     uint32_t flags, uint32_t owner,
                                     std::vector<uint32_t> access) {
  auto group = std::make_unique<CMVS5MacroGroup>();
  group->set_guid(guid);
  group->set_name(std::move(name));
  group->set_flags(flags);
  group->set_owner_uid(owner);
  group->set_access_list(std::move(access));
  // The reference is taken before ownership moves into the store; the group stays at the same
  // address while the store holds it.
  CMVS5MacroGroup& ref = *group;
  data.AppendGroup(std::move(group));
  return ref;
}

CMVS5Macro& StoreBuilder::Macro(CMVS5Macro& parent, const platform::Guid& guid,
                                const std::string& content) {
  auto macro = std::make_unique<CMVS5Macro>();
  macro->set_guid(guid);
  macro->SetData({reinterpret_cast<const std::byte*>(content.data()), content.size()});
  // Returned so that a test can nest further macros under this one with another Macro call.
  CMVS5Macro& ref = *macro;
  parent.InsertChild(std::move(macro), -1);
  return ref;
}

}  // namespace testing_support
