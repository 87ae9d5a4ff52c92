// vantrel's monitoring mixin: alerts, recording rules and a dashboard, in the
// shape other mixins use (prometheusAlerts, prometheusRules, grafanaDashboards).
(import 'config.libsonnet') +
(import 'alerts.libsonnet') +
(import 'rules.libsonnet') +
(import 'dashboards.libsonnet')
