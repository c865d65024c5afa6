/*
 * Decodes the report an entry holds with the given Codec, through either its general or its
 * dashboard path, and parses the text into a Report.
 */
#include "report/host_entry.h"

#include "report/codec.h"

namespace hivrel {

Report HostEntry::Report(Codec& codec) const {
  // A stub entry yields an empty Report at once, so the codec is never asked to decompress zero
  // bytes.
  if (zblob_.empty()) return hivrel::Report();
  std::string text = codec.Decompress(zblob_.Bytes());
  return hivrel::Report::parse({text});
}

Report HostEntry::ReportWeb(Codec& codec) const {
  if (zblob_.empty()) return hivrel::Report();
  std::string text = codec.DecompressWeb(zblob_.Bytes());
  return hivrel::Report::parse({text});
}

}  // namespace hivrel
