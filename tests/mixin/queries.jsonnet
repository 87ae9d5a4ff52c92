// Lists a rendered dashboard's queries, one a line: "query<TAB>expr" for each
// panel target, "label<TAB>label_values(…)" for each template variable.
function(dashboard)
  local panels = [p for p in dashboard.panels if p.type != 'row'];
  local unproven = [p.title for p in panels if !std.objectHas(p, 'targets') || std.length(p.targets) == 0];
  assert std.length(unproven) == 0 : 'panels without a query: ' + std.join(', ', unproven);
  std.lines(
    ['query\t' + t.expr for p in panels for t in p.targets] +
    ['label\t' + v.query.query for v in dashboard.templating.list if v.type == 'query']
  )
