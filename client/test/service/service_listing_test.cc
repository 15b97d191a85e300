/*
 * Checks what GetIdentityAndDevices lists for the signed-in user, and where each value comes from:
 * the key server's contact record or the signed chains. The fixtures first set up the chains in
 * the store and the contact record on the fake server. The test then calls the service, and
 * ListingOf unwraps the recorded answer into a listing. The last fixture goes round the service
 * and hands made-up records straight to UserInfo's formatters, so that times and sequence numbers
 * can be chosen freely. A value's from_chain flag and its since time are the main things compared.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/device_type.h"
#include "api/identity_and_devices.h"
#include "api/jb_device_id.h"
#include "core/chain_type.h"
#include "core/context.h"
#include "devicekeys/device_key_provider.h"
#include "raradiver/v1/raradiver_p2.pb.h"
#include "service/signed_in_service.h"
#include "service/user_info.h"
#include "sigchain/sigchain_inbox.h"
#include "sigchain/user.h"
#include "zududur/cpp/device_key.h"

namespace jexobase {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::Field;
using testing::ForgedSideChains;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using testing::RecordedCall;
using testing::ServiceTestHost;
using ::testing::StartsWith;

const std::string kUID = ServiceTestHost::kUID;

// The result refers into the answer, so it lives no longer than that. Callers pass a temporary and
// copy the listing into a value within the same statement; binding it to a reference instead would
// leave it dangling.
const IdentityAndDevices& ListingOf(const RecordedCall& answer) {
  // EXPECT, because ASSERT needs a function returning void. The streamed text is evaluated only on
  // failure, that is when there is an error to print, so the empty optional is not dereferenced.
  EXPECT_FALSE(answer.error.has_value()) << answer.error->printf();
  return answer.As<IdentityAndDevices>();
}

// Two addresses, two phone numbers and one extension, with an account and a domain under names of
// their own, so a test can tell a value taken from this record from one taken from a chain.
raradiver::v1::GetUserContactInfoResponse ContactInfo(const std::string& extension_id) {
  raradiver::v1::GetUserContactInfoResponse info;
  info.add_emails()->set_email("alice@server.example");
  info.add_emails()->set_email("a.l@server.example");
  info.add_phone_numbers()->set_number("+1 555 0100");
  info.add_phone_numbers()->set_number("+1 555 0199");
  info.mutable_extension_number()->set_number(4711);
  // Calling mutable_extension_id makes the message present even for an empty string, so the empty
  // case tests a present but blank id, not an absent one.
  info.mutable_extension_id()->set_id(extension_id);
  info.mutable_account_id()->set_id("acct-from-server");
  info.mutable_adn()->set_domain("server.example");
  return info;
}

class ServiceListingTest : public testing::SignedInServiceTest {};

// No fixture step posts a chain here, so everything personal in the listing must come from the
// contact record. With "ext-9" the number 4711 is listed as "4711/ext-9"; with an empty id the
// same number is dropped.
TEST_F(ServiceListingTest, WithoutAChainTheKeyServersRecordIsListedUnverified) {
  struct Case {
    const char* extension_id;
    std::vector<std::string> extensions;
  };
  // An extension counts only with its id.
  for (const Case& c : {Case{"ext-9", {"4711/ext-9"}}, Case{"", {}}}) {
    SCOPED_TRACE(c.extension_id);
    host_.server().SetUserContactInfo(kUID, ContactInfo(c.extension_id));
    const IdentityAndDevices listing = ListingOf(GetIdentityAndDevices());

    EXPECT_EQ(listing.seqno, 0u);
    // No chain vouches for this device, yet its name and type are still filled in from the host's
    // own options. A device revoked on a chain is treated differently: its name is left empty.
    EXPECT_FALSE(listing.has_current_device);
    EXPECT_EQ(listing.current_device_name, ServiceTestHost::kDeviceName);
    EXPECT_EQ(listing.current_device_type, ServiceTestHost::Options().device_type);
    EXPECT_THAT(listing.devices, IsEmpty());
    // ASSERT, since emails[1] is read below and would be out of range in a shorter list.
    ASSERT_EQ(listing.emails.size(), 2u);
    for (const IdentityEmail& email : listing.emails) {
      EXPECT_FALSE(email.from_chain);
      EXPECT_EQ(email.since, 0);
      EXPECT_FALSE(email.unreviewed);
    }
    EXPECT_EQ(listing.emails[1].value, "a.l@server.example");
    EXPECT_THAT(listing.phone_numbers,
                ElementsAre(Field(&IdentityPhoneNumber::value, "+1 555 0100"),
                            Field(&IdentityPhoneNumber::value, "+1 555 0199")));
    // Number and id are joined into one string, so a single comparison checks both fields, the
    // order and the count, including the case that expects none.
    std::vector<std::string> extensions;
    for (const IdentityPhoneExtension& e : listing.extensions) {
      extensions.push_back(e.number + "/" + e.extension_id);
    }
    EXPECT_EQ(extensions, c.extensions);
    EXPECT_EQ(listing.account.value, "acct-from-server");
    EXPECT_FALSE(listing.account.from_chain);
    EXPECT_EQ(listing.adn.value, "server.example");
    EXPECT_FALSE(listing.adn.from_chain);
    EXPECT_THAT(listing.email_history, IsEmpty());
    EXPECT_TRUE(listing.fingerprint.empty());
  }
  // Read once after the loop, over the lines of both rounds; one match is enough to show that the
  // chainless path was taken.
  EXPECT_THAT(host_.Lines("UserInfo", "LoadIdentityAndDevices"),
              Contains(HasSubstr("no sigchain")));
}

// With no chain there is no second source for addresses, account or domain, so a failed lookup has
// to fail the whole call instead of giving a listing that looks empty. Only the fixed prefix of
// the message is checked.
TEST_F(ServiceListingTest, AFailingContactLookupFailsTheUnprovisionedListing) {
  host_.server().FailRequests("userContactInfo",
                              testing::FakeKeyServer::Error(404, 3, "no contact info"));
  const RecordedCall answer = GetIdentityAndDevices();
  ASSERT_TRUE(answer.error.has_value());
  EXPECT_THAT(answer.error->get_error_msg(),
              StartsWith("internal error during GetIdentityAndDevices: "));
}

// The laptop roots the chain and adds a backup key; this device then adds
// itself.
class ServiceListingWithChainTest : public ServiceListingTest {
 protected:
  // The order fixes the sequence numbers and the device order the tests expect: root, then backup
  // key, then this device. A fatal failure in here keeps the test body from running on a
  // half-built chain.
  void SetUp() override {
    ServiceListingTest::SetUp();
    PostLaptopRoot();
    Laptop().Load()->PostBackupKey(Laptop().ctx(), backup_id_, DeviceKey::KeyGen(), "backup", {});
    const RecordedCall added = EnsureDeviceIsProvisioned();
    ASSERT_FALSE(added.error.has_value()) << added.error->printf();
    host_.server().SetUserContactInfo(kUID, ContactInfo("ext-9"));
  }

  // Made when the fixture is constructed, before SetUp, so the id posted with the backup key is
  // the same one the tests look for in the listing.
  const JBDeviceID backup_id_ = GenerateJBDeviceID();
};

TEST_F(ServiceListingWithChainTest, TheChainsDevicesIdentityAndFingerprintAreListed) {
  const IdentityAndDevices listing = ListingOf(GetIdentityAndDevices());

  // One link each for the laptop's root, the backup key and this device's own addition: 1 + 1 + 1.
  EXPECT_EQ(listing.seqno, 3u);
  EXPECT_FALSE(listing.lockdown_enabled);
  ASSERT_TRUE(listing.has_current_device);
  EXPECT_EQ(listing.current_device.device_id, OwnId());
  EXPECT_EQ(listing.current_device_name, ServiceTestHost::kDeviceName);
  // The current device is reported apart and must not turn up here as well; the others stand in
  // the order the chain added them.
  EXPECT_THAT(listing.devices, ElementsAre(Field(&BasicUserDeviceInfo::device_id, Laptop().id()),
                                           Field(&BasicUserDeviceInfo::device_id, backup_id_)));
  EXPECT_TRUE(listing.has_backup_key);
  // Counts the current device on top of the two in devices: 2 + 1.
  EXPECT_EQ(listing.get_device_count(), 3u);

  // The root's address, from the chain, the user's from the start; the
  // key server's addresses and account are not used with a chain.
  ASSERT_EQ(listing.emails.size(), 1u);
  EXPECT_EQ(listing.emails[0].value, ForgedSideChains::kEmail);
  EXPECT_TRUE(listing.emails[0].from_chain);
  EXPECT_EQ(listing.emails[0].since, 0);
  EXPECT_FALSE(listing.emails[0].unreviewed);
  EXPECT_THAT(listing.email_history, IsEmpty());
  // Phone numbers always come from the key server.
  EXPECT_EQ(listing.phone_numbers.size(), 2u);
  EXPECT_EQ(listing.extensions.size(), 1u);
  // Without an account: no account id, and a verified empty domain.
  EXPECT_TRUE(listing.account.value.empty());
  EXPECT_FALSE(listing.account.from_chain);
  EXPECT_TRUE(listing.adn.value.empty());
  EXPECT_TRUE(listing.adn.from_chain);
  // The laptop works out the fingerprint from its own load of the chain, so equality shows that
  // two devices of one user arrive at the same value.
  EXPECT_EQ(listing.fingerprint, Laptop().Load()->Fingerprint());
  EXPECT_FALSE(listing.escrow_admin_mismatch);
  EXPECT_TRUE(listing.escrow_admin.member_id.empty());
}

TEST_F(ServiceListingWithChainTest, ARevokedCurrentDeviceIsListedAmongTheOthers) {
  const JBDeviceID own = OwnId();
  // The link comes from the laptop, not from this service, so the listing must take in the chain's
  // new end to notice that this device is no longer current.
  Laptop().Load()->PostDeviceApprove(Laptop().ctx(), {own});

  const IdentityAndDevices listing = ListingOf(GetIdentityAndDevices());
  EXPECT_FALSE(listing.has_current_device);
  EXPECT_TRUE(listing.current_device_name.empty());
  EXPECT_THAT(listing.devices, Contains(Field(&BasicUserDeviceInfo::device_id, own)));
  // Laptop, backup key and this device: the total is the same three as before, but none of them is
  // held apart as current.
  EXPECT_EQ(listing.devices.size(), 3u);
}

// A user of an account whose chains name an escrow admin ("admin-1"): the
// service's device provisions the root with the account membership.
class ServiceListingOfAccountMemberTest : public ServiceListingTest {
 protected:
  void SetUp() override {
    ServiceListingTest::SetUp();
    // Without the account's last link, which names the escrow admin.
    testing::ForgedSideChains sides = testing::MakeForgedSideChains(kUID, 1);
    // Copied before pop_back removes it; NameEscrowAdmin needs this exact link later, as it is the
    // one that follows the shortened account chain.
    escrow_admin_link_ = sides.account.back();
    sides.account.pop_back();
    // Up to the link that adds the user, where the root finds it.
    sides.membership.resize(ForgedSideChains::kMembershipSeqno);
    // Must come before ProvisionFirstDevice, because the root it posts takes up the membership
    // found in the stored chains.
    store_.PutSideChains(kUID, sides);
    const RecordedCall provisioned = ProvisionFirstDevice();
    ASSERT_FALSE(provisioned.error.has_value()) << provisioned.error->printf();
    host_.server().SetUserContactInfo(kUID, ContactInfo("ext-9"));
  }
  // The account names its escrow admin ("admin-1").
  void NameEscrowAdmin() {
    // Puts back the link SetUp held back. The device has been provisioned by then, so the service
    // meets the escrow admin as a later change to an account it already knows.
    store_.AppendLink(ChainType::ACCOUNT, ForgedSideChains::kAccountId, escrow_admin_link_);
  }
  static constexpr const char* kAdmin = "admin-1";
  testing::ForgedLink escrow_admin_link_;
};

TEST_F(ServiceListingOfAccountMemberTest, TheAccountAndDomainComeFromTheChains) {
  const IdentityAndDevices listing = ListingOf(GetIdentityAndDevices());
  EXPECT_EQ(listing.account.value, ForgedSideChains::kAccountId);
  EXPECT_TRUE(listing.account.from_chain);
  // Made a member by the root.
  EXPECT_EQ(listing.account.since, 0);
  EXPECT_EQ(listing.adn.value, ForgedSideChains::kAdn);
  EXPECT_TRUE(listing.adn.from_chain);
  EXPECT_EQ(listing.adn.since, 0);
  EXPECT_THAT(listing.adn_history, IsEmpty());
  // Empty because the naming link is still held back; this test does not call NameEscrowAdmin.
  EXPECT_TRUE(listing.escrow_admin.member_id.empty());
  EXPECT_FALSE(listing.escrow_admin_mismatch);
}

TEST_F(ServiceListingOfAccountMemberTest, AMissingChainOfTheEscrowAdminFailsTheListing) {
  NameEscrowAdmin();
  // An empty list of links stands for the admin's missing chain, while the user's own chain stays
  // intact.
  store_.PutChain(ChainType::USER, kAdmin, {});

  const RecordedCall answer = GetIdentityAndDevices();
  ASSERT_TRUE(answer.error.has_value());
  EXPECT_EQ(answer.error->get_error_code(), 2);
  EXPECT_THAT(answer.error->get_error_msg(),
              StartsWith("internal error during GetIdentityAndDevices: "));
  // The user does have a chain, so the failure must not be taken for the chainless case, which
  // would quietly fall back to the key server's unverified record.
  EXPECT_THAT(host_.Lines("UserInfo", "LoadIdentityAndDevices"),
              Not(Contains(HasSubstr("no sigchain"))));
}

// The histories, formatted from the chain's records as the loader keeps
// them; the inbox has dismissed the root (seqno 1).
class ServiceListingHistoryTest : public ServiceListingTest {
 protected:
  // Provisioning gives the signed-in user a real root, the one the inbox has dismissed. The
  // histories passed to the formatters are independent of that chain.
  void SetUp() override {
    ServiceListingTest::SetUp();
    const RecordedCall provisioned = ProvisionFirstDevice();
    ASSERT_FALSE(provisioned.error.has_value()) << provisioned.error->printf();
  }

  static client::LocalEmailDetails Email(const char* address, std::uint64_t seqno,
                                         std::int64_t time) {
    client::LocalEmailDetails record;
    // A null address leaves email_details unset, which is how a record with a missing preimage
    // looks.
    if (address != nullptr) record.mutable_email_details()->set_email(address);
    record.mutable_user_seqno()->set_seqno(seqno);
    record.mutable_time()->set_time(time);
    return record;
  }
  static client::LocalADNDetailsForAccountChain Adn(const char* domain, std::uint64_t seqno,
                                                    std::int64_t time) {
    client::LocalADNDetailsForAccountChain record;
    // Null and empty differ here: null leaves the details unset, a missing preimage, while "" sets
    // them with an empty domain, meaning that the account has none.
    if (domain != nullptr) record.mutable_adn_details()->mutable_adn()->set_domain(domain);
    record.mutable_account_seqno()->set_seqno(seqno);
    record.mutable_time()->set_time(time);
    return record;
  }
  // value, since, until, from_chain, unreviewed
  template <typename Item>
  static std::string Show(const Item& item) {
    // For example "b@x 300-500 chain unreviewed". An until of 0 marks a value still in force, and
    // a since of 0 one held from the start.
    return item.value + " " + std::to_string(item.since) + "-" + std::to_string(item.until) +
           (item.from_chain ? " chain" : "") + (item.unreviewed ? " unreviewed" : "");
  }
  // Chosen for vectors as the more specialised template; the call inside the loop goes to the
  // single-item one above.
  template <typename Item>
  static std::vector<std::string> Show(const std::vector<Item>& items) {
    std::vector<std::string> shown;
    for (const Item& item : items) shown.push_back(Show(item));
    return shown;
  }

  // The host's lines pile up over a test, so callers take the count before a call and compare it
  // with the count after.
  std::size_t Logged(const std::string& function) const {
    return host_.Lines("UserInfo", function).size();
  }

  // Over the signed-in user's context, which SetUp makes.
  UserInfo Info() { return UserInfo(host_.impl().GCtx()); }

  std::shared_ptr<Context> ctx_ = Context::NewWorkerThreadContext(Context::JB_SERVICE);
};

TEST_F(ServiceListingHistoryTest, EmailsKeepTheNewestAsCurrentAndTheFormerNewestFirst) {
  struct Case {
    const char* what;
    std::vector<client::LocalEmailDetails> history;
    std::vector<std::string> emails;
    std::vector<std::string> previous;
    bool logs_missing;
  };
  // In the second case a@x starts at 0, not at its time 100, because it came with the root, and
  // ends at 300, when b@x replaced it. Sequence numbers 3 and 5 are not dismissed in the inbox, so
  // b@x and c@x are unreviewed while a@x is not. In the third, a@x ends at 200, the time of the
  // first missing record; the second one, at 300, changes nothing.
  const std::vector<Case> cases = {
      {"one address from the root", {Email("a@x", 1, 100)}, {"a@x 0-0 chain"}, {}, false},
      {"changed twice after the root, unreviewed",
       {Email("a@x", 1, 100), Email("b@x", 3, 300), Email("c@x", 5, 500)},
       {"c@x 500-0 chain unreviewed"},
       {"b@x 300-500 chain unreviewed", "a@x 0-300 chain"},
       false},
      {"missing preimages end the current address, logged once",
       {Email("a@x", 1, 100), Email(nullptr, 2, 200), Email(nullptr, 3, 300)},
       {},
       {"a@x 0-200 chain"},
       true},
      {"no history", {}, {}, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::size_t logged = Logged("formatSigchainUserEmails");
    // Fresh for each case, so no entry of an earlier history can show up in a later comparison.
    IdentityAndDevices out;
    Info().formatSigchainUserEmails(ctx_, c.history, out);
    EXPECT_EQ(Show(out.emails), c.emails);
    EXPECT_EQ(Show(out.email_history), c.previous);
    EXPECT_EQ(Logged("formatSigchainUserEmails"), logged + (c.logs_missing ? 1 : 0));
  }
  // Exactly one line over all the cases: only the third has missing preimages, and its two records
  // share one line.
  EXPECT_THAT(host_.Lines("UserInfo", "formatSigchainUserEmails"),
              ElementsAre(StartsWith("E Some emails have missing preimages")));
}

TEST_F(ServiceListingHistoryTest, DomainsKeepTheFirstValueUntimedAndReportNoneAsVerifiedEmpty) {
  struct Case {
    const char* what;
    std::vector<client::LocalADNDetailsForAccountChain> history;
    // A single string, unlike the list of addresses, since the listing has one domain entry even
    // when there is no domain; the empty value then shows as " 0-0 chain", with a leading space.
    std::string adn;
    std::vector<std::string> previous;
    bool logs_missing;
  };
  // In the first case d.example is shown from 0 and not from 200, since only an empty root came
  // before it. In the second, the removal at 400 closes e.example as 300-400 and leaves the same
  // current entry as no history at all. In the third, what came before d.example is unknown, so
  // its own time, 200, is kept.
  const std::vector<Case> cases = {
      {"the account's empty root is ignored",
       {Adn("", 1, 100), Adn("d.example", 2, 200)},
       "d.example 0-0 chain",
       {},
       false},
      {"changed, then removed",
       {Adn("", 1, 100), Adn("d.example", 2, 200), Adn("e.example", 3, 300), Adn("", 4, 400)},
       " 0-0 chain",
       {"e.example 300-400 chain", "d.example 0-300 chain"},
       false},
      {"a missing preimage first: the next value is timed",
       {Adn(nullptr, 1, 100), Adn("d.example", 2, 200)},
       "d.example 200-0 chain",
       {},
       true},
      {"no history", {}, " 0-0 chain", {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::size_t logged = Logged("formatSigchainADNs");
    IdentityAndDevices out;
    Info().formatSigchainADNs(ctx_, c.history, out);
    EXPECT_EQ(Show(out.adn), c.adn);
    EXPECT_EQ(Show(out.adn_history), c.previous);
    EXPECT_EQ(Logged("formatSigchainADNs"), logged + (c.logs_missing ? 1 : 0));
  }
}

}  // namespace
}  // namespace jexobase
