'use strict';
// The install that README.md describes: npm install of this directory into a project of its own,
// with no registry, then the package imported by name in that project and run against the real
// tool (QUILLMERE_BINARY, else quillmere on PATH) on a private sound server.
const assert = require('node:assert/strict');
const { execFile } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { test } = require('node:test');
const { promisify } = require('node:util');
const { startServer } = require('./private-server');

const run = promisify(execFile);
const given = process.env.QUILLMERE_BINARY || 'quillmere';
const binary = given.includes('/') ? path.resolve(given) : given;

// Run in the project as an ES module, the way the top README's example imports the package:
// one second of the raw stream, then SIGTERM. It checks that require() finds the package too.
const STREAM_ONE_SECOND = `
import quillmere from 'quillmere';
import { createRequire } from 'node:module';
const required = createRequire(process.cwd() + '/')('quillmere');
const tool = quillmere.stream({ binary: process.env.QUILLMERE_BINARY });
let bytes = 0;
for await (const piece of tool.system) {
  bytes += piece.length;
  if (bytes >= quillmere.SAMPLE_RATE * 2) break;
}
const exit = await tool.stop();
console.log(JSON.stringify({ required: typeof required.stream, bytes, exit }));
`;

// The first example of this package's README, as a file of the project.
function readmeExample() {
  const readme = fs.readFileSync(path.resolve(__dirname, '../README.md'), 'utf8');
  return /```js\n([^]*?)```/.exec(readme)[1];
}

test('the installed package streams from the tool, and the README\'s example runs', async () => {
  const project = fs.mkdtempSync(path.join(os.tmpdir(), 'quillmere-install-'));
  const server = await startServer();
  try {
    // Nothing of this checkout's or of an outer npm's: when run by `npm test`, npm's variables
    // would point the install at this directory.
    const env = Object.fromEntries(Object.entries(process.env).filter(
      ([name]) => !name.toLowerCase().startsWith('npm_') && name !== 'NODE_PATH'));
    fs.writeFileSync(path.join(project, 'package.json'), '{ "private": true }\n');
    await run('npm', ['install', '--offline', '--no-audit', '--no-fund', '--no-update-notifier',
                      path.resolve(__dirname, '..')], { cwd: project, env, timeout: 60000 });

    for (const [name, value] of Object.entries(server.env)) {
      if (value === null) delete env[name];
      else env[name] = value;
    }
    env.QUILLMERE_BINARY = binary;
    const { stdout } = await run(process.execPath, ['--input-type=module', '-e', STREAM_ONE_SECOND],
                                 { cwd: project, env, timeout: 20000 });
    const { required, bytes, exit } = JSON.parse(stdout);
    assert.equal(required, 'function');
    assert.ok(bytes >= 32000, `${bytes} bytes`);
    assert.deepEqual(exit, { code: 0, signal: null });

    // As written, so with `quillmere` on PATH.
    const bin = path.join(project, 'bin');
    fs.mkdirSync(bin);
    if (binary.includes('/')) fs.symlinkSync(binary, path.join(bin, 'quillmere'));
    fs.writeFileSync(path.join(project, 'example.js'), readmeExample());
    const example = await run(process.execPath, ['example.js'], {
      cwd: project, env: { ...env, PATH: `${bin}:${env.PATH}` }, timeout: 20000 });
    assert.match(example.stdout, /^system \d+ samples$/m);
    assert.match(example.stdout, /^microphone \d+ samples$/m);
    assert.match(example.stdout, /\{ code: 0, signal: null \}/);
  } finally {
    await server.close();
    fs.rmSync(project, { recursive: true, force: true });
  }
});
