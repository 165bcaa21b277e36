"use strict";
// Runs query commands on mingo, one JSON request per input line, one JSON answer per line.
//   {"collections": {"<collection>": [documents]}}  -> {"ok": true}
//   {"commands": [command, ...]}                    -> {"results": [{"docs": [...]} | {"error": "..."}]}
// A command is a "find" ({collection, filter, projection}) or an "aggregate" ({collection,
// pipeline}), or a write that changes the stored collection: "insertOne" ({doc}), "insertMany"
// ({docs}), "updateMany" ({filter, update}), "findOneAndUpdate" ({filter, update}: the document
// after the change, or none) and "deleteMany" ({filter}), applied with mingo's updater. Every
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
      const result = updater.updateOne(docs, filter, command.update, {}, options);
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
