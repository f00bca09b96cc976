#pragma once
// Whether this build runs under ThreadSanitizer, and the two annotations for
// a handoff it cannot see (one made inside a library built without it): a
// release where the handoff is made, an acquire where it arrives. Outside
// such a build they are empty.
#if defined(__SANITIZE_THREAD__)
#define VNT_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VNT_THREAD_SANITIZER 1
#endif
#endif

#ifdef VNT_THREAD_SANITIZER
#include <sanitizer/tsan_interface.h>
#endif

namespace app::thread_sanitizer {

#ifdef VNT_THREAD_SANITIZER
inline void release(const void* at) { __tsan_release(const_cast<void*>(at)); }
inline void acquire(const void* at) { __tsan_acquire(const_cast<void*>(at)); }
#else
inline void release(const void*) {}
inline void acquire(const void*) {}
#endif

}  // namespace app::thread_sanitizer
