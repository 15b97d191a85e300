#include "meeting/lpl_chain_links.h"

namespace jexobase::lpl {

ChainLinks::ChainLinks() : arena_(std::make_unique<google::protobuf::Arena>()) {}

ChainLinks::~ChainLinks() = default;

client::LPLChainLink* ChainLinks::New() {
  return google::protobuf::Arena::CreateMessage<client::LPLChainLink>(arena_.get());
}

}  // namespace jexobase::lpl
