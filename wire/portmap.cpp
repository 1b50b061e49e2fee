/*
 * Writes and reads the GETPORT mapping as four XDR words in field order; reading stops at the
 * first missing word.
 */
#include "wire/portmap.h"

namespace benchfw::wire::rpc::portmap {

void putMapping(XdrWriter& out, const Mapping& m) {
  out.putU32(m.program);
  out.putU32(m.version);
  out.putU32(m.protocol);
  out.putU32(m.port);
}

bool getMapping(XdrReader& in, Mapping* m) {
  return in.getU32(&m->program) && in.getU32(&m->version) && in.getU32(&m->protocol) &&
         in.getU32(&m->port);
}

}  // namespace benchfw::wire::rpc::portmap
