// Lock-discipline annotations: a clang build checks them (-Wthread-safety); with g++ they
// expand to nothing.
#pragma once

#if defined(__clang__)
#define HIVREL_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define HIVREL_THREAD_ANNOTATION(x)
#endif

#define GUARDED_BY(x) HIVREL_THREAD_ANNOTATION(guarded_by(x))
#define REQUIRES(...) HIVREL_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) HIVREL_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define EXCLUDES(...) HIVREL_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
