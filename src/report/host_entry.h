// HostEntry: one store entry, a version (Unix seconds chosen by the entry's author) and the
// Zblob holding a report text. An entry without a Zblob holds no report (a stub). Entries are
// values; their blob bytes are shared and immutable, so decoding needs no store lock.
#pragma once

#include <cstdint>

#include "report/report.h"
#include "report/zblob.h"

namespace hivrel {

class Codec;

class HostEntry {
 public:
  HostEntry() = default;
  HostEntry(int64_t version, Zblob zblob) : version_(version), zblob_(std::move(zblob)) {}

  std::string_view Bytes() const { return zblob_.Bytes(); }
  size_t Length() const { return zblob_.size(); }
  int64_t Version() const { return version_; }
  const Zblob& zblob() const { return zblob_; }

  // The report held, decoded for sync and store work; empty when there is none or it fails.
  hivrel::Report Report(Codec& codec) const;
  // The same through the dashboard's own decoder.
  hivrel::Report ReportWeb(Codec& codec) const;

 private:
  int64_t version_ = 0;
  Zblob zblob_;
};

}  // namespace hivrel
