// YAML as a person writes it: keys bare wherever YAML reads them back as the
// same string, string values quoted, multi-line strings as literal blocks.
// std.manifestYamlDoc(quote_keys=false) takes seconds on the rule files: it
// escapes strings character by character in jsonnet, where std.strReplace,
// used here, is native.
local bareChars = { [c]: true for c in std.stringChars('abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-./') };
local firstChars = { [c]: true for c in std.stringChars('abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ_') };
// YAML 1.1 reads these as booleans or null, in any case.
local reserved = { [w]: true for w in ['y', 'n', 'yes', 'no', 'true', 'false', 'on', 'off', 'null'] };

// Control characters in the \u form, the way JSON writes them; the usual
// five (and the quote and backslash) have short forms.
local controls = [
  [std.char(c), std.format('\\u%04x', c)]
  for c in std.range(0, 31) + std.range(127, 159)
  if !std.member([8, 9, 10, 12, 13], c)
];
local escapeControls(s) = std.foldl(function(acc, c) std.strReplace(acc, c[0], c[1]), controls, s);
local quote(s) =
  local short = std.foldl(function(acc, c) std.strReplace(acc, c[0], c[1]), [
    ['\\', '\\\\'], ['"', '\\"'], ['\b', '\\b'], ['\f', '\\f'], ['\n', '\\n'], ['\r', '\\r'], ['\t', '\\t'],
  ], s);
  '"' + escapeControls(short) + '"';

local key(k) =
  if std.length(k) > 0 && std.objectHas(firstChars, k[0])
     && std.length([c for c in std.stringChars(k) if !std.objectHas(bareChars, c)]) == 0
     && !std.objectHas(reserved, std.asciiLower(k))
  then k
  else quote(k);

// A literal block keeps the text exactly when it ends in one line break,
// its first line starts with no blank (which would set the block's
// indentation) and it holds no carriage return or other control character;
// else the text is quoted.
local blockable(s) =
  local n = std.length(s);
  n > 1 && s[n - 1] == '\n' && s[n - 2] != '\n' && s[0] != ' ' && s[0] != '\t' && s[0] != '\n'
  && std.length([c for c in ['\b', '\f', '\r'] if std.length(std.split(s, c)) > 1]) == 0
  && escapeControls(s) == s;

local value(v, indent) =
  if std.isString(v) then
    if blockable(v) then
      local lines = std.split(v, '\n');
      '|' + std.join('', ['\n' + (if l == '' then '' else indent + '  ' + l) for l in lines[0:std.length(lines) - 1]])
    else quote(v)
  else if std.isArray(v) then
    if std.length(v) == 0 then '[]'
    else std.join('\n' + indent, [
      if std.isArray(e) && std.length(e) > 0 then '-\n' + indent + '  ' + value(e, indent + '  ')
      else if std.isObject(e) && std.length(e) > 0 then '- ' + value(e, indent + '  ')
      else '- ' + value(e, indent)
      for e in v
    ])
  else if std.isObject(v) then
    if std.length(v) == 0 then '{}'
    else std.join('\n' + indent, [
      local e = v[k];
      // Arrays indented under their key, as in indent_array_in_object.
      if (std.isArray(e) || std.isObject(e)) && std.length(e) > 0 then key(k) + ':\n' + indent + '  ' + value(e, indent + '  ')
      else key(k) + ': ' + value(e, indent)
      for k in std.objectFields(v)
    ])
  else if std.isFunction(v) then error 'a function has no YAML form'
  else std.manifestJson(v);

{
  // One YAML document, without a trailing line break.
  doc(v):: value(v, ''),
}
