// textfile: one scrape as text, for node_exporter's textfile collector
// (bmcexporter --textfile FILE) or standard output (--textfile -).
#ifndef VANTIX_BMCCACHE_EXPORTER_TEXTFILE_H
#define VANTIX_BMCCACHE_EXPORTER_TEXTFILE_H

#include <string>

#include "scrape.h"

namespace bmcexport {

// Replaces path with text so that a reader sees the old file or the new one
// whole: a temporary file in the same directory (".NAME.XXXXXX", which the
// textfile collector ignores, as it reads only *.prom), written, fsynced,
// made 0644, renamed over path, and the directory fsynced. 0, or the errno
// of the step that failed (the temporary file is then removed), with that
// step's name in *pWhat.
int WriteFileAtomically(const std::string& path, const std::string& text, std::string* pWhat);

// One scrape of the service as text; writes it to path (atomically) or to
// standard output when path is "-". Returns the exit status for a
// command: 0 written, 1 when it could not be written (the reason in the
// log), 3 when it was written but the service or its BMC did not answer
// (the text then says ipmi_up 0, so that an alert on it still fires, and
// the log why).
int RunTextfile(const Options& options, const std::string& path);

}  // namespace bmcexport

#endif
