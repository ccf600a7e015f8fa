#pragma once
// Whether this is a sanitizer build (scripts/sanitize). GCC defines __SANITIZE_ADDRESS__ only
// when it compiles with -fsanitize=address, so no setting can make a product build one.
//
// A sanitizer build runs the children that read hostile input unconfined: no address-space
// limit (the sanitizers' shadow memory alone is terabytes of address space), no system call
// filter and no path rule (their runtime opens, writes and makes calls of its own, its reports
// among them). Everything else of the children runs as in any build, so that their code is
// checked too.

namespace quarvel::build {

#ifdef __SANITIZE_ADDRESS__
inline constexpr bool kSanitizerBuild = true;
#else
inline constexpr bool kSanitizerBuild = false;
#endif

}  // namespace quarvel::build
