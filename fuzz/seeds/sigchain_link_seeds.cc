// The link fuzzer's seeds: the links of its short forged chain, next links
// spoilt each in one way, and the links of the unsigned side chains, each a
// seed for the states of its chain.

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "fuzz_seeds.h"
#include "support/forged_side_chains.h"
#include "support/forged_user_chain.h"

namespace jexobase::fuzz_seeds {

using testing::ForgeSwitches;

Seeds SigchainLinkSeeds() {
  const testing::ForgedUserChain chain = testing::MakeForgedUserChain();
  Seeds seeds = {{"root", chain.links[0].link.SerializeAsString()},
                 {"device_add", chain.links[1].link.SerializeAsString()}};
  const auto next = [&](const ForgeSwitches& switches, int64_t type = 9) {
    return testing::ForgeNextRename(chain, switches, type).link.SerializeAsString();
  };
  ForgeSwitches s;
  seeds["next"] = next(s);
  s.omit_seqno = s.omit_chain_type = s.omit_prev = s.omit_body = true;
  seeds["next_partial"] = next(s);
  s = {};
  s.ignore_if_unsupported = true;
  seeds["unknown_type"] = next(s, 45);
  s = {};
  s.duplicate_sig = true;
  seeds["duplicate_sig"] = next(s);
  s = {};
  s.short_sig = true;
  seeds["short_sig"] = next(s);
  s = {};
  s.tamper_body = true;
  seeds["tampered_body"] = next(s);
  s = {};
  s.wrong_label = "wrong";
  seeds["wrong_label"] = next(s);
  const testing::ForgedSideChains side = testing::MakeForgedSideChains();
  const std::pair<const char*, const std::vector<testing::ForgedLink>*> side_links[] = {
      {"account", &side.account},
      {"adn", &side.adn},
      {"email", &side.email},
      {"membership", &side.membership}};
  for (const auto& [chain_name, links] : side_links) {
    for (std::size_t i = 0; i < links->size(); ++i) {
      seeds[std::string(chain_name) + "_" + std::to_string(i + 1)] =
          (*links)[i].link.SerializeAsString();
    }
  }
  return seeds;
}

}  // namespace jexobase::fuzz_seeds
