// Recording rules: the fill ratio of ipsets and of nftables sets, for the
// dashboard and for queries of your own.
{
  local c = $._config,

  prometheusRules+:: {
    groups+: [{
      name: 'vantrel.rules',
      rules: [
        // Every set with a known capacity (0 is unknown), 1 being full, with
        // its type: a bitmap's capacity is its range, so filter on `type`
        // where fullness means refused adds.
        {
          record: 'instance_set:ipset_fill:ratio',
          expr: |||
            ipset_count{%(selector)s} / (ipset_max_elements{%(selector)s} > 0)
              * on (job, instance, set) group_left (type) ipset_info{%(selector)s}
          ||| % c,
        },
        // Each host's fullest set among the types that refuse adds.
        {
          record: 'instance:ipset_fill:max_ratio',
          expr: |||
            max by (job, instance) (instance_set:ipset_fill:ratio{%(selector)s, type=~"%(limitedTypes)s"})
          ||| % c,
        },
        // Every nftables set declared with a size (absent otherwise), 1
        // being full: every kind refuses adds at its size.
        {
          record: 'instance_set:nftables_set_fill:ratio',
          expr: |||
            nftables_set_elements{%(selector)s} / (nftables_set_max_elements{%(selector)s} > 0)
          ||| % c,
        },
        // Each host's fullest nftables set.
        {
          record: 'instance:nftables_set_fill:max_ratio',
          expr: |||
            max by (job, instance) (instance_set:nftables_set_fill:ratio{%(selector)s})
          ||| % c,
        },
      ],
    }],
  },
}
