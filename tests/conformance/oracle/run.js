"use strict";
// Runs query commands on mingo, one JSON request per input line, one JSON answer per line.
//   {"collections": {"<collection>": [documents]}}  -> {"ok": true}
//   {"commands": [command, ...]}                    -> {"results": [{"docs": [...]} | {"error": "..."}]}
// A command is a "find" ({collection, filter, projection}) or an "aggregate" ({collection,
// pipeline}), or a write that changes the stored collection: "insertOne" ({doc}), "insertMany"
// ({docs}), "updateMany" ({filter, update}), "findOneAndUpdate" ({filter, update, options}: the
// document after the change, or none) and "deleteMany" ({filter}), applied with mingo's updater.
// With options.upsert a findOneAndUpdate that matches nothing inserts what MongoDB inserts: the
// equality fields of the filter, then the update with $setOnInsert applied as a $set. Every
// read gets a deep copy of the stored documents, so no read can change what the next one sees.
const readline = require("node:readline");
const mingo = require("mingo");
const updater = require("mingo/updater");

let collections = {};

function documents(name) {
  if (!Object.prototype.hasOwnProperty.call(collections, name)) {
    throw new Error(`unknown collection ${JSON.stringify(name)}`);
  }
  return structuredClone(collections[name]);
}

const options = {
  collectionResolver: documents,
  processingMode: mingo.ProcessingMode.CLONE_INPUT,
};

function stored(name) {
  if (!Object.prototype.hasOwnProperty.call(collections, name)) collections[name] = [];
  return collections[name];
}

function isOperatorObject(v) {
  return v !== null && typeof v === "object" && !Array.isArray(v) &&
    Object.keys(v).some((k) => k.startsWith("$"));
}

// The document an upsert starts from: the filter's equality conditions, through $and and a
// single-branch $or.
function seed(filter, out = {}) {
  for (const [key, v] of Object.entries(filter)) {
    if (key === "$and" && Array.isArray(v)) {
      v.forEach((part) => seed(part, out));
    } else if (key === "$or" && Array.isArray(v) && v.length === 1) {
      seed(v[0], out);
    } else if (key.startsWith("$")) {
      continue;
    } else if (!isOperatorObject(v)) {
      out[key] = structuredClone(v);
    } else if (Object.keys(v).length === 1 && "$eq" in v) {
      out[key] = structuredClone(v.$eq);
    }
  }
  return out;
}

function upsertInsert(docs, filter, update) {
  const { $setOnInsert: onInsert, ...modifier } = update;
  const doc = seed(filter);
  const { _id: id, ...set } = { ...(modifier.$set ?? {}), ...(onInsert ?? {}) };
  if (id !== undefined) {
    if ("_id" in doc && JSON.stringify(doc._id) !== JSON.stringify(id)) {
      throw new Error("Performing an update on the path '_id' would modify the immutable field '_id'.");
    }
    doc._id = structuredClone(id);
  }
  const all = { ...modifier, $set: set };
  if (Object.keys(set).length === 0) delete all.$set;
  if (Object.keys(all).length) updater.update(doc, all, [], undefined, { cloneMode: "deep" });
  if (!("_id" in doc)) throw new Error("upsert inserted a document without _id");
  if (docs.some((d) => mingo.find([d], { _id: doc._id }).all().length)) {
    throw new Error("E11000 duplicate key error: _id");
  }
  docs.push(doc);
  return [structuredClone(doc)];
}

function write(command) {
  const docs = stored(command.collection);
  const filter = command.filter ?? {};
  switch (command.kind) {
    case "insertOne":
      docs.push(structuredClone(command.doc));
      return [];
    case "insertMany":
      docs.push(...structuredClone(command.docs));
      return [];
    case "updateMany":
      updater.updateMany(docs, filter, command.update, {}, options);
      return [];
    case "findOneAndUpdate": {
      const upsert = command.options?.upsert === true;
      if (upsert && !docs.some((d) => mingo.find([d], filter).all().length)) {
        return upsertInsert(docs, filter, command.update);
      }
      const { $setOnInsert: _ignored, ...modifier } = command.update;
      if (!Object.keys(modifier).length) {
        return docs.filter((d) => mingo.find([d], filter).all().length).slice(0, 1)
          .map((d) => structuredClone(d));
      }
      const result = updater.updateOne(docs, filter, modifier, {}, options);
      if (!result.matchedCount) return [];
      const index = result.modifiedIndex ?? docs.findIndex((d) => mingo.find([d], filter).all().length);
      return [structuredClone(docs[index])];
    }
    case "deleteMany": {
      const query = new mingo.Query(filter);
      collections[command.collection] = docs.filter((d) => !query.test(d));
      return [];
    }
    default:
      return null;
  }
}

function run(command) {
  const written = write(command);
  if (written !== null) return written;
  const docs = documents(command.collection);
  switch (command.kind) {
    case "find":
      return mingo.find(docs, command.filter ?? {}, command.projection ?? undefined, options).all();
    case "aggregate":
      return mingo.aggregate(docs, command.pipeline, options);
    default:
      throw new Error(`unsupported command kind ${JSON.stringify(command.kind)}`);
  }
}

function answer(request) {
  if (request.collections) {
    collections = request.collections;
    return { ok: true };
  }
  return {
    results: request.commands.map((command) => {
      try {
        return { docs: run(command) };
      } catch (e) {
        return { error: String(e && e.message ? e.message : e) };
      }
    }),
  };
}

const lines = readline.createInterface({ input: process.stdin, terminal: false });
lines.on("line", (line) => {
  if (!line.trim()) return;
  let reply;
  try {
    reply = answer(JSON.parse(line));
  } catch (e) {
    reply = { fatal: String(e && e.message ? e.message : e) };
  }
  process.stdout.write(JSON.stringify(reply) + "\n");
});
