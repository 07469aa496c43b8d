/* Ostrel key=value configuration files: writing a record back with the
 * result.
 *
 * closeCFG does what destroyCFG does (writes the text back when anything
 * changed, frees the record and sets *pcfg to null) and tells whether the
 * file now holds the text. A rewrite that cannot be completed leaves the old
 * file whole and logs why. Symbolic links are never followed at the file's
 * own name: a link found there when the text is written is replaced by the
 * new file (its target stays as it was), and where the file has to be
 * rewritten in place (it has further hard links) a link there is refused. */
#ifndef OSTREL_KEL_CONFIG_CLOSE_H
#define OSTREL_KEL_CONFIG_CLOSE_H

#include "kel_config.h"

#ifdef __cplusplus
extern "C" {
#endif

/* 0 when the file holds the record's text (also when nothing had changed);
 * a negative errno value when it could not be written (-ENOSPC, -EACCES,
 * -ELOOP for a link refused, ...), the file then being as it was; -EINVAL
 * for a null pcfg or *pcfg. */
KEL_API int closeCFG(KelCFG **pcfg);

#ifdef __cplusplus
}
#endif

#endif /* OSTREL_KEL_CONFIG_CLOSE_H */
