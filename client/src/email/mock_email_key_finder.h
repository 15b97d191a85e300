#pragma once

// FOR TESTS ONLY. An e-mail key finder that needs no key server: it invents
// users, devices and keys from the address alone, so that every lookup of an
// address, in any process, gives the same user id, device ids and keys. All
// of its keys derive from fixed texts compiled into the library, so anyone
// can recompute them: nothing they protect is secret. The library never
// creates one; a test program hands it to the e-mail object instead of the
// signature-chain key finder.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "api/entity_type.h"
#include "api/jb_device_id.h"
#include "api/key_validity.h"
#include "core/export.h"
#include "email/i_email_key_finder.h"
#include "email_crypto/email_crypto.pb.h"
#include "keymaterial/email/normalized_jxmail_address.h"
#include "zududur/cpp/secret_key_seed.h"
#include "zududur/cpp/signing_key_pair.h"

namespace jexobase::jxmail {

// The key material of one generation of an address: the e-mail seed and the
// device signing key pair, both from the same 32 derived bytes.
struct FakeKeyPair {
  SecretKeySeedBase seed;
  SigningKeyPair signing_key_pair;
};

// "jbdeviceid-" and the address: the device id of every fake device key of
// the address.
JEXOBASE_EXPORT JBDeviceID deviceIDFromAddress(const NormalizedJxmailAddress& address);
// The key material of `generation` of `address` (generation 0 hashes the
// address alone, later ones the address followed by their decimal number).
JEXOBASE_EXPORT FakeKeyPair makeFakeKeyPair(const NormalizedJxmailAddress& address,
                                            unsigned generation);

class JEXOBASE_EXPORT MockEmailKeyFinder : public IEmailKeyFinder {
 public:
  // The mail domains whose addresses have entities at all, each with its
  // leading "@". One list for the whole process, shared by every finder;
  // every operation takes its lock.
  class JEXOBASE_EXPORT InternalDomainList {
   public:
    static InternalDomainList& Get();
    // The domains every process starts with, each with its leading "@".
    static const std::vector<std::string>& BuiltIn();

    // Whether the text from the address's first "@" on is listed: only exact
    // domains match, never their sub-domains. No "@": ClientException 1.
    bool EmailIsInternal(const NormalizedJxmailAddress& address);
    // Trims white space and lower-cases ASCII letters (whatever the process
    // locale); the caller includes the leading "@".
    void Add(const std::string& domain);
    // Removes every domain, the built-in ones too.
    void Clear();

   private:
    InternalDomainList();

    std::mutex mutex_;
    std::unordered_set<std::string> domains_;
  };

  // Acts for `running_as`, whose secrets it hands out, with no settings.
  explicit MockEmailKeyFinder(NormalizedJxmailAddress running_as);

  // Each setter normalises its addresses (throwing the normalisation's
  // errors) and replaces what was set for the address before. Copies of a
  // finder share their settings. Setters must not run while another thread
  // looks up.
  void SetEntityType(const std::string& address, const EntityType& type);
  void SetADN(const std::string& address, const std::string& adn);
  // Entities looked up before the address's own and returned ahead of it.
  void SetDelegates(const std::string& address, const std::vector<std::string>& delegates);
  // The members who may fetch the address's secrets.
  void SetJGroupRoster(const std::string& address, const std::vector<std::string>& members);
  // One validity per device key generation from 0, the last being the
  // current key. Without any: one CURRENT key. Empty: no keys at all.
  void SetValidities(const NormalizedJxmailAddress& address,
                     const std::vector<KeyValidity>& validities);
  void SetValidities(const std::string& address, const std::vector<KeyValidity>& validities);

  // The address's delegates, then its own entity. Options are not looked at.
  EntityList GetEntityFromEmail(const std::shared_ptr<Context>& ctx,
                                const NormalizedJxmailAddress& address,
                                const KeyFindOptions& options) override;
  // The running user's own secrets, or those of an address whose roster
  // lists the running user (KeyAccessError 50004 otherwise), and the
  // address's delegates.
  EntityWithSecretsAndDelegates GetEntityWithSecretsFromEmail(
      const std::shared_ptr<Context>& ctx, const NormalizedJxmailAddress& address,
      const KeyFindOptions& options) override;
  // Every address's entities or its error; one failure stops no other.
  BatchResult GetEntityFromEmailBatch(const std::shared_ptr<Context>& ctx,
                                      const BatchRequest& addresses) override;

  // The entity id of an internal address, of the stored type (E2E_USER when
  // none); an address outside the internal domains, or of type EXTERNAL, has
  // none (InternalEntityDoesNotExist).
  email_crypto::EntityID emailToEntityID(const std::shared_ptr<Context>& ctx,
                                         const NormalizedJxmailAddress& address) const;
  std::string getADN(const NormalizedJxmailAddress& address) const;
  std::vector<KeyValidity> getValidities(const NormalizedJxmailAddress& address) const;
  // The address whose keys `address` gets: the redirect target or itself.
  NormalizedJxmailAddress follow_redirects(const NormalizedJxmailAddress& address) const;
  // The entity of each stored delegate, in stored order; any delegate's
  // failure fails the whole lookup.
  EntityList getDelegates(const std::shared_ptr<Context>& ctx,
                          const NormalizedJxmailAddress& address);

 protected:
  // Test hook, never called by the library: from now on `address` gets the
  // keys of `target` (its ids, device ids and address stay its own).
  void SetRedirect(const std::string& address, const std::string& target);

 private:
  struct Settings {
    std::unordered_map<NormalizedJxmailAddress, EntityType> entity_types;
    std::unordered_map<NormalizedJxmailAddress, std::string> adns;
    std::unordered_map<NormalizedJxmailAddress, std::vector<KeyValidity>> validities;
    std::unordered_map<NormalizedJxmailAddress, std::vector<NormalizedJxmailAddress>> delegates;
    std::unordered_map<NormalizedJxmailAddress, std::vector<NormalizedJxmailAddress>> rosters;
    std::unordered_map<NormalizedJxmailAddress, NormalizedJxmailAddress> redirects;
  };
  struct KeyMaterial;

  // Needs at least one validity (a narrowing error otherwise).
  KeyMaterial keyMaterial(const NormalizedJxmailAddress& address) const;
  bool mayFetchSecretsOf(const NormalizedJxmailAddress& address) const;

  NormalizedJxmailAddress running_as_;
  std::shared_ptr<Settings> settings_;
};

}  // namespace jexobase::jxmail
