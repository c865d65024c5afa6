// Lock-discipline annotations: a clang build checks them (-Wthread-safety); with g++ they
// expand to nothing.
#pragma once

#if defined(__clang__)
#define HIVREL_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define HIVREL_THREAD_ANNOTATION(x)
#endif

// On types: a lock, and an object that holds a lock for its lifetime.
#define CAPABILITY(x) HIVREL_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY HIVREL_THREAD_ANNOTATION(scoped_lockable)

// On data: which lock guards a field (or what a pointer field points to).
#define GUARDED_BY(x) HIVREL_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) HIVREL_THREAD_ANNOTATION(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) HIVREL_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) HIVREL_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))

// On functions: what the caller must hold, or must not.
#define REQUIRES(...) HIVREL_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) HIVREL_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define EXCLUDES(...) HIVREL_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))

// On functions: what they take or give back.
#define ACQUIRE(...) HIVREL_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) HIVREL_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) HIVREL_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) HIVREL_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) HIVREL_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) HIVREL_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define TRY_ACQUIRE_SHARED(...) HIVREL_THREAD_ANNOTATION(try_acquire_shared_capability(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) HIVREL_THREAD_ANNOTATION(assert_capability(x))
#define ASSERT_SHARED_CAPABILITY(x) HIVREL_THREAD_ANNOTATION(assert_shared_capability(x))
#define RETURN_CAPABILITY(x) HIVREL_THREAD_ANNOTATION(lock_returned(x))

// For the rare function the analysis cannot follow; say why beside it.
#define NO_THREAD_SAFETY_ANALYSIS HIVREL_THREAD_ANNOTATION(no_thread_safety_analysis)
