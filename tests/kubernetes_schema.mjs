// SPDX-License-Identifier: MIT
// Validates Kubernetes objects against the API's schemas as kubernetes-models
// carries them, with unknown fields refused: the API server drops a field it
// does not know without a word, so a misspelt one would pass unseen.
//
// The schemas come compiled into validating functions, which read exactly
// the fields that their object's schema defines (every key of a map). Each
// object is handed to them behind a proxy that notes the keys they read;
// a key that no validator read is a field the schema does not have.
//
//   node kubernetes_schema.mjs MODELS_DIR < SETS
//
// SETS is a JSON array of sets of objects; the answer on standard output is
// a JSON array with the failures of each set, a list of texts each.
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { pathToFileURL } from "node:url";

const models = join(process.argv[2], "node_modules", "kubernetes-models");

// `value` behind proxies that record, in `objects`, each object with the
// keys read from it, under its path.
function watched(value, path, objects) {
  if (value === null || typeof value !== "object")
    return value;
  const read = new Set();
  objects.push({ path, value, read });
  const inner = new Map();
  return new Proxy(value, {
    get(target, key, receiver) {
      if (typeof key !== "string")
        return Reflect.get(target, key, receiver);
      read.add(key);
      if (!inner.has(key))
        inner.set(key, watched(target[key], `${path}.${key}`, objects));
      return inner.get(key);
    },
  });
}

async function failures(object) {
  const where = `${object.kind} ${object.metadata?.name}`;
  let model;
  try {
    const module = await import(pathToFileURL(join(models, object.apiVersion, `${object.kind}.js`)).href);
    model = module[object.kind];
  } catch {
    return [`${where}: no schema for ${object.apiVersion} ${object.kind}`];
  }
  const objects = [];
  const out = [];
  try {
    model.prototype.validate.call(watched(object, "", objects));
  } catch (error) {
    for (const text of error.message.split(", "))
      out.push(`${where}: schema: ${text.replace(/^data\//, "").replaceAll("/", ".")}`);
  }
  for (const { path, value, read } of objects)
    for (const key of Object.keys(value))
      if (!read.has(key))
        out.push(`${where}: schema: unknown field ${`${path}.${key}`.slice(1)}`);
  return out;
}

const sets = JSON.parse(readFileSync(0, "utf8"));
const answer = [];
for (const set of sets) {
  const found = [];
  for (const object of set)
    found.push(...(await failures(object)));
  answer.push(found);
}
process.stdout.write(JSON.stringify(answer) + "\n");
