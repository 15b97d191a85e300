#include "email/mock_finder_user_options.h"

#include <memory>

namespace jexobase::jxmail::mock_finder_test {

std::string addressOf(std::string const& name) { return name + kDomain; }

testing::EmailTestUser::Options optionsFor(std::string const& name,
                                           MockEmailKeyFinder const& finder) {
  auto options = testing::EmailTestUser::Options::For(name, addressOf(name));
  options.make_key_finder = [finder] { return std::make_unique<MockEmailKeyFinder>(finder); };
  return options;
}

}  // namespace jexobase::jxmail::mock_finder_test
