// Whether this build runs under AddressSanitizer, whose shadow memory changes what a
// test can say about a run's memory.
#pragma once

inline bool built_with_sanitizers() {
#if defined(__SANITIZE_ADDRESS__)
  return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
  return true;
#endif
#endif
  return false;
}
