/*
 * Hands out the compiled-in version string through an unmangled C symbol.
 */
#include "kel_version.h"

extern "C" KEL_API const char *KelVersion(void) { return OSTREL_VERSION_STRING; }
