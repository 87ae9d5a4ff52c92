// Renders the mixin into the files the repository ships (scripts/render-mixin):
//   jsonnet -S -m packaging packaging/mixin/render.jsonnet                  (YAML)
//   jsonnet -m packaging --tla-code json=true packaging/mixin/render.jsonnet (JSON)
// The dashboards are left to jsonnet's own JSON output: std.manifestJsonEx
// takes seconds on them. `config` overrides the mixin's parameters, e.g.
//   --tla-code 'config={selector: "job=\"firewalls\""}'
local manifest = import 'yaml.libsonnet';

function(config={}, json=false)
  local mixin = (import 'mixin.libsonnet') + { _config+:: config };
  local yaml(header, value) = header + manifest.doc(value) + '\n';
  local generated = '# Made by scripts/render-mixin from packaging/mixin: edit the jsonnet there, not this file.\n';
  if json then {
    ['mixin/dashboards/' + name]: mixin.grafanaDashboards[name]
    for name in std.objectFields(mixin.grafanaDashboards)
  } else {
    'alerts.yml': yaml(generated + |||
      # Prometheus alerting rules for vantrel. Load them from prometheus.yml:
      #
      #   rule_files:
      #     - /usr/share/vantrel/alerts.yml
      #     - /usr/share/vantrel/rules.yml   # the recording rules the dashboard uses
      #
      # The IPSet rules need `ipset.extended_metrics: true` in vantrel's
      # configuration and the Nftables ones `nftables.extended_metrics: true`;
      # IPSetAllEntriesExpiring and NftablesSetAllElementsExpiring need the set
      # named in `ipset.member_stats` or `nftables.member_stats` instead;
      # VantrelConfigReloadFailed, VantrelCertificateExpiring and
      # VantrelConnectionsEvicted need `exporter_metrics: true`.
      # The scrape job is assumed to be named "vantrel": render the mixin with
      # another `selector` if yours is named otherwise. Every summary names the
      # host by its `instance`; why each wait and threshold is what it is, is
      # written beside each rule in packaging/mixin/alerts.libsonnet.
    |||, mixin.prometheusAlerts),
    'mixin/rules.yml': yaml(generated + |||
      # Prometheus recording rules for vantrel: the fill ratio of every ipset and
      # of every nftables set declared with a size.
    |||, mixin.prometheusRules),
    'kubernetes/prometheusrule.yaml': yaml(generated, {
      apiVersion: 'monitoring.coreos.com/v1',
      kind: 'PrometheusRule',
      metadata: {
        name: 'vantrel',
        namespace: 'monitoring',
        // kube-prometheus's Prometheus selects rules by these two labels.
        labels: { 'app.kubernetes.io/name': 'vantrel', prometheus: 'k8s', role: 'alert-rules' },
      },
      spec: { groups: mixin.prometheusAlerts.groups + mixin.prometheusRules.groups },
    }),
  }
