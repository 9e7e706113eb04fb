/*
 * Cuts the name to what Linux accepts and sets it on the calling thread.
 */
#include "util/thread_name.hpp"

#include <pthread.h>

#include <string>

namespace zentu::util {

void set_thread_name(std::string_view name) noexcept {
#if defined(__linux__)
  constexpr std::size_t kMax = 15;  // without the terminating zero
  // An owned copy supplies the terminating zero that a string_view lacks.
  const std::string cut(name.substr(0, kMax));
  (void)pthread_setname_np(pthread_self(), cut.c_str());
#else
  (void)name;
#endif
}

}  // namespace zentu::util
