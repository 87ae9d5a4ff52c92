// The dashboard, in plain jsonnet (Grafana's JSON model). Every query is
// run against a real Prometheus scraping a real vantrel by
// tests/mixin/dashboard_test.cpp: a panel whose query returns nothing fails it.
{
  local c = $._config,
  local host = '%(selector)s, instance=~"$instance"' % c,
  local perSet = host + ', set=~"$set"',
  local perNftSet = host + ', set=~"$nftset"',
  local datasource = { type: 'prometheus', uid: '${datasource}' },

  local target(expr, legend, instant=false) = {
    datasource: datasource,
    expr: expr,
    legendFormat: legend,
    [if instant then 'instant']: true,
  },
  local targets(list) = [list[i] { refId: std.char(65 + i) } for i in std.range(0, std.length(list) - 1)],

  local timeseries(title, description, unit, list, w=8) = {
    type: 'timeseries',
    title: title,
    description: description,
    datasource: datasource,
    fieldConfig: { defaults: { unit: unit }, overrides: [] },
    options: { legend: { displayMode: 'table', placement: 'bottom', calcs: ['lastNotNull', 'max'] } },
    targets: targets(list),
    w:: w,
  },

  // Fill in percent: whole-number thresholds render exactly.
  local fillThresholds = {
    mode: 'absolute',
    steps: [
      { color: 'green', value: null },
      { color: 'orange', value: 80 },
      { color: 'red', value: 95 },
    ],
  },

  local row(title) = { type: 'row', title: title, collapsed: false, panels: [], w:: 24 },

  // Lays panels out left to right, wrapping at Grafana's 24 columns.
  local layout(panels) = std.foldl(
    function(acc, p)
      local wraps = acc.x + p.w > 24 || p.type == 'row';
      local x = if wraps then 0 else acc.x;
      local y = if wraps then acc.y + acc.h else acc.y;
      local h = if p.type == 'row' then 1 else 8;
      {
        x: x + p.w,
        y: y,
        h: h,
        panels: acc.panels + [p { id: std.length(acc.panels) + 1, gridPos: { x: x, y: y, w: p.w, h: h } }],
      },
    panels,
    { x: 0, y: 0, h: 0, panels: [] }
  ).panels,

  local hostPanels = [
    row('Hosts'),
    timeseries('Scrape outcome', "Prometheus's `up`: 1 when the scrape succeeded, 0 when vantrel did not answer in time or answered with an error.", 'none',
               [target('up{%s}' % host, '{{instance}}')]),
    timeseries('Scrape duration', 'How long each scrape took, as Prometheus saw it; most of it is the kernel listing.', 's',
               [target('scrape_duration_seconds{%s}' % host, '{{instance}}')]),
    timeseries('Kernel listing', '`ipset_up` and `nftables_up`: 1 when the scrape listed the kernel\'s sets of that kind, 0 when the listing failed (then every set alert of that kind is blind). Each kind is listed apart.', 'none',
               [
                 target('ipset_up{%s}' % host, '{{instance}} ipset'),
                 target('nftables_up{%s}' % host, '{{instance}} nftables'),
               ]),
    timeseries('Listing duration', 'How long the kernel listing behind the last scrape took, per kind; the nftables one grows faster than the sets it dumps.', 's',
               [
                 target('ipset_listing_duration_seconds{%s}' % host, '{{instance}} ipset'),
                 target('nftables_listing_duration_seconds{%s}' % host, '{{instance}} nftables'),
               ]),
    timeseries('Listing age', 'How long before the last answer the listing it described ended: up to the pause of `ipset.max_listing_share` after a listing; for nftables also when a listing ran past the 5 s a scrape waits, and the scrape was answered from the one before.', 's',
               [
                 target('ipset_listing_age_seconds{%s}' % host, '{{instance}} ipset'),
                 target('nftables_listing_age_seconds{%s}' % host, '{{instance}} nftables'),
               ]),
    timeseries('Fullest set', "Each host's fullest hash or list:set ipset, and its fullest nftables set declared with a size, in percent of its capacity.", 'percent',
               [
                 target('100 * instance:ipset_fill:max_ratio{%s}' % host, '{{instance}} ipset'),
                 target('100 * instance:nftables_set_fill:max_ratio{%s}' % host, '{{instance}} nftables'),
               ])
    + { fieldConfig+: { defaults+: { min: 0, max: 100, thresholds: fillThresholds, custom: { thresholdsStyle: { mode: 'line' } } } } },
    timeseries('Sets and entries', 'How many sets of each kind each host has, and their entries (elements) added up.', 'short',
               [
                 target('count by (instance) (ipset_count{%s})' % host, '{{instance}} ipsets'),
                 target('sum by (instance) (ipset_count{%s})' % host, '{{instance}} ipset entries'),
                 target('count by (instance) (nftables_set_elements{%s})' % host, '{{instance}} nftables sets'),
                 target('sum by (instance) (nftables_set_elements{%s})' % host, '{{instance}} nftables elements'),
               ]),
    timeseries('Daemon memory', "vantrel's resident memory (needs `exporter_metrics: true`).", 'bytes',
               [target('process_resident_memory_bytes{%s}' % host, '{{instance}}')]),
    timeseries('Daemon CPU', "vantrel's CPU time per second (needs `exporter_metrics: true`).", 'percentunit',
               [target('rate(process_cpu_seconds_total{%s}[$__rate_interval])' % host, '{{instance}}')]),
    timeseries('Open descriptors', "vantrel's open file descriptors and their limit (needs `exporter_metrics: true`).", 'short',
               [
                 target('process_open_fds{%s}' % host, '{{instance}} open'),
                 target('process_max_fds{%s}' % host, '{{instance}} limit'),
               ], w=6),
    timeseries('HTTP connections', "Connections open now, against the budget `web.max_connections` (needs `exporter_metrics: true`).", 'short',
               [target('vantrel_http_connections{%s}' % host, '{{instance}}')], w=6),
    timeseries('Closed connections', "Connections closed per second by why they ended; `evicted` ones made room for a new connection (needs `exporter_metrics: true`).", 'cps',
               [target('sum by (instance, reason) (rate(vantrel_http_connections_closed_total{%s}[$__rate_interval]))' % host, '{{instance}} {{reason}}')], w=6),
    timeseries('Evictions', "Idle connections closed per second because the budget was full: a client holding connections (needs `exporter_metrics: true`).", 'cps',
               [target('rate(vantrel_http_connections_closed_total{%s, reason="evicted"}[$__rate_interval])' % host, '{{instance}}')], w=6),
    {
      type: 'table',
      title: 'Versions',
      description: 'The vantrel version each host runs (needs `exporter_metrics: true`).',
      datasource: datasource,
      targets: targets([target('vantrel_build_info{%s}' % host, '', instant=true) { format: 'table' }]),
      transformations: [{ id: 'organize', options: { excludeByName: { Time: true, Value: true, __name__: true } } }],
      w:: 24,
    },
  ],

  local setPanels = [
    row('ipsets'),
    timeseries('Fill ratio', 'Entries in percent of the capacity (maxelem, or the range of a bitmap). The alerts leave bitmaps out: they never refuse an add for being full.', 'percent',
               [target('100 * instance_set:ipset_fill:ratio{%s}' % perSet, '{{instance}} {{set}}')], w=12)
    + { fieldConfig+: { defaults+: { min: 0, max: 100, thresholds: fillThresholds, custom: { thresholdsStyle: { mode: 'line' } } } } },
    {
      type: 'bargauge',
      title: 'Fullest sets now',
      description: 'Every selected set by fill, fullest first.',
      datasource: datasource,
      fieldConfig: { defaults: { unit: 'percent', min: 0, max: 100, thresholds: fillThresholds, color: { mode: 'thresholds' } }, overrides: [] },
      options: { orientation: 'horizontal', displayMode: 'gradient', showUnfilled: true },
      targets: targets([target('sort_desc(100 * instance_set:ipset_fill:ratio{%s})' % perSet, '{{instance}} {{set}} ({{type}})', instant=true)]),
      w:: 12,
    },
    timeseries('Entries', 'Entries per set.', 'short',
               [target('ipset_count{%s}' % perSet, '{{instance}} {{set}}')]),
    timeseries('Capacity', 'Each set\'s capacity: maxelem for hash types, size for list:set, the range for bitmaps.', 'short',
               [target('ipset_max_elements{%s}' % perSet, '{{instance}} {{set}}')]),
    timeseries('Kernel memory', 'Memory the kernel holds for each set.', 'bytes',
               [target('ipset_memory_bytes{%s}' % perSet, '{{instance}} {{set}}')]),
    timeseries('References', 'Firewall rules and list:set sets referring to each set; 0 for an hour raises IPSetUnreferenced.', 'short',
               [target('ipset_references{%s}' % perSet, '{{instance}} {{set}}')], w=24),
  ],

  // Only sets declared with a size have a fill; every named set and map has
  // its elements.
  local nftSetPanels = [
    row('nftables sets'),
    timeseries('Fill ratio', 'Elements in percent of the size each set was declared with; a set without a size has none. At 100 % the kernel refuses every add, from nft and from the packet path.', 'percent',
               [target('100 * instance_set:nftables_set_fill:ratio{%s}' % perNftSet, '{{instance}} {{family}} {{table}} {{set}}')], w=12)
    + { fieldConfig+: { defaults+: { min: 0, max: 100, thresholds: fillThresholds, custom: { thresholdsStyle: { mode: 'line' } } } } },
    {
      type: 'bargauge',
      title: 'Fullest sets now',
      description: 'Every selected set declared with a size, by fill, fullest first.',
      datasource: datasource,
      fieldConfig: { defaults: { unit: 'percent', min: 0, max: 100, thresholds: fillThresholds, color: { mode: 'thresholds' } }, overrides: [] },
      options: { orientation: 'horizontal', displayMode: 'gradient', showUnfilled: true },
      targets: targets([target('sort_desc(100 * instance_set:nftables_set_fill:ratio{%s})' % perNftSet, '{{instance}} {{family}} {{table}} {{set}}', instant=true)]),
      w:: 12,
    },
    timeseries('Elements', 'Elements per set or map, as `nft list set` shows them: a range counts once.', 'short',
               [target('nftables_set_elements{%s}' % perNftSet, '{{instance}} {{family}} {{table}} {{set}}')], w=12),
    timeseries('Declared size', "Each set's `size`; absent for a set declared without one.", 'short',
               [target('nftables_set_max_elements{%s}' % perNftSet, '{{instance}} {{family}} {{table}} {{set}}')], w=12),
  ],

  local variable(name, label, query) = {
    name: name,
    label: label,
    type: 'query',
    datasource: datasource,
    query: { query: query, refId: 'PrometheusVariableQueryEditor-VariableQuery' },
    definition: query,
    refresh: 2,
    multi: true,
    includeAll: true,
    allValue: '.+',
    current: { selected: true, text: ['All'], value: ['$__all'] },
    sort: 1,
  },

  grafanaDashboards+:: {
    'vantrel.json': {
      uid: c.dashboardUID,
      title: 'vantrel / ipsets and nftables sets',
      description: "The kernel's ipsets and nftables sets as vantrel exports them: per host, scrape and listing health; per ipset, fill, entries, capacity, memory and references; per nftables set, fill, elements and declared size.",
      tags: ['vantrel', 'ipset', 'nftables'],
      editable: true,
      schemaVersion: 39,
      refresh: c.dashboardRefresh,
      time: { from: 'now-6h', to: 'now' },
      timezone: 'browser',
      graphTooltip: 1,
      templating: {
        list: [
          {
            name: 'datasource',
            label: 'Data source',
            type: 'datasource',
            query: 'prometheus',
            current: {},
          },
          // Built on ipset_count: the one family every vantrel serves.
          variable('instance', 'Host', 'label_values(ipset_count{%(selector)s}, instance)' % c),
          variable('set', 'ipset', 'label_values(ipset_count{%s}, set)' % host),
          variable('nftset', 'nftables set', 'label_values(nftables_set_elements{%s}, set)' % host),
        ],
      },
      annotations: { list: [] },
      panels: layout(hostPanels + setPanels + nftSetPanels),
    },
  },
}
