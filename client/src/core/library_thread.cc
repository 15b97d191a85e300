#include "core/library_thread.h"

namespace jexobase {

namespace {
thread_local bool library_thread = false;
}  // namespace

void LibraryThread::MarkCurrent() { library_thread = true; }

bool LibraryThread::Current() { return library_thread; }

}  // namespace jexobase
