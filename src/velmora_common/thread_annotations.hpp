#pragma once
// Clang's thread-safety analysis: which mutex guards a member, which a
// function needs held, which it takes. Under another compiler the marks are
// empty. The clang builds of this tree (sanitizers, fuzz) compile with
// -Wthread-safety -Werror=thread-safety, so a member reached without its
// lock fails the build there.
#if defined(__clang__)
#define VELMORA_TSA(x) __attribute__((x))
#else
#define VELMORA_TSA(x)
#endif

#define VELMORA_CAPABILITY(name) VELMORA_TSA(capability(name))
#define VELMORA_SCOPED_CAPABILITY VELMORA_TSA(scoped_lockable)
#define VELMORA_GUARDED_BY(m) VELMORA_TSA(guarded_by(m))
#define VELMORA_PT_GUARDED_BY(m) VELMORA_TSA(pt_guarded_by(m))
#define VELMORA_ACQUIRED_BEFORE(...) VELMORA_TSA(acquired_before(__VA_ARGS__))
#define VELMORA_ACQUIRED_AFTER(...) VELMORA_TSA(acquired_after(__VA_ARGS__))
#define VELMORA_REQUIRES(...) VELMORA_TSA(requires_capability(__VA_ARGS__))
#define VELMORA_REQUIRES_SHARED(...) VELMORA_TSA(requires_shared_capability(__VA_ARGS__))
#define VELMORA_ACQUIRE(...) VELMORA_TSA(acquire_capability(__VA_ARGS__))
#define VELMORA_ACQUIRE_SHARED(...) VELMORA_TSA(acquire_shared_capability(__VA_ARGS__))
#define VELMORA_RELEASE(...) VELMORA_TSA(release_capability(__VA_ARGS__))
#define VELMORA_RELEASE_SHARED(...) VELMORA_TSA(release_shared_capability(__VA_ARGS__))
#define VELMORA_RELEASE_GENERIC(...) VELMORA_TSA(release_generic_capability(__VA_ARGS__))
#define VELMORA_TRY_ACQUIRE(...) VELMORA_TSA(try_acquire_capability(__VA_ARGS__))
#define VELMORA_EXCLUDES(...) VELMORA_TSA(locks_excluded(__VA_ARGS__))
#define VELMORA_RETURN_CAPABILITY(m) VELMORA_TSA(lock_returned(m))
#define VELMORA_NO_THREAD_SAFETY_ANALYSIS VELMORA_TSA(no_thread_safety_analysis)
