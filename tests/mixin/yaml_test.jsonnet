// The YAML writer of the mixin's rule files (packaging/mixin/yaml.libsonnet),
// run by jsonnet: an assertion that fails names its case. Where jsonnet's
// own writer is right, the output must be exactly its output; where it is
// wrong (a block that would lose a leading blank or a second line break) or
// where we quote more, the expected text is written out.
local yaml = import '../../packaging/mixin/yaml.libsonnet';
local std_(v) = std.manifestYamlDoc(v, indent_array_in_object=true, quote_keys=false);

local asStd = [
  {
    name: 'rules',
    value: { groups: [{ name: 'g', rules: [{ alert: 'A', expr: 'up{job="x"} == 0\n  or vector(1)\n', 'for': '5m', labels: { severity: 'warning' } }] }] },
  },
  {
    name: 'keys YAML reads as something else, or that need quotes',
    value: { '': 1, '1': 2, on: 3, Yes: 4, NULL: 5, Y: 6, n: 7, '~': 8, 'a b': 9, 'x:y': 10, 'é': 11, '#a': 12 },
  },
  { name: 'bare keys', value: { 'app.kubernetes.io/name': 'v', a_b: 1, apiVersion: 'v1' } },
  {
    name: 'nesting and empties',
    value: { a: [[1, [2, 3]], [], {}, [{}], { b: [] }, 'x\ny\n', { c: 'p\nq\n', d: [true, false, null, 1.5] }], e: {}, f: [] },
  },
  { name: 'escapes', value: { s: 'say "hi" \\ there\tnow', c: '\u0001\b\f\u007f\u0085', n: 'no\nbreak at the end' } },
];

local written = [
  // jsonnet leaves these keys bare, which YAML also reads right; quoted here.
  { name: 'keys starting with a sign or a dot', value: { '-a': 1, '.a': 2 }, want: '"-a": 1\n".a": 2' },
  { name: 'underscore', value: { _: 1 }, want: '_: 1' },
  // A block would take the blank as its indentation, or drop the second break.
  { name: 'leading blank', value: { a: '  lead\n' }, want: 'a: "  lead\\n"' },
  { name: 'leading tab', value: { a: '\tlead\n' }, want: 'a: "\\tlead\\n"' },
  { name: 'two final breaks', value: { a: 'two\n\n' }, want: 'a: "two\\n\\n"' },
  { name: 'carriage return', value: { a: 'a\r\nb\n' }, want: 'a: "a\\r\\nb\\n"' },
  { name: 'control character in a block', value: { a: 'a\u0007b\n' }, want: 'a: "a\\u0007b\\n"' },
  // An empty line inside a block is written without trailing blanks.
  { name: 'empty line in a block', value: { a: { b: 'one\n\ntwo\n' } }, want: 'a:\n  b: |\n    one\n\n    two' },
];

local failures =
  [c.name + ':\n' + yaml.doc(c.value) + '\n--- jsonnet writes:\n' + std_(c.value) for c in asStd if yaml.doc(c.value) != std_(c.value)] +
  [c.name + ':\n' + yaml.doc(c.value) + '\n--- want:\n' + c.want for c in written if yaml.doc(c.value) != c.want];

assert std.length(failures) == 0 : std.join('\n\n', failures);
'%d cases written as they should be' % (std.length(asStd) + std.length(written))
