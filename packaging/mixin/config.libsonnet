// The mixin's parameters. Override them with
//   (import 'mixin.libsonnet') + { _config+:: { selector: 'job="firewalls"' } }
{
  _config+:: {
    // Picks vantrel's targets out of everything Prometheus scrapes; every
    // alert, recording rule and panel query carries it.
    selector: 'job="vantrel"',

    // Where each alert's runbook_url points: the section named after the
    // alert is appended as a fragment. The package installs docs/runbook.md
    // here; point it at wherever you publish that file.
    runbookURL: 'file:///usr/share/doc/vantrel/runbook.md',

    // Types whose capacity is a limit: a bitmap holds every address of its
    // range, so it never refuses an add for being full.
    limitedTypes: 'hash:.*|list:set',

    // Percent strings, not numbers: they are only ever spliced into PromQL
    // and text, and jsonnet prints 0.9 as 0.90000000000000002.
    nearlyFullRatio: '0.9',
    nearlyFullPercent: '90',
    fillingUpMinRatio: '0.4',
    fillingUpWindow: '6h',
    fillingUpHours: '24',
    certExpiryDays: '14',
    evictionsPerMinute: '1',

    dashboardUID: 'vantrel-ipsets',
    dashboardRefresh: '30s',
  },
}
