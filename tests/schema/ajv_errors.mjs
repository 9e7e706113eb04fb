// Reads a JSON array of {schema, data} cases from the file named by the
// first argument and prints, for each, the failures that Ajv (draft 2020-12,
// all errors, the formats asserted) reports: [{path, keyword}, ...].
import { readFileSync } from "node:fs";
import { createRequire } from "node:module";

const require = createRequire(process.env.ZENTU_NODE_MODULES + "/");
const Ajv2020 = require("ajv/dist/2020").default;
const addFormats = require("ajv-formats").default;

const cases = JSON.parse(readFileSync(process.argv[2], "utf8"));
const out = cases.map(({ schema, data }) => {
  const ajv = new Ajv2020({ allErrors: true, strict: false, unicodeRegExp: true });
  addFormats(ajv);
  const validate = ajv.compile(schema);
  if (validate(data)) return [];
  return validate.errors.map((e) => ({ path: e.instancePath, keyword: e.schemaPath.split("/").pop() }));
});
process.stdout.write(JSON.stringify(out));
