// Whether this build runs under AddressSanitizer or ThreadSanitizer: they own
// malloc and the address space, and slow every thread several times over.
#pragma once

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define OSTREL_SANITIZED_BUILD 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define OSTREL_SANITIZED_BUILD 1
#endif
#endif
#ifndef OSTREL_SANITIZED_BUILD
#define OSTREL_SANITIZED_BUILD 0
#endif

constexpr bool kSanitizedBuild = OSTREL_SANITIZED_BUILD != 0;
