/* Ostrel key=value configuration files.
 *
 * A file is a text of lines "key=value" ending in "\n" ("\r\n" is
 * tolerated). The key is everything before the first "=", taken literally;
 * the value is everything after it up to the first "#" or the line end.
 * A line whose first "#" comes before its first "=" is a comment, a line
 * without "=" is ignored, keys compare exactly and the first line with a
 * key wins. A file holds at most KEL_CFG_TEXT_SIZE bytes.
 *
 * readCFG reads one key straight from the file. createCFG loads a file into
 * a KelCFG, writeCFG changes keys in that copy only, and destroyCFG writes
 * the copy back (when anything changed) and frees it. */
#ifndef OSTREL_KEL_CONFIG_H
#define OSTREL_KEL_CONFIG_H

#include <stdio.h>

#ifndef KEL_API
#define KEL_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Threads: any; each call works on its own arguments and files and takes
 * no lock of the library. A KelCFG is one thread's at a time, and two
 * threads changing the same file see each other's changes only as whole
 * files (the later destroyCFG wins). Not for a stream's callbacks: they do
 * file I/O. */

/* Largest file, in bytes, that createCFG loads. */
#define KEL_CFG_TEXT_SIZE 1048576

/* The least size of a value buffer for readCFG: a value has at most
 * KEL_CFG_LINE_SIZE - 1 characters. */
#define KEL_CFG_LINE_SIZE 256

/* The in-memory copy of one file, made by createCFG, freed by destroyCFG. */
typedef struct KelCFG {
  FILE *file;       /* held open from createCFG to destroyCFG */
  const char *path; /* the caller's string, not copied: keep it valid */
  char *text;       /* the whole text, NUL-terminated */
  int length;       /* bytes of text */
  int changed;      /* set by a writeCFG that changed the text */
} KelCFG;

/* Loads `path`, creating it empty when it does not exist. Null when the file
 * can be neither opened nor created for writing, is a symbolic link (never
 * followed at the file's own name) or no regular file, is larger than
 * KEL_CFG_TEXT_SIZE, cannot be read, or memory runs out. */
KEL_API KelCFG *createCFG(const char *path);

/* Writes the text back when it changed (logging "<path> Updated carplay
 * config file.", else "<path> Not Updated carplay config file."), frees the
 * record and sets *pcfg to null. The file is replaced as a whole, keeping
 * its owner, group, permission bits and extended attributes: readers, other
 * writers and a power cut see either the old or the new text, and a killed
 * writer leaves no file behind. Where the new file could not carry all of
 * that (a writer who does not own the file, a file with further hard
 * links), the file is rewritten in place instead. closeCFG
 * (kel_config_close.h) does the same and returns the result. */
KEL_API void destroyCFG(KelCFG **pcfg);

/* Sets `key` to `value` in the copy: replaces the first line with the key
 * in place, or appends a line. Returns the bytes of the new line
 * (strlen(key) + strlen(value) + 2); 0 when the key already has the value
 * or cfg is null; -EINVAL when the text would outgrow its buffer, for null
 * arguments, and for what would not read back: a key holding "=", "#", "\r"
 * or "\n", a value holding "#", "\r" or "\n", or a value of more than
 * KEL_CFG_LINE_SIZE - 1 characters. */
KEL_API int writeCFG(KelCFG *cfg, const char *key, const char *value);

/* Reads `key` from the file at `path` into `value` (at least
 * KEL_CFG_LINE_SIZE bytes). Lines are whole lines, however long, as
 * writeCFG sees them; a value longer than KEL_CFG_LINE_SIZE - 1 characters
 * (which writeCFG never writes) is cut there. Only a regular file of at
 * most KEL_CFG_TEXT_SIZE bytes is read (without waiting on a FIFO or a
 * device: those give -EINVAL). Returns the raw value length
 * of the matched line, line end included (> 0), when found; otherwise 0 or
 * -EINVAL and `value` is untouched. */
KEL_API int readCFG(const char *path, const char *key, char *value);

/* readCFG, then *out = the value as a decimal int (saturated at INT_MIN and
 * INT_MAX) unless the result is negative. */
KEL_API int readCFGInt(const char *path, const char *key, int *out);

/* Parses one line for `key`. On a match copies the value (see trim) into
 * `value`, which must hold strlen(line) + 1 bytes, and returns the raw value
 * length (line end included). 0 for another key, -EINVAL for a line without
 * "=", a comment line or a null argument. */
KEL_API int getValue(const char *line, const char *key, char *value);

/* Copies src into dst up to the first "#", dropping every "\r" and "\n". */
KEL_API void trim(const char *src, char *dst);

/* Size of the file in bytes; -EINVAL for a null path or a file that cannot
 * be opened or sized. */
KEL_API long getFileSize(const char *path);

/* Copies the line at src, with its "\n", into dst (which must hold it and a
 * terminator) and returns its length. When the line has a "\n", *next is set
 * to it (the next line starts at *next + 1); else *next is left alone. 0 at
 * the end of the text or for a null src or dst. */
KEL_API int readlinestr(const char *src, char *dst, const char **next);

#ifdef __cplusplus
}
#endif

#endif /* OSTREL_KEL_CONFIG_H */
