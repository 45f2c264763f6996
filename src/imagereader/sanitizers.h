// KESTRANE_UNDER_SANITIZER is defined in a build with AddressSanitizer,
// MemorySanitizer or ThreadSanitizer, whichever compiler says so: their
// runtimes reserve terabytes of address space up front and refuse some of
// the dynamic loader's flags, and what depends on those asks here.
#pragma once

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KESTRANE_UNDER_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(memory_sanitizer) || __has_feature(thread_sanitizer)
#define KESTRANE_UNDER_SANITIZER 1
#endif
#endif
