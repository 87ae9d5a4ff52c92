#pragma once

// What the collectors tell, logged and passed to the service manager here:
// the collectors themselves never log.

#include "src/metrics/ipset.h"
#include "src/nftables/collector.h"

namespace vantrel::server {

// Each ipset listing: a debug line with its sets and duration; when it
// failed, "Failed to list ipsets" with the reason; member texts skipped;
// the service manager's status line. Sets left out and, at debug level,
// each set a scrape exposes.
metrics::IPSetObserver IPSetLog();

// The same for the nftables listings, with each set left out of one.
nftables::Observer NftablesLog();

}  // namespace vantrel::server
