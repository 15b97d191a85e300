#pragma once

// Signed-in e-mail users whose key finder is the test key finder running as
// them, at a mail domain of their own that a test lists as internal.

#include <string>

#include "email/mock_email_key_finder.h"
#include "support/email_test_user.h"

namespace jexobase::jxmail::mock_finder_test {

// Not among the built-in internal domains: a test lists it while it runs.
inline constexpr const char* kDomain = "@mock-mail.invalid";

// `name` at kDomain.
std::string addressOf(std::string const& name);

// The user `name` at kDomain, whose object gets a copy of `finder`: copies
// share their settings, so the test changes what the object's finder
// answers through `finder`.
testing::EmailTestUser::Options optionsFor(std::string const& name,
                                           MockEmailKeyFinder const& finder);

}  // namespace jexobase::jxmail::mock_finder_test
