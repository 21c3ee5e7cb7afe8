// Clang thread-safety annotations. They document lock contracts in the code and let a clang
// build (-Wthread-safety) check them; with other compilers they expand to nothing.
#pragma once

#if defined(__clang__)
#define ZV_THREAD_ANNOTATION_(x) __attribute__((x))
#else
#define ZV_THREAD_ANNOTATION_(x)
#endif

#define ZV_CAPABILITY(x) ZV_THREAD_ANNOTATION_(capability(x))
#define ZV_SCOPED_CAPABILITY ZV_THREAD_ANNOTATION_(scoped_lockable)
#define ZV_GUARDED_BY(x) ZV_THREAD_ANNOTATION_(guarded_by(x))
#define ZV_PT_GUARDED_BY(x) ZV_THREAD_ANNOTATION_(pt_guarded_by(x))
#define ZV_ACQUIRED_BEFORE(...) ZV_THREAD_ANNOTATION_(acquired_before(__VA_ARGS__))
#define ZV_ACQUIRED_AFTER(...) ZV_THREAD_ANNOTATION_(acquired_after(__VA_ARGS__))
#define ZV_REQUIRES(...) ZV_THREAD_ANNOTATION_(requires_capability(__VA_ARGS__))
#define ZV_REQUIRES_SHARED(...) ZV_THREAD_ANNOTATION_(requires_shared_capability(__VA_ARGS__))
#define ZV_ACQUIRE(...) ZV_THREAD_ANNOTATION_(acquire_capability(__VA_ARGS__))
#define ZV_ACQUIRE_SHARED(...) ZV_THREAD_ANNOTATION_(acquire_shared_capability(__VA_ARGS__))
#define ZV_RELEASE(...) ZV_THREAD_ANNOTATION_(release_capability(__VA_ARGS__))
#define ZV_RELEASE_SHARED(...) ZV_THREAD_ANNOTATION_(release_shared_capability(__VA_ARGS__))
#define ZV_RELEASE_GENERIC(...) ZV_THREAD_ANNOTATION_(release_generic_capability(__VA_ARGS__))
#define ZV_TRY_ACQUIRE(...) ZV_THREAD_ANNOTATION_(try_acquire_capability(__VA_ARGS__))
#define ZV_EXCLUDES(...) ZV_THREAD_ANNOTATION_(locks_excluded(__VA_ARGS__))
#define ZV_RETURN_CAPABILITY(x) ZV_THREAD_ANNOTATION_(lock_returned(x))
#define ZV_NO_THREAD_SAFETY_ANALYSIS ZV_THREAD_ANNOTATION_(no_thread_safety_analysis)
