/* An application with functions of its own named like the library's
 * exported configuration helpers: the library's calls to its helpers must
 * still reach its own, so createCFG and readCFG work, while the application
 * calls its namesakes. Exits 0 when both hold. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "kel_config.h"

/* The application's own, unrelated helpers of the same names. */
long getFileSize(const char *path) {
  (void)path;
  return -1;
}

void trim(const char *src, char *dst) {
  (void)src;
  strcpy(dst, "the application's trim");
}

static int fail(const char *what) {
  fprintf(stderr, "own_helpers_program: %s\n", what);
  return 1;
}

int main(void) {
  char path[] = "/tmp/ostrel-interpose-XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) return fail("no temporary file");
  const char text[] = "cardname=sim0\nrate=48000 # the card's\n";
  int written = (int)write(fd, text, sizeof(text) - 1);
  close(fd);
  char own[64];
  trim("x", own);
  int result = 0;
  if (written != (int)sizeof(text) - 1) {
    result = fail("the file was not written");
  } else if (getFileSize(path) != -1 || strcmp(own, "the application's trim") != 0) {
    result = fail("the application does not call its own helpers");
  } else {
    KelCFG *cfg = createCFG(path);
    char value[KEL_CFG_LINE_SIZE] = "";
    if (cfg == NULL || cfg->length != (int)sizeof(text) - 1) {
      result = fail("createCFG did not load the file with the library's getFileSize");
    } else if (readCFG(path, "rate", value) <= 0 || strcmp(value, "48000 ") != 0) {
      result = fail("readCFG did not read the value with the library's trim");
    }
    destroyCFG(&cfg);
  }
  unlink(path);
  if (result == 0) printf("the library's own helpers served createCFG and readCFG\n");
  return result;
}
