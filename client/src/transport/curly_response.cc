#include "transport/curly_response.h"

#include "zududur/cpp/wipers.h"

namespace jexobase {

CurlyResponse::~CurlyResponse() { jexobox::util::WipeString(&body); }

}  // namespace jexobase
