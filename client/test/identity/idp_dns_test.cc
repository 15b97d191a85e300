#include "identity/idp_dns.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "core/client_exception.h"
#include "support/internal_error_matchers.h"

namespace jexobase {
namespace {

using ::testing::HasSubstr;

const std::string kCloud = "tst.cloud.jxbs.example";

struct ParseCase {
  std::string record;
  std::string domain;  // empty: the record is refused
  int ext_code;
  std::string message;
};

TEST(IdpDnsTest, ParsesDelegationRecords) {
  const ParseCase cases[] = {
      {"v=jexoadn " + kCloud + "=idp.example.com", "idp.example.com", 0, ""},
      {"v=jexoadn   " + kCloud + " =  idp.example.com \t ", "idp.example.com", 0, ""},
      {"v=jexoadn TST.Cloud.JXBS.Example=IdP.Example.COM", "idp.example.com", 0, ""},
      {"V=JEXOADN " + kCloud + "=idp.example.com", "", 116, "ParseDelegation: no v=jexoadn prefix"},
      {"v=jexoadn" + kCloud + "=idp.example.com", "", 116, "ParseDelegation: no v=jexoadn prefix"},
      {"v=jexoadn ", "", 116, "ParseDelegation: no delegation data"},
      {"v=jexoadn  \t  ", "", 116, "ParseDelegation: no delegation data"},
      {"v=jexoadn " + kCloud, "", 116,
       "ParseDelegation: invalid format, expected a key-value pair"},
      {"v=jexoadn " + kCloud + "==idp.example.com", "", 116,
       "ParseDelegation: invalid format, expected a key-value pair"},
      {"v=jexoadn " + kCloud + "=idp=example.com", "", 116,
       "ParseDelegation: invalid format, expected a key-value pair"},
      {"v=jexoadn =idp.example.com", "", 109, "couldn't parse cloud domain: domain name is empty"},
      {"v=jexoadn " + kCloud + "=", "", 109,
       "couldn't parse delegated domain: domain name is empty"},
      {"v=jexoadn " + kCloud + "=idp!.example.com", "", 109,
       "couldn't parse delegated domain: invalid formatting found when validating domain"},
      {"v=jexoadn " + kCloud + "=123.456", "", 109,
       "couldn't parse delegated domain: invalid formatting found when validating domain"},
      // The label check comes first, even for an unknown cloud.
      {"v=jexoadn other.cloud.example.org=com", "", 116,
       "ParseDelegation: unexpected top-level domain name: com"},
      {"v=jexoadn other.cloud.example.org=idp.example.com", "", 116,
       "ParseDelegation: unknown cloud: other.cloud.example.org"},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.record);
    if (!c.domain.empty()) {
      const auto [cloud_id, domain] = idp_dns::ParseDelegation(c.record, kCloud);
      EXPECT_EQ(cloud_id, 0u);
      EXPECT_EQ(domain.ToString(), c.domain);
    } else {
      EXPECT_THAT([&] { idp_dns::ParseDelegation(c.record, kCloud); },
                  testing_util::ThrowsInternalError<ClientException>(1, c.ext_code, c.message));
    }
  }
}

TEST(IdpDnsTest, ThePrefixIsComparedByteForByte) {
  EXPECT_TRUE(idp_dns::HasJexobasePrefix("v=jexoadn "));
  EXPECT_TRUE(idp_dns::HasJexobasePrefix("v=jexoadn x"));
  EXPECT_FALSE(idp_dns::HasJexobasePrefix("v=jexoadn"));
  EXPECT_FALSE(idp_dns::HasJexobasePrefix("V=jexoadn x"));
  EXPECT_FALSE(idp_dns::HasJexobasePrefix(" v=jexoadn x"));
}

TEST(IdpDnsTest, TheBuiltInCloudIdentifierIsAFourLabelName) {
  const std::string id = idp_dns::DefaultCommercialCloudID();
  EXPECT_EQ(id.size(), 22u);
  EXPECT_EQ(FQDN(id).ToString(), id);
  EXPECT_EQ(FQDN(id).GetPartCount(), 4);
  EXPECT_EQ(idp_dns::ParseDelegation("v=jexoadn " + id + "=idp.example.com").second.ToString(),
            "idp.example.com");
  EXPECT_THAT(
      [&] { idp_dns::ParseDelegation("v=jexoadn " + kCloud + "=idp.example.com"); },
      testing_util::ThrowsInternalError<ClientException>(1, 116, HasSubstr("unknown cloud")));
}

}  // namespace
}  // namespace jexobase
