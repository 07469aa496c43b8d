// Writing a configuration text back over its file. Not exported.
#pragma once

#include <cstddef>

// Replaces the content of the file at `path` by the `length` bytes of
// `text`, logging "<path> Updated carplay config file." once a file is open
// for the new text (and a line of its own when writing fails). `loaded` is
// the file the text was loaded from, still open. Returns 0, or a negative
// errno value when the file could not take the text; it is then as it was.
//
// The new text goes to an unnamed temporary file beside the file, which is
// given the file's owner, group, permission bits and extended attributes,
// synced, and only then linked in under a temporary name and renamed onto
// the path: readers, other writers and a cut see the old or the new text,
// whole, and a writer killed on the way leaves nothing (a temporary that a
// kill left linked in is removed by the next rewrite of the file). No link
// is followed at the file's name: one found there is replaced, and the new
// file takes the identity of `loaded`. Where the new file could not carry
// the file's identity (a writer that may not give it the owner or an
// attribute), where the file has further hard links, or where no temporary
// file can be made or renamed, the file is rewritten in place instead, which
// refuses a link at the name and leaves the old text whole when the new one
// does not fit.
int KelCfgReplaceFile(const char *path, int loaded, const char *text, size_t length);
