/*
 * Publishes this node's report under its own ID. The report is compressed, every local address is
 * bound to that ID in the address book, the arrival time is stamped, and the blob is stored. The
 * binding helpers log when the seeder saw the node at an address that none of its interfaces hold.
 */
#include "membership/own_report.h"

#include <algorithm>

#include "base/log.h"
#include "config/settings.h"
#include "net/network.h"
#include "platform/clock.h"
#include "report/codec.h"
#include "report/report.h"
#include "store/store.h"

namespace hivrel {

void BindSelfName(Network& net, Store& store, const std::string& name, const std::string& old,
                  const std::string& observed) {
  BindSelfNameIPs(store, name, old, observed, net.LocalIPs());
}

void BindSelfNameIPs(Store& store, const std::string& name, const std::string& old,
                     const std::string& observed, const std::vector<std::string>& local_ips) {
  // An empty observed address skips this check.
  if (!observed.empty() &&
      std::find(local_ips.begin(), local_ips.end(), observed) == local_ips.end()) {
    msgLine({"Seeder sees ", name, " on IP ", observed,
             "; not a local interface (NAT/relay or foreign LAN)"});
  }
  for (const std::string& ip : local_ips) {
    // The old name first: the address book keeps the last name recorded for an address.
    if (!old.empty() && old != name) store.Alias(ip, old);
    store.Alias(ip, name);
  }
}

void OwnReport::AddLocalHost(const Report& report) {
  TraceScope trace;
  Zblob blob = d_.codec.CompressReport(report.Blob());
  const std::string own = d_.settings.MyID();
  // With empty old and observed names, only the current ID is aliased and no seeder check is made.
  BindSelfName(d_.net, d_.store, own, "", "");
  d_.store.ReportArrival(own, d_.clock.UnixSeconds());
  d_.store.StoreMonotonic(own, std::move(blob), &report);
}

}  // namespace hivrel
