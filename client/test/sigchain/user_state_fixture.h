#pragma once

// User-chain states written field by field, for the tests of the state's
// queries and policies apart from the link verifiers.

#include <cstdint>
#include <string>
#include <vector>

#include "client/sigchains.pb.h"
#include "sigchain/user_sigchain_state.h"
#include "support/forged_puk.h"

namespace jexobase::testing {

struct DeviceSpec {
  uint64_t seqno;
  std::string id;
  uint64_t approved_by;
  bool active = true;
  // The encryption KID's bytes; none when empty.
  std::string encryption = {};
  // Signing-key rotations: the keys of rounds 0 .. rotations - 1 are the
  // expired ones, round `rotations` is current.
  uint32_t rotations = 0;
};

// 34 bytes: the signing KID of a device spec, or of its rotation `round`.
inline std::string SigningKid(const std::string& id, int round = 0) {
  return std::string(32, static_cast<char>(round)) + id.substr(id.size() - 2);
}

inline raradiver::v1::KID Kid(const std::string& bytes) {
  raradiver::v1::KID kid;
  kid.set_key_bytes(bytes);
  return kid;
}

inline raradiver::v1::DeviceID DevId(const std::string& id) {
  raradiver::v1::DeviceID device_id;
  device_id.set_device_id(id);
  return device_id;
}

inline client::UserSigchainDeviceEntry DeviceEntry(const DeviceSpec& spec) {
  client::UserSigchainDeviceEntry entry;
  entry.mutable_seqno()->set_seqno(spec.seqno);
  entry.set_active(spec.active);
  for (uint32_t round = 0; round < spec.rotations; ++round)
    entry.add_expired_keys()->mutable_signing()->set_key_bytes(
        SigningKid(spec.id, static_cast<int>(round)));
  entry.mutable_keys()->mutable_signing()->set_key_bytes(
      SigningKid(spec.id, static_cast<int>(spec.rotations)));
  if (!spec.encryption.empty())
    entry.mutable_keys()->mutable_encryption()->set_key_bytes(spec.encryption);
  *entry.mutable_device_id() = DevId(spec.id);
  entry.set_key_generation(spec.rotations + 1);
  entry.mutable_approved_by()->set_seqno(spec.approved_by);
  return entry;
}

inline client::UserChainState UserChain(const std::vector<DeviceSpec>& devices,
                                        uint64_t lockdown = 0) {
  client::UserChainState state;
  state.mutable_user_id()->set_uid("alice");
  state.set_is_self(true);
  state.mutable_chain_state()->mutable_cloud_id()->set_id(7);
  uint64_t seqno = 0;
  for (const DeviceSpec& spec : devices) {
    (*state.mutable_devices())[spec.seqno] = DeviceEntry(spec);
    seqno = std::max(seqno, spec.seqno);
  }
  state.mutable_chain_state()->mutable_seqno()->set_seqno(seqno);
  if (lockdown != 0) state.mutable_lockdown_mode_approval_class()->set_seqno(lockdown);
  return state;
}

// Appends the next per-user-key generation of `puk`, introduced at `seqno`,
// and returns its number; with `with_seed` this device holds its seed.
inline uint32_t AddPuk(client::UserChainState& state, const ForgedPuk& puk, uint64_t seqno,
                       bool with_seed = true) {
  *state.add_puks() = ForgePukEntry(puk.advert, seqno, state.chain_state().seqno().seqno());
  const auto generation = static_cast<uint32_t>(state.puks_size());
  if (with_seed) {
    client::PerUserKeyFull& secret = (*state.mutable_puk_secrets())[generation];
    secret.set_seed(puk.seed);
    *secret.mutable_ad() = PukBoxAd(generation);
  }
  return generation;
}

// The user's current e-mail address, as an e-mail link at `seqno` records
// it.
inline void SetEmail(client::UserChainState& state, const std::string& email, uint64_t seqno) {
  client::LocalEmailDetails& details = *state.add_historical_email_details();
  details.mutable_email_details()->set_email(email);
  details.mutable_user_seqno()->set_seqno(seqno);
}

// Membership of an account; with an empty id the user belongs to none and
// its fingerprint needs no account chain.
inline void SetAccountMember(client::UserChainState& state, const std::string& account_id) {
  client::LocalAccountMemberDetails& details = *state.mutable_local_account_member_details();
  details.mutable_account_member_details()->mutable_account_id()->set_id(account_id);
}

// Link hashes 1..n for a chain of n links: 32 bytes of the seqno.
inline raradiver::v1::LinkHash HashOf(uint64_t seqno) {
  raradiver::v1::LinkHash hash;
  hash.set_hash(std::string(32, static_cast<char>(seqno)));
  return hash;
}

inline void AddLinkHashes(client::UserChainState& state, uint64_t n) {
  client::GenericChainState& chain = *state.mutable_chain_state();
  for (uint64_t s = 1; s <= n; ++s) {
    (*chain.mutable_seen_links())[HashOf(s).hash()].set_seqno(s);
    (*chain.mutable_link_hashes())[s] = HashOf(s);
  }
  chain.mutable_seqno()->set_seqno(n);
  *chain.mutable_tail_hash() = HashOf(n);
}

}  // namespace jexobase::testing
