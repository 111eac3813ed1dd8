#pragma once
// Whether this build runs under a sanitizer, and how many times slower that makes it. The
// platform layers stretch their own time limits by the factor (a peer that does not answer in
// time counts as gone), so in an instrumented build they keep telling a missing peer from a slow
// build; the tests stretch their waits by it too.

namespace pexon::platform {

#if defined(__SANITIZE_THREAD__)
inline constexpr bool kThreadSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
inline constexpr bool kThreadSanitizer = true;
#else
inline constexpr bool kThreadSanitizer = false;
#endif
#else
inline constexpr bool kThreadSanitizer = false;
#endif

#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kAddressSanitizer = true;
#else
inline constexpr bool kAddressSanitizer = false;
#endif
#else
inline constexpr bool kAddressSanitizer = false;
#endif

inline constexpr int kSlowBuildFactor = kThreadSanitizer ? 10 : kAddressSanitizer ? 2 : 1;

}  // namespace pexon::platform
