#include "identity/cached_idp_attestation_types.h"

#include <gtest/gtest.h>

namespace jexobase {
namespace {

TEST(CachedIDPAttestationTypesTest, FlagsSitAtTheirTypesIndexAndPrintInThatOrder) {
  CachedIDPAttestationTypes types;
  EXPECT_EQ(types.printf(), "[]");
  types.Add(raradiver::v1::EMAIL_T_NAME_T);
  types.Add(raradiver::v1::EMAIL_F_NAME_T);
  types.Add(static_cast<raradiver::v1::CachedIDPAttestationType>(4));  // ignored
  EXPECT_EQ(types.printf(), "[email:false,name:true; email:true,name:true]");
  EXPECT_TRUE(types.IsCached(false, true));
  EXPECT_TRUE(types.IsCached(true, true));
  EXPECT_FALSE(types.IsCached(true, false));
  EXPECT_FALSE(types.IsCached(false, false));

  CachedIDPAttestationTypes same;
  same.SetIsCached(false, true, true);
  EXPECT_FALSE(same == types);
  same.SetIsCached(true, true, true);
  EXPECT_TRUE(same == types);
  same.SetIsCached(true, true, false);
  EXPECT_EQ(same.printf(), "[email:false,name:true]");
}

}  // namespace
}  // namespace jexobase
