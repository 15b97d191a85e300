#include "sigchain/consume_side_chains.h"

#include <string>

#include "core/clock.h"
#include "core/labeling_logger.h"
#include "runtime/global_context.h"
#include "sigchain/account_builder.h"
#include "sigchain/adn_builder.h"
#include "sigchain/email_builder.h"

namespace jexobase {
namespace {

using Links = google::protobuf::RepeatedPtrField<raradiver::v1::LinkGeneric>;
using Root = std::optional<jtt::HistoryTreeRootAndEpochRecord>;

// What tells the members of the family apart in their log lines.
struct ChainNames {
  const char* func;
  // In the reset line.
  const char* chain;
  // In the per-link lines.
  const char* word;
};

std::string linkLine(const char* verb, const char* word, const raradiver::v1::LinkGeneric& link) {
  return std::string(verb) + " " + word +
         " link [seqno:" + std::to_string(link.outer().seqno().seqno()) +
         " type:" + std::to_string(link.outer().type().enum_value()) + "]";
}

// Folds the links that are new to the state into a copy of `previous`. A
// server that answers with a root the state has never seen has restarted
// the chain, so the copy starts over from that root.
template <typename Builder, typename State>
State consume(const ChainNames& names, const std::shared_ptr<Context>& ctx,
              const GlobalContext* gctx, LabelingLogger& log, const State* previous,
              const Links& links, const Root& root) {
  State state{std::string()};
  if (previous != nullptr) {
    state = previous->Clone();
    if (!links.empty() && Builder::is_different_root(state, links[0])) {
      log.Log(ctx, nullptr, names.func, __LINE__,
              std::string("server returned new root, resetting ") + names.chain +
                  " chain from seqno: " + std::to_string(state.GetSeqno()),
              LogLevel_Debug);
      state = State{std::string()};
    }
  }
  for (const raradiver::v1::LinkGeneric& link : links) {
    if (link.outer().seqno().seqno() > state.GetSeqno()) {
      log.Log(ctx, nullptr, names.func, __LINE__, linkLine("consume", names.word, link),
              LogLevel_Debug);
      Builder::VerifyAndAppendLink(ctx, gctx, state, link, root);
    } else {
      log.Log(ctx, nullptr, names.func, __LINE__, linkLine("skip", names.word, link),
              LogLevel_Debug);
    }
  }
  state.set_cached_at(gctx->GetClock()->UTCnow());
  return state;
}

}  // namespace

account_sigchain::State consume_account_chain(const std::shared_ptr<Context>& ctx,
                                              const GlobalContext* gctx, LabelingLogger& log,
                                              const account_sigchain::State* previous,
                                              const Links& links, const Root& root) {
  return consume<account_builder::Builder>({"consume_account_chain", "ACCOUNT", "account"}, ctx,
                                           gctx, log, previous, links, root);
}

email_sigchain::State consume_email_chain(const std::shared_ptr<Context>& ctx,
                                          const GlobalContext* gctx, LabelingLogger& log,
                                          const email_sigchain::State* previous, const Links& links,
                                          const Root& root) {
  return consume<email_builder::Builder>({"consume_email_chain", "EMAIL", "email"}, ctx, gctx, log,
                                         previous, links, root);
}

adn_sigchain::State consume_adn_chain(const std::shared_ptr<Context>& ctx,
                                      const GlobalContext* gctx, LabelingLogger& log,
                                      const adn_sigchain::State* previous, const Links& links,
                                      const Root& root) {
  return consume<adn_builder::Builder>({"consume_adn_chain", "ADN", "adn"}, ctx, gctx, log,
                                       previous, links, root);
}

}  // namespace jexobase
