#pragma once
// Which sanitizer, if any, the tests and the engine under test were built with. Checks of
// resident memory mean little under the address sanitizer: it keeps freed blocks in quarantine
// and maps shadow memory beside every allocation.

namespace pexon::test {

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

}  // namespace pexon::test
