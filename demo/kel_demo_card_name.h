// The rule for card names that come from a file rather than from the
// application's code. Not exported; shared with the "ostrel" program.
#pragma once

// Whether `name` is a plain card name: letters, digits and "_-:,=." only.
// ALSA reads anything more (quotes, "|", braces, blanks) as a configuration
// of its own, which can write files or run a command ('file:"|cmd"').
inline bool KelPlainCardName(const char *name) {
  for (; *name != '\0'; ++name) {
    const char c = *name;
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum && c != '_' && c != '-' && c != ':' && c != ',' && c != '=' && c != '.') return false;
  }
  return true;
}

// What is logged or printed when a name is refused.
#define KEL_CARD_NAME_REFUSED "holds characters other than letters, digits and _-:,=. and is refused"
