// Whether this program runs under a sanitizer: the sanitizers intercept the
// mutex calls themselves, keep freed memory in quarantine and run threads of
// their own, so the lock probe stays out and memory and threads are shown,
// not judged.
#pragma once

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define OSTREL_SOAK_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define OSTREL_SOAK_SANITIZED 1
#endif
#endif
#ifndef OSTREL_SOAK_SANITIZED
#define OSTREL_SOAK_SANITIZED 0
#endif
