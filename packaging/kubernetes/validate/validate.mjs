// node validate.mjs FILE...: validates every document of the given YAML
// files offline, with the schemas of kubernetes-models and
// @kubernetes-models/prometheus-operator (types, required fields, enums),
// and fails on any field those schemas do not know, which they accept.
// node validate.mjs --self-test: shows that each kind of fault is caught.
import { readFileSync } from "node:fs";
import { parseAllDocuments } from "yaml";

// The model class and its raw schema validator for an apiVersion and kind.
async function schemaOf(apiVersion, kind) {
  const [group, version] = apiVersion.includes("/") ? apiVersion.split("/") : ["", apiVersion];
  const specifier =
    group === "monitoring.coreos.com"
      ? `@kubernetes-models/prometheus-operator/${apiVersion}/${kind}`
      : `kubernetes-models/${group ? group + "/" : ""}${version}/${kind}`;
  const url = import.meta.resolve(specifier);
  const model = (await import(url))[kind];
  // The model copies its input, so the unknown-field check needs the
  // validator underneath: the module the model imports it from.
  const source = readFileSync(new URL(url), "utf8");
  const match = source.match(/from\s*"(\.[^"]*_schemas\/[^"]+)"/);
  if (!model || !match) throw new Error(`no model for ${apiVersion} ${kind}`);
  const { validate } = await import(new URL(match[1], url).href);
  return { model, validate };
}

// Wraps a document so that every field the validator looks at is recorded.
// A field of a checked object that it never reads is unknown to the schema;
// an object whose keys it enumerates is a map (labels, data), any key goes.
function watch(value, path, seen, maps) {
  if (value === null || typeof value !== "object") return value;
  return new Proxy(value, {
    get(target, key, receiver) {
      if (typeof key === "string") seen.add(`${path}/${key}`);
      const inner = Reflect.get(target, key, receiver);
      return typeof key === "string" ? watch(inner, `${path}/${key}`, seen, maps) : inner;
    },
    has(target, key) {
      if (typeof key === "string") seen.add(`${path}/${key}`);
      return Reflect.has(target, key);
    },
    ownKeys(target) {
      maps.add(path);
      return Reflect.ownKeys(target);
    },
  });
}

function unknownFields(value, path, seen, maps, out) {
  if (value === null || typeof value !== "object") return;
  for (const [key, inner] of Object.entries(value)) {
    const at = `${path}/${key}`;
    if (!Array.isArray(value) && !maps.has(path) && !seen.has(at)) out.push(at);
    unknownFields(inner, at, seen, maps, out);
  }
}

// Every problem of one document, as lines.
export async function check(doc) {
  if (!doc || typeof doc !== "object" || !doc.apiVersion || !doc.kind) return ["not a Kubernetes object"];
  let schema;
  try {
    schema = await schemaOf(doc.apiVersion, doc.kind);
  } catch (error) {
    return [`unknown apiVersion or kind ${doc.apiVersion} ${doc.kind}: ${error.message}`];
  }
  const problems = [];
  try {
    new schema.model(doc).validate();
  } catch (error) {
    problems.push(error.message);
  }
  const seen = new Set();
  const maps = new Set();
  schema.validate(watch(doc, "", seen, maps));
  const unknown = [];
  unknownFields(doc, "", seen, maps, unknown);
  for (const at of unknown) problems.push(`unknown field ${at}`);
  return problems;
}

async function checkFiles(files) {
  let failed = 0;
  let count = 0;
  for (const file of files) {
    const docs = parseAllDocuments(readFileSync(file, "utf8"));
    for (const doc of docs) {
      if (doc.errors.length) {
        console.log(`${file}: ${doc.errors.map((e) => e.message).join("; ")}`);
        failed++;
        continue;
      }
      const value = doc.toJS();
      if (value === null) continue;
      count++;
      const problems = await check(value);
      const name = `${file}: ${value.kind} ${value.metadata?.name ?? "?"}`;
      if (problems.length) {
        failed++;
        for (const problem of problems) console.log(`${name}: ${problem}`);
      } else {
        console.log(`${name}: valid`);
      }
    }
  }
  if (count === 0) {
    console.log("no document to validate");
    return 1;
  }
  return failed ? 1 : 0;
}

// A small valid object per kind, and faults each of which must be reported.
async function selfTest() {
  const container = { name: "c", image: "i", securityContext: { capabilities: { add: ["NET_ADMIN"] } } };
  const daemonSet = () => ({
    apiVersion: "apps/v1",
    kind: "DaemonSet",
    metadata: { name: "d", labels: { "app.kubernetes.io/name": "d" } },
    spec: {
      selector: { matchLabels: { a: "b" } },
      template: { metadata: { labels: { a: "b" } }, spec: { hostNetwork: true, containers: [structuredClone(container)] } },
    },
  });
  const podMonitor = () => ({
    apiVersion: "monitoring.coreos.com/v1",
    kind: "PodMonitor",
    metadata: { name: "p" },
    spec: { selector: { matchLabels: { a: "b" } }, podMetricsEndpoints: [{ port: "https", scheme: "https" }] },
  });
  const cases = [
    ["a valid DaemonSet", daemonSet(), null],
    ["a valid PodMonitor", podMonitor(), null],
    ["a misspelt pod field", ((d) => ((d.spec.template.spec.hostNetwrok = true), d))(daemonSet()), /unknown field \/spec\/template\/spec\/hostNetwrok/],
    ["an unknown container field", ((d) => ((d.spec.template.spec.containers[0].capabilities = {}), d))(daemonSet()), /unknown field \/spec\/template\/spec\/containers\/0\/capabilities/],
    ["an unknown endpoint field", ((m) => ((m.spec.podMetricsEndpoints[0].basicAuthSecret = "x"), m))(podMonitor()), /unknown field \/spec\/podMetricsEndpoints\/0\/basicAuthSecret/],
    ["a container without its name", ((d) => (delete d.spec.template.spec.containers[0].name, d))(daemonSet()), /name/],
    ["a string where a boolean goes", ((d) => ((d.spec.template.spec.hostNetwork = "yes"), d))(daemonSet()), /boolean/],
    ["an unknown kind", { apiVersion: "apps/v1", kind: "DaemonSett", metadata: { name: "x" } }, /unknown apiVersion or kind/],
  ];
  let failed = 0;
  for (const [name, doc, want] of cases) {
    const problems = await check(doc);
    const ok = want === null ? problems.length === 0 : problems.some((p) => want.test(p));
    if (!ok) failed++;
    console.log(`${ok ? "ok" : "FAILED"}: ${name}${problems.length ? ": " + problems.join("; ") : ""}`);
  }
  return failed ? 1 : 0;
}

const args = process.argv.slice(2);
process.exitCode = args[0] === "--self-test" ? await selfTest() : await checkFiles(args);
