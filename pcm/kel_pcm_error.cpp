// Error texts for the library's codes and ALSA's.
#include "kel_error.h"

#include <alsa/asoundlib.h>

#include <climits>

// alsa-lib's texts cover its own codes and fall back to the system's for
// errno values; both take the code negative.
const char *KelStrError(int code) {
  if (code == 0) return "Success";
  const int magnitude = code == INT_MIN ? INT_MAX : (code < 0 ? -code : code);
  return snd_strerror(-magnitude);
}
