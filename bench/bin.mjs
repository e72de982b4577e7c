// Imported first by benchmarks that start the server through
// tests/node/e2e/lib.mjs: the binary is build/harrowgap of this tree unless
// HARROWGAP_BIN names another, whatever the working directory.
import path from 'node:path';

process.env.HARROWGAP_BIN ||= path.resolve(path.dirname(new URL(import.meta.url).pathname), '../build/harrowgap');
