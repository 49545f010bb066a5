// The manual page bmcexporter(8) in roff, as the tree holds it, for
// --help-man (made into the program at build time).
#ifndef VANTIX_BMCEXPORTER_MANPAGE_H
#define VANTIX_BMCEXPORTER_MANPAGE_H

namespace bmcexport {

const char* ManualPage();

}  // namespace bmcexport

#endif
