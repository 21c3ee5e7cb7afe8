// Support for tests: whether this build runs under a sanitizer that makes resident memory
// meaningless as a measure. AddressSanitizer keeps freed memory in quarantine and
// ThreadSanitizer keeps shadow memory and delays reuse, so tests that bound the process's
// resident size skip that one check under them.
#pragma once

namespace zovuduv::testsupport {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kResidentMemoryInflated = true;
#elif defined(__has_feature)
inline constexpr bool kResidentMemoryInflated =
    __has_feature(address_sanitizer) || __has_feature(thread_sanitizer);
#else
inline constexpr bool kResidentMemoryInflated = false;
#endif

// ThreadSanitizer runs instrumented code many times slower and shares two cores with the
// other suites in CI, so bulk-transfer tests move less data there: the interleavings they
// look for come from the number of streams, not from the bytes each one carries.
#if defined(__SANITIZE_THREAD__)
inline constexpr bool kThreadSanitizer = true;
#elif defined(__has_feature)
inline constexpr bool kThreadSanitizer = __has_feature(thread_sanitizer);
#else
inline constexpr bool kThreadSanitizer = false;
#endif

}  // namespace zovuduv::testsupport
