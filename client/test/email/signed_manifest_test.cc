// Signed manifests made for simulated users, read back here without the
// library's reading side: every box is opened with its recipient's X25519
// key, every signature checked with libsodium over the message the toolkit
// signs (SHA-256 of the label, then the 32-byte digest; Ed25519 of RFC 8032),
// the BCC commitment recomputed with OpenSSL's HMAC-SHA-256 (RFC 2104) and
// the manifest decrypted with the boxed key.

#include "email/signed_manifest.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>
#include <sodium.h>

#include <array>
#include <chrono>
#include <string>
#include <vector>

#include "contacts/sql_contact_storage.h"
#include "core/client_exception.h"
#include "core/internal_entity_does_not_exist.h"
#include "core/protocol_constants.h"
#include "email/box_associated_data.h"
#include "email/validate_manifest.h"
#include "support/fake_email_key_finder.h"
#include "support/internal_error_matchers.h"
#include "support/simulated_email_users.h"
#include "support/test_user_context.h"
#include "util/crypto_utils.h"
#include "zududur/cpp/cake/whole_string.h"
#include "zududur/cpp/woof/woof_digest.h"

namespace jexobase::jxmail {
namespace {

using manifest_test::BoxAssociatedData;
using ::testing::ElementsAre;
using testing::FakeEmailKeyFinder;
using testing::SimulatedEmailUsers;
using testing::SimulatedUser;
using testing_util::ThrowsInternalError;
using Transport = email_crypto::ManifestCiphertextTransport;
using Box = email_crypto::RecipientBoxes_RecipientBox;

// Signs the manifests in every test: Create passes this address as the signer whatever the sender
// is, so a different sender address is what brings the delegate and group rules into play.
const std::string kAlice = "alice@example.com";
const std::string kBob = "bob@example.com";
const std::string kCarol = "carol@example.com";
const std::string kTeam = "team@example.com";
const std::string kLonelyGroup = "solo-group@example.com";
// Registered through AddVirtualUser, so the finder knows the address but has no keys for it.
// kOutsider differs: it is not added to the simulated users at all, and what becomes of it depends
// on the key resolution method.
const std::string kVirtual = "nokeys@example.com";
const std::string kOutsider = "outsider@elsewhere.org";
// The BCC commitment is an HMAC over these exact bytes. The text stays the same whatever BCC list
// a test passes, since the tests hand the header over separately from the addresses.
const std::string kHeader = "Bcc: carol@example.com";
// Two days in milliseconds: 2 * 24 * 3600 * 1000 = 172800000. Lookups are expected to carry this
// value unless a test forces the latest keys.
constexpr auto kFreshness = std::chrono::milliseconds(172800000);

// Exact match for 32-byte digests, so overload resolution prefers it to the template below, which
// takes any other type with begin and end, such as key types and ciphertext hashes.
std::string Bytes(const std::array<uint8_t, 32>& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

template <typename Key>
std::string Bytes(const Key& key) {
  return std::string(key.begin(), key.end());
}

std::array<uint8_t, 32> Sha256(const std::string& bytes) {
  std::array<uint8_t, 32> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest.data());
  return digest;
}

// The HMAC call writes the tag size to length, and the string is cut to that, so it holds the raw
// 32 bytes rather than hex and compares directly with the hash field of the commitment.
std::string HmacSha256(const std::string& key, const std::string& message) {
  unsigned char tag[32];
  unsigned int length = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(message.data()), message.size(), tag, &length);
  return std::string(reinterpret_cast<char*>(tag), length);
}

// Ed25519 over SHA-256(label) || digest, with the 32 raw bytes of a typed
// (34-byte) public key.
bool SignatureVerifies(const std::string& typed_public_key, const std::string& label,
                       const std::array<uint8_t, 32>& digest, const std::string& signature) {
  // Both sizes have to be right before libsodium is called, because it takes bare pointers and
  // reads a fixed 32 key bytes and 64 signature bytes. A shorter string would be read past its
  // end; here it counts as a signature that does not verify.
  if (typed_public_key.size() != 34 || signature.size() != crypto_sign_BYTES) return false;
  // Hashing the label gives it a fixed width, so the message is 32 + 32 = 64 bytes and the border
  // between label and digest cannot shift.
  std::string message = Bytes(Sha256(label)) + Bytes(digest);
  // libsodium returns 0 for a good signature, hence the comparison. The key pointer moves 2 bytes
  // on, past the type prefix, which leaves the 32 raw bytes of the 34.
  return crypto_sign_verify_detached(
             reinterpret_cast<const unsigned char*>(signature.data()),
             reinterpret_cast<const unsigned char*>(message.data()), message.size(),
             reinterpret_cast<const unsigned char*>(typed_public_key.data()) + 2) == 0;
}

// EXPECT_EQ marks the test as failed but lets it run on, so the copy is limited to the shorter of
// both lengths. A short input leaves the remaining key bytes zero, and a long one cannot write
// past the array.
jexobox::encryption::asymmetric::PublicKey X25519Key(const std::string& bytes) {
  jexobox::encryption::asymmetric::PublicKey key{};
  EXPECT_EQ(bytes.size(), key.size());
  std::copy_n(bytes.begin(), std::min(bytes.size(), key.size()), key.begin());
  return key;
}

// One set of simulated users supplies both sides of each test. InstallInto gives their entities to
// the fake finder, from which the library resolves addresses, while the checks take the matching
// key pairs, ids and sequence numbers straight from users_. The two must agree, so a test that
// replaces a user has to install again before it creates a manifest.
class SignedManifestTest : public ::testing::Test {
 protected:
  SignedManifestTest() {
    SimulatedUser alice;
    // Two device keys, numbered from 0: generation 0 is the previous one and generation 1 the
    // current one. The signer checks expect generation 1, which shows that the current key signs
    // and not simply the first.
    alice.device_keys = {KeyValidity::PREVIOUS, KeyValidity::CURRENT};
    // Seeds are numbered from 1, unlike device keys, so the latest generation equals this count.
    // With two of them, a box sealed to an outdated seed can be told from one sealed to the
    // latest.
    alice.seed_generations = 2;
    alice.seqno = 7;
    alice.adn = "example.com";
    users_.AddUser(kAlice, alice);
    users_.AddUser(kBob);
    users_.AddUser(kCarol);
    users_.AddGroup(kTeam, {kAlice});
    // With no members, Alice is not in this group either. The delegate test and the end-to-end
    // flag test both depend on that.
    users_.AddGroup(kLonelyGroup, {});
    users_.AddVirtualUser(kVirtual);
    // Comes after all users and groups are added, so that the finder is filled from the complete
    // set.
    users_.InstallInto(finder_);
  }

  // Returns the library's result unparsed, because a result can hold fingerprint changes instead
  // of a manifest. Callers that expect changes pass a contact store; the others leave it null.
  SignedManifestResult Create(const std::string& sender, const std::vector<std::string>& to,
                              const std::vector<std::string>& bcc = {},
                              KeyResolutionOptions options = {},
                              const std::vector<ManifestEntry>& entries = Entries(),
                              contacts::IContactStorage* storage = nullptr) {
    return CreateSignedManifest(user_.ctx, &finder_, sender, kAlice, to, bcc, entries, kHeader,
                                options, storage);
  }

  // For tests that expect a manifest and no fingerprint changes. It takes no contact store and
  // uses the default entries, so tests that need either call Create and parse the result
  // themselves.
  Transport CreateTransport(const std::string& sender, const std::vector<std::string>& to,
                            const std::vector<std::string>& bcc = {},
                            KeyResolutionOptions options = {}) {
    Transport transport;
    EXPECT_TRUE(transport.ParseFromString(Create(sender, to, bcc, options).manifest));
    return transport;
  }

  // Keys and hashes each have a fill byte of their own (0x11 with 0xa1, 0x22 with 0xb2), so
  // swapped entries or a key paired with the wrong hash show up in the comparison.
  static std::vector<ManifestEntry> Entries() {
    ManifestEntry first{std::vector<uint8_t>(32, 0x11), {}};
    first.ciphertext_hash.fill(0xa1);
    ManifestEntry second{std::vector<uint8_t>(32, 0x22), {}};
    second.ciphertext_hash.fill(0xb2);
    return {first, second};
  }

  // Opens the box with the recipient's latest seed; fails the test when it
  // does not open.
  email_crypto::RecipientBoxes_RecipientKeyBox Open(const Transport& transport, const Box& box) {
    // The key pair is picked by the address written in the box. A box labelled with one recipient
    // but sealed to another's key would therefore not open.
    const auto& address = box.recipient_email_address().email();
    const auto pair = users_.EncryptionKeyPair(address, users_.User(address).seed_generations);
    // The associated data is computed again from the transport and the box as received, not taken
    // from the library. Opening thus also proves that both sides bind the sealed key to the same
    // fields.
    const auto plaintext = crypto_utils::UnboxSharedKey(
        X25519Key(transport.ephemeral_sender_public_encryption_key().key()), pair,
        CtxClientKDFEmailBoxSharedKey, box.sealed_key_box(), BoxAssociatedData(transport, box));
    email_crypto::RecipientBoxes_RecipientKeyBox key_box;
    EXPECT_TRUE(key_box.ParseFromString(plaintext));
    return key_box;
  }

  // Keeps the boxes in the order they have in the transport, without sorting or removing
  // duplicates, so the tests can check both order and uniqueness with ElementsAre.
  static std::vector<std::string> BoxAddresses(const Transport& transport) {
    std::vector<std::string> addresses;
    for (const auto& box : transport.recipient_boxes().boxes()) {
      addresses.push_back(box.recipient_email_address().email());
    }
    return addresses;
  }

  // Takes the key as it came out of an opened box. As in X25519Key, a wrong size fails the
  // expectation while the bounded copy keeps the write inside the key array.
  static email_crypto::Manifest Decrypt(const Transport& transport,
                                        const std::string& manifest_key) {
    cake_aes::Key key{};
    EXPECT_EQ(manifest_key.size(), key.size());
    std::copy_n(manifest_key.begin(), std::min(manifest_key.size(), key.size()), key.begin());
    email_crypto::Manifest manifest;
    EXPECT_TRUE(manifest.ParseFromString(cake_aes::decrypt(key, transport.manifest_ciphertext())));
    return manifest;
  }

  static bool EndToEndFlag(const Transport& transport, const std::string& manifest_key) {
    const auto manifest = Decrypt(transport, manifest_key);
    EXPECT_EQ(manifest.spare_fields().bools_size(), 1);
    // The size is tested again because the expectation above does not stop the function, and
    // reading element 0 of an empty repeated field is not allowed. A missing flag yields false in
    // a test that has already failed.
    return manifest.spare_fields().bools_size() > 0 && manifest.spare_fields().bools(0);
  }

  testing::TestUserContext user_{"alice"};
  SimulatedEmailUsers users_;
  // Keeps its answers, its errors and its call log for the whole test, so anything set on it
  // affects all later Create calls in the same test.
  FakeEmailKeyFinder finder_;
};

TEST_F(SignedManifestTest, TransportNamesTheSignerAndCommitsToTheBccHeader) {
  KeyResolutionOptions options;
  // Zero on purpose: the field must be present in the transport even when its value is 0, which is
  // why presence and value are checked separately further down.
  options.password_expiration_seconds = 0;
  const Transport transport = CreateTransport(kAlice, {kBob}, {}, options);

  EXPECT_EQ(transport.manifest_version(), 22u);
  EXPECT_EQ(transport.signer_id().SerializeAsString(), users_.EntityID(kAlice).SerializeAsString());
  EXPECT_EQ(transport.signer_kid().device_id(), users_.DeviceID(kAlice));
  EXPECT_EQ(transport.signer_kid().kid().key_type(), static_cast<uint32_t>(KeyType::DEVICE));
  // Second of Alice's two device keys, counted from 0. The public signing key compared below is
  // that of the same generation.
  EXPECT_EQ(transport.signer_kid().kid().generation(), 1u);
  EXPECT_EQ(transport.signer_email_address().email(), kAlice);
  EXPECT_EQ(transport.public_signing_key().key(),
            Bytes(users_.DeviceKeyPair(kAlice, 1).PublicKey()));
  EXPECT_EQ(transport.ephemeral_sender_public_encryption_key().key().size(), 34u);
  ASSERT_EQ(transport.bcc_commitment_key().size(), 32u);
  // Recomputed from the commitment key that travels in the transport and the header given to
  // Create, so whoever holds both can repeat the check.
  EXPECT_EQ(transport.bcc_commitment().hash(), HmacSha256(transport.bcc_commitment_key(), kHeader));
  ASSERT_TRUE(transport.has_jtt_root());
  // The root is present but serializes to nothing. The has check before it is needed, since an
  // absent message would also report size 0.
  EXPECT_EQ(transport.jtt_root().ByteSizeLong(), 0u);
  ASSERT_TRUE(transport.has_password_expiration_seconds());
  EXPECT_EQ(transport.password_expiration_seconds(), 0u);
  // The domain and the sequence number 7 are the values the fixture gave Alice; they show that the
  // snapshot is filled from the signer's looked-up entity.
  EXPECT_EQ(transport.signer_snapshot().adn().domain(), "example.com");
  EXPECT_EQ(transport.signer_snapshot().user_sigchain_seqno().seqno(), 7u);
  EXPECT_FALSE(transport.has_sender_email_address());
  EXPECT_FALSE(transport.has_recipient_commitment());
  EXPECT_FALSE(transport.has_recipient_commitment_key());
  // No outside recipient: no one-message seed travels.
  EXPECT_FALSE(transport.secrets().has_key());
  EXPECT_EQ(transport.secrets().entries_size(), 0);
}

TEST_F(SignedManifestTest, EveryBoxOpensToTheManifestKeyUnderVerifiedSignatures) {
  const Transport transport = CreateTransport(kAlice, {kBob, kCarol});
  const auto& signing_key = transport.public_signing_key().key();
  const auto ciphertext_hash = Sha256(transport.manifest_ciphertext());

  // Collects one digest per box in box order. The signature covers the digest of the whole list,
  // so adding them in another order would make the check after the loop fail.
  email_crypto::RecipientCommitmentSigMaterial commitments;
  std::string manifest_key;
  ASSERT_EQ(transport.recipient_boxes().boxes_size(), 3);
  for (const auto& box : transport.recipient_boxes().boxes()) {
    SCOPED_TRACE(box.recipient_email_address().email());
    const auto& address = box.recipient_email_address().email();
    // Differs by recipient: Alice was set up with 2 seed generations, while Bob and Carol have the
    // default setup. The box must name the latest generation and carry the public key that belongs
    // to it.
    const auto latest = users_.User(address).seed_generations;
    EXPECT_EQ(box.recipient_public_encryption_key().key(),
              Bytes(users_.EncryptionKeyPair(address, latest).PublicKey()));
    EXPECT_EQ(box.recipient_encryption_kid().generation(), latest);

    // This one digest serves three ends: it is the associated data of the sealed box, the message
    // of the detached signature inside it, and the box's entry in the recipient commitment.
    const auto ad = BoxAssociatedData(transport, box);
    commitments.add_recipient_commitments()->set_hash(Bytes(ad));
    const auto key_box = Open(transport, box);
    ASSERT_EQ(key_box.manifest_key().size(), 32u);
    // The first box opened sets the reference and later boxes must match it, so all three
    // recipients end up with the same manifest key.
    if (manifest_key.empty()) manifest_key = key_box.manifest_key();
    EXPECT_EQ(key_box.manifest_key(), manifest_key);
    EXPECT_TRUE(SignatureVerifies(signing_key, CtxClientKDFDeriveEmailSignedManifest, ad,
                                  key_box.detached_signature().sig()));

    const auto& token = box.recipient_sigchain_access_token();
    // The signed part of the token has to name this signer, this signing key, this recipient and
    // the hash of this ciphertext. A token lifted from another manifest or another recipient's box
    // would fail one of these comparisons.
    EXPECT_EQ(token.sigmat().signer_id().SerializeAsString(),
              transport.signer_id().SerializeAsString());
    EXPECT_EQ(token.sigmat().public_signing_key().key(), signing_key);
    EXPECT_EQ(token.sigmat().recipient_id().SerializeAsString(),
              box.recipient_id().SerializeAsString());
    EXPECT_EQ(token.sigmat().manifest_ciphertext_hash().hash(), Bytes(ciphertext_hash));
    EXPECT_TRUE(token.sigmat().has_jtt_root());
    EXPECT_TRUE(SignatureVerifies(signing_key, CtxEmailRecipientSigchainAccessToken,
                                  WoofDigest(token.sigmat()), token.signature().sig()));
    EXPECT_EQ(box.recipient_snapshot().user_sigchain_seqno().seqno(),
              users_.User(address).seqno.value());
  }
  // Verified after the loop, when the list holds the digests of all three boxes. A box dropped,
  // added or moved would change the digest and break the signature.
  EXPECT_TRUE(SignatureVerifies(signing_key, CtxClientSigRecipientCommitment,
                                WoofDigest(commitments),
                                transport.recipient_commitment_signature().sig()));
  // A signature under another label must not pass for this one.
  EXPECT_FALSE(SignatureVerifies(
      signing_key, CtxClientSigRecipientCommitment,
      BoxAssociatedData(transport, transport.recipient_boxes().boxes(0)),
      Open(transport, transport.recipient_boxes().boxes(0)).detached_signature().sig()));

  const auto manifest = Decrypt(transport, manifest_key);
  const auto expected = Entries();
  ASSERT_EQ(manifest.entries_size(), 2);
  // Entries must come back in the order they were given, since the comparison is by index.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(manifest.entries(i).piece_key(),
              std::string(expected[i].piece_key.begin(), expected[i].piece_key.end()));
    EXPECT_EQ(manifest.entries(i).ciphertext_hash().hash(), Bytes(expected[i].ciphertext_hash));
  }
  EXPECT_THAT(manifest.spare_fields().bools(), ElementsAre(true));
}

TEST_F(SignedManifestTest, OneBoxPerAddressInAscendingOrder) {
  // The sender again, a recipient twice (once in another spelling), and
  // addresses out of order.
  const Transport transport =
      CreateTransport(kAlice, {kCarol, kBob, "Carol@Example.com", kAlice}, {kBob});
  EXPECT_THAT(BoxAddresses(transport), ElementsAre(kAlice, kBob, kCarol));
}

TEST_F(SignedManifestTest, RecipientWithoutKeyGetsOnlyIdAndAddress) {
  const Transport transport = CreateTransport(kAlice, {kVirtual});
  ASSERT_THAT(BoxAddresses(transport), ElementsAre(kAlice, kVirtual));
  // Index 1 because boxes are sorted by address and "alice" comes before "nokeys".
  const Box& keyless = transport.recipient_boxes().boxes(1);
  Box only_id_and_address;
  *only_id_and_address.mutable_recipient_id() = keyless.recipient_id();
  *only_id_and_address.mutable_recipient_email_address() = keyless.recipient_email_address();
  // Comparing the serialized bytes catches any further field that is set, including ones this test
  // does not name.
  EXPECT_EQ(keyless.SerializeAsString(), only_id_and_address.SerializeAsString());

  // It adds nothing to the commitment: the sender's box alone is signed.
  email_crypto::RecipientCommitmentSigMaterial commitments;
  // The list holds the digest of box 0 and nothing for box 1. Had the signer counted the keyless
  // box too, the signed digest would differ and the check below would fail.
  commitments.add_recipient_commitments()->set_hash(
      Bytes(BoxAssociatedData(transport, transport.recipient_boxes().boxes(0))));
  EXPECT_TRUE(SignatureVerifies(transport.public_signing_key().key(),
                                CtxClientSigRecipientCommitment, WoofDigest(commitments),
                                transport.recipient_commitment_signature().sig()));
}

TEST_F(SignedManifestTest, SenderAddressTravelsOnlyWhenOtherThanTheSigner) {
  EXPECT_FALSE(CreateTransport(kAlice, {kBob}).has_sender_email_address());

  const Transport for_group = CreateTransport(kTeam, {kBob});
  EXPECT_EQ(for_group.sender_email_address().email(), kTeam);
  EXPECT_EQ(for_group.signer_email_address().email(), kAlice);
  // The binding names the group as sender: the box still opens.
  for (const auto& box : for_group.recipient_boxes().boxes()) {
    // Boxes without a sealed key have nothing to open and are skipped. For the rest, Open rebuilds
    // the associated data from the transport, sender address included.
    if (box.has_sealed_key_box()) Open(for_group, box);
  }
}

TEST_F(SignedManifestTest, SignerMustBeTheSenderOrItsDelegateUnlessTheSenderIsAGroup) {
  // Bob's mailbox does not list Alice as a delegate.
  EXPECT_THAT([&] { Create(kBob, {kCarol}); },
              ThrowsInternalError<ClientException>(
                  13001, 0,
                  "validate_manifest: CREATE_MANIFEST signer: alice@example.com is not a current "
                  "delegate member for: bob@example.com"));

  // Adding Bob a second time replaces his entry with one that lists Alice as a delegate.
  // Installing again is what brings the change to the finder; the same call that threw above then
  // succeeds.
  SimulatedUser delegated;
  delegated.delegates = {kAlice};
  users_.AddUser(kBob, delegated);
  users_.InstallInto(finder_);
  EXPECT_EQ(CreateTransport(kBob, {kCarol}).sender_email_address().email(), kBob);

  // A group's own entity first: whoever signs is not checked.
  EXPECT_EQ(CreateTransport(kLonelyGroup, {kCarol}).sender_email_address().email(), kLonelyGroup);
}

TEST_F(SignedManifestTest, EndToEndFlagFollowsSenderAndRecipients) {
  struct Case {
    const char* name;
    std::string sender;
    std::vector<std::string> to;
    std::vector<std::string> bcc;
    bool end_to_end;
  };
  // Two comparisons matter most. An outsider or a keyless address clears the flag in To but not in
  // BCC, and a group sender clears it when the group has a member but not when it is empty.
  const std::vector<Case> cases = {
      {"users only", kAlice, {kBob}, {kCarol}, true},
      {"group sender alone", kLonelyGroup, {kBob}, {}, true},
      {"group sender with a member", kTeam, {kBob}, {}, false},
      {"recipient without keys", kAlice, {kVirtual}, {}, false},
      {"outside recipient", kAlice, {kOutsider}, {}, false},
      {"outside BCC recipient", kAlice, {kBob}, {kOutsider}, true},
      {"BCC recipient without keys", kAlice, {kBob}, {kVirtual}, true},
  };
  KeyResolutionOptions options;
  // Under this method the cases with the outsider still produce a transport, so one option set
  // serves the whole table.
  options.method = KeyResolutionMethod::ExternalPlaintext;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Transport transport = CreateTransport(c.sender, c.to, c.bcc, options);
    // Boxes are sorted by address, and each case involves Alice or Bob, whose addresses come
    // before those of the groups, the keyless user and the outsider. Box 0 can therefore be opened
    // in each case.
    const auto& first_box = transport.recipient_boxes().boxes(0);
    EXPECT_EQ(EndToEndFlag(transport, Open(transport, first_box).manifest_key()), c.end_to_end);
  }
}

TEST_F(SignedManifestTest, LookupsUseTwoDayFreshnessUnlessForcedOutsideDrafts) {
  const auto freshness_of_calls = [&](KeyResolutionOptions options) {
    // The finder's log grows over the whole test, so the size before the call marks where the new
    // entries start. After a first run with three lookups, for example, the second run reads from
    // index 3.
    const auto before = finder_.Log().All().size();
    Create(kAlice, {kBob}, {}, options);
    // A local copy, so that begin and end in the loop belong to the same container whatever All
    // returns.
    const auto calls = finder_.Log().All();
    std::vector<std::chrono::milliseconds> freshness;
    for (auto call = calls.begin() + before; call != calls.end(); ++call) {
      freshness.push_back(call->As<KeyFindOptions>().Freshness());
    }
    return freshness;
  };
  KeyResolutionOptions options;
  // A send makes three lookups. A draft makes two, for the signer and the sender, so the third is
  // the one for the recipients.
  EXPECT_THAT(freshness_of_calls(options), ElementsAre(kFreshness, kFreshness, kFreshness));
  // Stays set for the draft below, which is the point there: the draft must still ask with the
  // two-day freshness although the option says otherwise.
  options.force_latest = true;
  EXPECT_THAT(freshness_of_calls(options),
              ElementsAre(std::chrono::milliseconds(0), std::chrono::milliseconds(0),
                          std::chrono::milliseconds(0)));
  // A draft looks up only the signer and the sender, and never forces.
  options.method = KeyResolutionMethod::Draft;
  EXPECT_THAT(freshness_of_calls(options), ElementsAre(kFreshness, kFreshness));
}

TEST_F(SignedManifestTest, DraftCarriesNoSecretsAndKeylessRecipients) {
  KeyResolutionOptions options;
  options.method = KeyResolutionMethod::Draft;
  options.password_expiration_seconds = 3600;
  const Transport transport = CreateTransport(kAlice, {kBob, kOutsider}, {}, options);
  EXPECT_FALSE(transport.has_secrets());
  // The expiration time is kept in a draft even though the secrets are not.
  EXPECT_EQ(transport.password_expiration_seconds(), 3600u);
  EXPECT_THAT(BoxAddresses(transport), ElementsAre(kAlice, kBob, kOutsider));
  // Bob has keys and would get a sealed box in a normal send. In a draft he is treated like the
  // outsider at index 2, listed without a sealed key.
  EXPECT_FALSE(transport.recipient_boxes().boxes(1).has_sealed_key_box());
  EXPECT_FALSE(transport.recipient_boxes().boxes(2).has_sealed_key_box());
}

TEST_F(SignedManifestTest, PasswordRecipientSeedTravelsInTheSecrets) {
  KeyResolutionOptions options;
  options.method = KeyResolutionMethod::ExternalPasswordEncrypted;
  // Thirty days in seconds: 30 * 24 * 3600 = 2592000.
  options.password_expiration_seconds = 2592000;
  const Transport transport = CreateTransport(kAlice, {kOutsider}, {}, options);
  // One entry, for the outsider; Alice has keys of her own and needs no seed in the secrets.
  ASSERT_EQ(transport.secrets().entries_size(), 1);
  EXPECT_EQ(transport.secrets().entries(0).email().email(), kOutsider);
  EXPECT_EQ(transport.secrets().entries(0).key().size(), 32u);
  EXPECT_EQ(transport.password_expiration_seconds(), 2592000u);
  // An outsider has no chain to read: no access token.
  EXPECT_FALSE(transport.recipient_boxes().boxes(1).has_recipient_sigchain_access_token());
  EXPECT_TRUE(transport.recipient_boxes().boxes(0).has_recipient_sigchain_access_token());
}

TEST_F(SignedManifestTest, UnresolvedAddresses) {
  KeyResolutionOptions ignore;
  // This method drops unresolved recipients silently, but the leniency does not extend to the
  // sender, as the second check shows.
  ignore.method = KeyResolutionMethod::ExternalIgnore;
  // An unknown recipient is left out.
  EXPECT_THAT(BoxAddresses(CreateTransport(kAlice, {kOutsider, kBob}, {}, ignore)),
              ElementsAre(kAlice, kBob));
  // An unknown sender is an error.
  EXPECT_THAT([&] { Create("Nobody@Elsewhere.org", {kBob}, {}, ignore); },
              ThrowsInternalError<InternalEntityDoesNotExist>(
                  10001, 26, "no internal entity exists for: nobody@elsewhere.org"));
  // The signer's own lookup failing stops everything.
  finder_.SetError(NormalizedJxmailAddress(kAlice), testing::KeyAccessFailure(50005));
  // Has to come last in the test. The error set on Alice's address stays in the finder, and the
  // earlier checks need her lookup to succeed because she signs them.
  EXPECT_THROW(Create(kAlice, {kBob}), KeyAccessError);
}

TEST_F(SignedManifestTest, EmptyPieceListIsStillEncryptedAndBoxed) {
  // The last argument is an empty entry list, replacing the default of two entries. Bob's box at
  // index 1 is then used to show that a recipient can still get the key and decrypt the manifest.
  const auto result = Create(kAlice, {kBob}, {}, {}, {});
  Transport transport;
  ASSERT_TRUE(transport.ParseFromString(result.manifest));
  ASSERT_EQ(transport.recipient_boxes().boxes_size(), 2);
  const auto manifest_key = Open(transport, transport.recipient_boxes().boxes(1)).manifest_key();
  EXPECT_EQ(Decrypt(transport, manifest_key).entries_size(), 0);
  EXPECT_TRUE(EndToEndFlag(transport, manifest_key));
}

TEST_F(SignedManifestTest, ChangedFingerprintsComeInsteadOfTheManifest) {
  user_.OpenDatabaseInMemory();
  contacts::SQLContactStorage store(&user_.gctx);
  // Taken before Bob is replaced below. It supplies both the fingerprint tails stored in the
  // contact record and the old fingerprint expected in the result.
  const auto bob_before = users_.Public(kBob);
  store.CreateContactUserRecord(user_.ctx, UserID(users_.EntityID(kBob).id()),
                                users_.EntityID(kBob).cloud_id().id(), 0, bob_before.get_fp_tails(),
                                true);
  SimulatedUser moved;
  // A different chain tail gives Bob another fingerprint than the stored one, which is the change
  // the library has to notice.
  moved.chain_tail = 1;
  users_.AddUser(kBob, moved);
  users_.InstallInto(finder_);

  const auto result = Create(kAlice, {kBob, kCarol}, {}, {}, Entries(), &store);
  EXPECT_TRUE(result.manifest.empty());
  // Carol is a recipient too but has no contact record, so there is nothing to compare her with
  // and she adds no change.
  ASSERT_EQ(result.fingerprint_changes.size(), 1u);
  EXPECT_EQ(result.fingerprint_changes[0].email, kBob);
  EXPECT_EQ(result.fingerprint_changes[0].old_fingerprint, bob_before.get_fingerprint());
  EXPECT_EQ(result.fingerprint_changes[0].new_fingerprint, users_.Public(kBob).get_fingerprint());
}

// Alice verified bob's fingerprint; the key server then answers his address
// with something other than the entity she verified. Each answer is a
// change of bob's, and nothing is sealed.
TEST_F(SignedManifestTest, AVerifiedRecipientNoLongerBehindHisAddressIsAChange) {
  user_.OpenDatabaseInMemory();
  contacts::SQLContactStorage store(&user_.gctx);
  const EmailEntity bob = users_.Public(kBob);
  store.CreateContactUserRecord(user_.ctx, UserID(bob.get_entity_id().id()),
                                bob.get_entity_id().cloud_id().id(), 0, bob.get_fp_tails(), false);
  // Ties the address to the entity, on top of the contact record for the user. This link is what
  // makes a different answer for the address count as a change; Carol gets no such record later on
  // and is treated differently.
  store.CreateVerifiedEmailRecord(user_.ctx, kBob, bob.get_entity_id().SerializeAsString());

  const NormalizedJxmailAddress bob_address(kBob);
  const EmailEntity carol = users_.Public(kCarol);
  // Carol's id, keys, sequence number and tails under Bob's address: a well-formed entity that
  // belongs to someone else. The expected new fingerprint is therefore Carol's.
  const EmailEntity carol_as_bob(bob_address, carol.get_entity_id(),
                                 carol.get_latest_encryption_key(), carol.get_all_signing_keys(),
                                 carol.get_seqno(), carol.get_adn(), carol.get_fp_tails());
  const EmailEntity preprovisioned =
      EmailEntity::PreprovisionEntity(bob_address, SecretKeySeedBase::KeyGen());
  struct Case {
    const char* name;
    KeyResolutionMethod method;
    // What the key finder answers for bob: these entities, or no internal
    // entity when empty.
    std::vector<EmailEntity> answer;
    std::string new_fingerprint;
  };
  // The answers are crossed with several resolution methods to show that the method makes no
  // difference here. Even ExternalIgnore, which drops an unknown recipient elsewhere, must report
  // Bob as changed instead of leaving him out.
  const Case cases[] = {
      {"preprovisioned, external disallowed",
       KeyResolutionMethod::ExternalDisallowed,
       {preprovisioned},
       ""},
      {"preprovisioned, external plaintext",
       KeyResolutionMethod::ExternalPlaintext,
       {preprovisioned},
       ""},
      {"no chain, external disallowed", KeyResolutionMethod::ExternalDisallowed, {}, ""},
      {"no chain, external plaintext", KeyResolutionMethod::ExternalPlaintext, {}, ""},
      {"no chain, password", KeyResolutionMethod::ExternalPasswordEncrypted, {}, ""},
      {"no chain, left out", KeyResolutionMethod::ExternalIgnore, {}, ""},
      {"carol's keys",
       KeyResolutionMethod::ExternalDisallowed,
       {carol_as_bob},
       carol.get_fingerprint()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new finder for each case, so that an error or entity set for Bob in one does not carry
    // over to the next. The override follows InstallInto because installing gives Bob his normal
    // entity.
    FakeEmailKeyFinder finder;
    users_.InstallInto(finder);
    if (c.answer.empty()) {
      finder.SetError(bob_address, std::make_exception_ptr(InternalEntityDoesNotExist(kBob)));
    } else {
      finder.SetEntities(bob_address, c.answer);
    }
    KeyResolutionOptions options;
    options.method = c.method;
    // Called directly because Create is bound to the fixture's finder. Carol is included as an
    // unaffected recipient: the result must hold one change, Bob's, and no manifest for her
    // either.
    const auto result = CreateSignedManifest(user_.ctx, &finder, kAlice, kAlice, {kCarol, kBob}, {},
                                             Entries(), kHeader, options, &store);
    EXPECT_TRUE(result.manifest.empty());
    ASSERT_EQ(result.fingerprint_changes.size(), 1u);
    EXPECT_EQ(result.fingerprint_changes[0].email, kBob);
    EXPECT_EQ(result.fingerprint_changes[0].old_fingerprint, bob.get_fingerprint());
    EXPECT_EQ(result.fingerprint_changes[0].new_fingerprint, c.new_fingerprint);
  }

  // Bob as verified still gets his mail; carol, met before but never
  // verified behind her address, gets hers under whatever it resolves to.
  store.CreateContactUserRecord(user_.ctx, UserID(carol.get_entity_id().id()),
                                carol.get_entity_id().cloud_id().id(), 0, carol.get_fp_tails(),
                                true);
  FakeEmailKeyFinder finder;
  users_.InstallInto(finder);
  // Carol now has a contact record, but her address resolves to a preprovisioned entity. The same
  // kind of answer stopped the send for Bob; without a verified email record it does not.
  finder.SetEntities(NormalizedJxmailAddress(kCarol),
                     {EmailEntity::PreprovisionEntity(NormalizedJxmailAddress(kCarol),
                                                      SecretKeySeedBase::KeyGen())});
  // A draft, sealed to alice alone, names bob only as a placeholder.
  for (const KeyResolutionMethod method :
       {KeyResolutionMethod::ExternalPlaintext, KeyResolutionMethod::Draft}) {
    KeyResolutionOptions options;
    options.method = method;
    const auto sent = CreateSignedManifest(user_.ctx, &finder, kAlice, kAlice, {kCarol, kBob}, {},
                                           Entries(), kHeader, options, &store);
    // The reverse of the cases above: the manifest is there and the change list is empty, so a
    // result is read by looking at which of the two is filled.
    EXPECT_FALSE(sent.manifest.empty());
    EXPECT_TRUE(sent.fingerprint_changes.empty());
  }
}

TEST_F(SignedManifestTest, CreatedManifestValidatesOnlyWithItsOwnHeader) {
  const Transport transport = CreateTransport(kAlice, {kBob});
  const auto sender_entities = users_.Entities(kAlice);
  const auto signer = users_.WithSecrets(kAlice);
  // Everything but the header is held fixed, so a different outcome between the two calls can come
  // only from the header.
  const auto validate = [&](const std::string& header) {
    return validate_manifest(transport, header, NormalizedJxmailAddress(kAlice), sender_entities,
                             &signer, NormalizedJxmailAddress(""),
                             ManifestValidationPoint::CREATE_MANIFEST, MailboxType::NONE);
  };
  EXPECT_NO_THROW(validate(kHeader));
  std::string changed = kHeader;
  // Flips the lowest bit of the last character, turning "m" (0x6d) into "l" (0x6c), so the header
  // ends in ".col". The length stays the same, and the HMAC no longer matches the commitment in
  // the transport.
  changed.back() ^= 1;
  EXPECT_THROW(validate(changed), ClientException);
}

}  // namespace
}  // namespace jexobase::jxmail
