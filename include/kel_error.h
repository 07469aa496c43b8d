/* Ostrel error texts: every code the library returns or reports, its own
 * (negative errno values, or the thread library's positive ones) and ALSA's
 * (the `error` of a device in the status), has a text. */
#ifndef OSTREL_KEL_ERROR_H
#define OSTREL_KEL_ERROR_H

#ifndef KEL_API
#define KEL_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* A text for `code`: 0 is success, a negative or positive errno value the
 * text of its magnitude, ALSA's own codes ALSA's texts. The text is
 * constant; any thread may ask. */
KEL_API const char *KelStrError(int code);

#ifdef __cplusplus
}
#endif

#endif /* OSTREL_KEL_ERROR_H */
