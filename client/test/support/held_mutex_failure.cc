#include "support/held_mutex_failure.h"

#include <gtest/gtest.h>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#include <sanitizer/common_interface_defs.h>
#endif

namespace jexobase::testing {

void FailRunningTest(const char* wait, int held) {
  ADD_FAILURE() << "the host's thread could wait on a held mutex: " << wait << ", with " << held
                << " mutex(es) held";
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  __sanitizer_print_stack_trace();
#endif
}

}  // namespace jexobase::testing
