// Alerting rules. Each comment says why the wait and the threshold are what
// they are; tests/alerts/alerts_test.yml fires and spares every alert.
{
  local c = $._config,
  local runbook(alert) = c.runbookURL + '#' + std.asciiLower(alert),

  // The fill ratio of the types that refuse adds when full, with the type as
  // a label (joined from ipset_info; a capacity of 0 means unknown).
  local limitedFill = |||
    ipset_count{%(selector)s} / (ipset_max_elements{%(selector)s} > 0)
      * on (job, instance, set) group_left (type) ipset_info{%(selector)s, type=~"%(limitedTypes)s"}
  ||| % c,

  // The fill ratio of the nftables sets declared with a size: every kind of
  // set refuses adds at its size, so none is left out. The catch-all element
  // is counted but takes no room, so a set holding one can pass 100 %.
  local nftFill = |||
    nftables_set_elements{%(selector)s} / (nftables_set_max_elements{%(selector)s} > 0)
  ||| % c,

  local rule(name, severity, expr, summary, description, wait=null) = {
    alert: name,
    expr: expr,
    [if wait != null then 'for']: wait,
    labels: { severity: severity },
    annotations: {
      summary: summary,
      description: description,
      runbook_url: runbook(name),
    },
  },

  prometheusAlerts+:: {
    groups+: [{
      name: 'vantrel',
      rules: [
        // 5m: a restart or one lost scrape is not an outage, five minutes
        // without an answer is; no threshold beyond Prometheus's own `up`.
        rule('VantrelDown', 'warning', 'up{%(selector)s} == 0' % c,
             'vantrel on {{ $labels.instance }} is unreachable',
             'Prometheus has not scraped vantrel on {{ $labels.instance }} for 5 minutes; no ipset alert can fire for this host meanwhile.',
             wait='5m'),

        // 5m: one failed listing (an interrupted dump, say) heals at the next
        // scrape; five minutes of failures mean lost permission or a missing
        // kernel module. While it lasts every set alert below is blind.
        rule('IPSetListingFailing', 'warning', 'ipset_up{%(selector)s} == 0' % c,
             "vantrel on {{ $labels.instance }} cannot list the kernel's ipsets",
             'Every scrape of {{ $labels.instance }} for 5 minutes found the kernel listing failing; the reason is in vantrel\'s log ("Failed to list ipsets").',
             wait='5m'),

        // Above 90 % for 10m: a tenth of the capacity left is room to act
        // before adds fail, and ten minutes keeps a brief burst (entries that
        // time out soon after) from paging.
        rule('IPSetNearlyFull', 'warning', limitedFill + '  > %(nearlyFullRatio)s\n' % c,
             'ipset {{ $labels.set }} on {{ $labels.instance }} is {{ $value | humanizePercentage }} full',
             'The {{ $labels.type }} set {{ $labels.set }} on {{ $labels.instance }} has been above %(nearlyFullPercent)s %% of its capacity for 10 minutes; at 100 %% the kernel refuses every further add. Raise maxelem (or size) or prune it.' % c,
             wait='10m'),

        // A straight line through the last 6 hours of entries reaches the
        // capacity within 24 hours, for an hour: a day's notice, long before
        // the 90 % warning. Only above 40 % full, so that a nearly empty set
        // filling at start-up (a restore, a boot) pages no one; the hour lets
        // a burst of short-lived entries pass.
        rule('IPSetFillingUp', 'warning', |||
          (
            ipset_count{%(selector)s} / (ipset_max_elements{%(selector)s} > 0)
              * on (job, instance, set) group_left (type) ipset_info{%(selector)s, type=~"%(limitedTypes)s"}
            > %(fillingUpMinRatio)s
          )
          and on (job, instance, set)
            predict_linear(ipset_count{%(selector)s}[%(fillingUpWindow)s], %(fillingUpHours)s * 3600)
              >= on (job, instance, set) ipset_max_elements{%(selector)s}
        ||| % c,
             'ipset {{ $labels.set }} on {{ $labels.instance }} is filling up',
             'At the pace of the last %(fillingUpWindow)s, the {{ $labels.type }} set {{ $labels.set }} on {{ $labels.instance }}, now {{ $value | humanizePercentage }} full, reaches its capacity within %(fillingUpHours)s hours; then the kernel refuses every further add. Raise maxelem (or size) or find what fills it.' % c,
             wait='1h'),

        // At 100 %, no wait: every add is already refused ("Hash is full"), so
        // the firewall stops learning now.
        rule('IPSetFull', 'critical', limitedFill + '  >= 1\n',
             'ipset {{ $labels.set }} on {{ $labels.instance }} is full',
             'The {{ $labels.type }} set {{ $labels.set }} on {{ $labels.instance }} holds as many entries as it can; the kernel refuses every further add.'),

        // No reference for 1h: sets made by `ipset restore` or swapped in are
        // briefly unreferenced, and at boot sets exist before the firewall
        // rules load; an hour with no rule or set using it means it protects
        // nothing.
        rule('IPSetUnreferenced', 'info', 'ipset_references{%(selector)s} == 0' % c,
             'ipset {{ $labels.set }} on {{ $labels.instance }} is referenced by nothing',
             'No iptables rule and no list:set on {{ $labels.instance }} has referred to {{ $labels.set }} for an hour: whatever it holds protects nothing.',
             wait='1h'),

        // Every entry of a timeout set due within the hour, for 30m: entries
        // leave and none arrive, so whatever feeds the set (fail2ban, a
        // bouncer, a cron job) has stopped. 30 minutes lets a feed that runs
        // every few minutes show itself; an empty set is left to other checks.
        // Needs the set named in `ipset.member_stats`.
        rule('IPSetAllEntriesExpiring', 'warning',
             'ipset_entries_expiring{%(selector)s, within="3600"} == ignoring (within) ipset_count{%(selector)s} > 0' % c,
             'every entry of ipset {{ $labels.set }} on {{ $labels.instance }} expires within the hour',
             'For 30 minutes all {{ $value }} entries of {{ $labels.set }} on {{ $labels.instance }} have been due to time out within an hour and nothing has added new ones; the set will empty itself. Check what feeds it.',
             wait='30m'),

        // The nftables counterparts of the alerts above, with the same waits
        // and thresholds for the same reasons; the fill alerts only for sets
        // declared with a `size`. They need `nftables.extended_metrics:
        // true`, the last one the set named in `nftables.member_stats`.
        rule('NftablesListingFailing', 'warning', 'nftables_up{%(selector)s} == 0' % c,
             "vantrel on {{ $labels.instance }} cannot list the kernel's nftables sets",
             "Every scrape of {{ $labels.instance }} for 5 minutes found the nftables listing failing; the reason is in vantrel's log. The ipsets are listed apart and may still be counted.",
             wait='5m'),

        rule('NftablesSetNearlyFull', 'warning', nftFill + '  > %(nearlyFullRatio)s\n' % c,
             'nftables set {{ $labels.family }} {{ $labels.table }} {{ $labels.set }} on {{ $labels.instance }} is {{ $value | humanizePercentage }} full',
             'The nftables set {{ $labels.set }} of table {{ $labels.family }} {{ $labels.table }} on {{ $labels.instance }} has been above %(nearlyFullPercent)s %% of its declared size for 10 minutes; at 100 %% the kernel refuses every further add, from nft and from the packet path alike. Raise its size or prune it.' % c,
             wait='10m'),

        rule('NftablesSetFillingUp', 'warning', |||
          (
            nftables_set_elements{%(selector)s} / (nftables_set_max_elements{%(selector)s} > 0)
            > %(fillingUpMinRatio)s
          )
          and
            predict_linear(nftables_set_elements{%(selector)s}[%(fillingUpWindow)s], %(fillingUpHours)s * 3600)
              >= nftables_set_max_elements{%(selector)s}
        ||| % c,
             'nftables set {{ $labels.family }} {{ $labels.table }} {{ $labels.set }} on {{ $labels.instance }} is filling up',
             'At the pace of the last %(fillingUpWindow)s, the nftables set {{ $labels.set }} of table {{ $labels.family }} {{ $labels.table }} on {{ $labels.instance }}, now {{ $value | humanizePercentage }} full, reaches its declared size within %(fillingUpHours)s hours; then the kernel refuses every further add. Raise its size or find what fills it.' % c,
             wait='1h'),

        rule('NftablesSetFull', 'critical', nftFill + '  >= 1\n',
             'nftables set {{ $labels.family }} {{ $labels.table }} {{ $labels.set }} on {{ $labels.instance }} is full',
             'The nftables set {{ $labels.set }} of table {{ $labels.family }} {{ $labels.table }} on {{ $labels.instance }} holds as many elements as its declared size; the kernel refuses every further add (nft reports "Too many open files in system") and the packet path adds nothing.'),

        rule('NftablesSetAllElementsExpiring', 'warning',
             'nftables_set_elements_expiring{%(selector)s, within="3600"} == ignoring (within) nftables_set_elements{%(selector)s} > 0' % c,
             'every element of nftables set {{ $labels.family }} {{ $labels.table }} {{ $labels.set }} on {{ $labels.instance }} expires within the hour',
             'For 30 minutes all {{ $value }} elements of the nftables set {{ $labels.set }} of table {{ $labels.family }} {{ $labels.table }} on {{ $labels.instance }} have been due to time out within an hour and nothing has added new ones; the set will empty itself. Check what feeds it.',
             wait='30m'),

        // The three below need `exporter_metrics: true`.

        // 10m: an operator editing the file may reload a half-written one
        // and fix it at once; ten minutes of a refused file means the next
        // restart would fail to start, while the daemon runs on the old one.
        rule('VantrelConfigReloadFailed', 'warning', 'vantrel_config_last_reload_successful{%(selector)s} == 0' % c,
             'vantrel on {{ $labels.instance }} refused its reloaded configuration',
             'The last reload of the configuration file on {{ $labels.instance }} failed 10 minutes ago or more, and none has succeeded since: vantrel runs on the configuration it had, and a restart would fail to start. The reason is in its log and on `systemctl status vantrel`. (Needs exporter_metrics.)',
             wait='10m'),

        // %(certExpiryDays)s days: room for a renewal that failed to be
        // retried by hand before scrapers start refusing the certificate; 10m
        // rides out a renewal that swaps the files in two steps.
        rule('VantrelCertificateExpiring', 'warning',
             'vantrel_tls_certificate_not_after_timestamp_seconds{%(selector)s} - time() < %(certExpiryDays)s * 86400' % c,
             'the TLS certificate of vantrel on {{ $labels.instance }} expires within %(certExpiryDays)s days' % c,
             'The certificate vantrel serves on {{ $labels.instance }} stops being valid within %(certExpiryDays)s days; then Prometheus refuses to scrape it. Renew it: vantrel takes the new files at the next connection. (Needs exporter_metrics.)' % c,
             wait='10m'),

        // An eviction closes an idle connection because the budget
        // (web.max_connections) is full. Prometheus keeps one connection per
        // target, so more than %(evictionsPerMinute)s a minute for 15 minutes
        // means something holds many connections open.
        rule('VantrelConnectionsEvicted', 'warning',
             'rate(vantrel_http_connections_closed_total{%(selector)s, reason="evicted"}[10m]) * 60 > %(evictionsPerMinute)s' % c,
             'vantrel on {{ $labels.instance }} keeps closing connections to make room',
             'For 15 minutes vantrel on {{ $labels.instance }} has closed more than %(evictionsPerMinute)s idle connection a minute because web.max_connections were open: a client is holding connections, and scrapes may be cut. (Needs exporter_metrics.)' % c,
             wait='15m'),
      ],
    }],
  },
}
