'use strict';
// The repository's private sound server fixture (tests/private_server.py) as a child process: it
// prints the variables a client needs, then READY, and tears down when its stdin closes. It runs
// PulseAudio, or PipeWire with QUILLMERE_TEST_SERVER=pipewire.

const { spawn } = require('node:child_process');
const path = require('node:path');
const readline = require('node:readline');

const FIXTURE = path.resolve(__dirname, '../../../tests/private_server.py');

async function startServer(args = []) {
  const server = process.env.QUILLMERE_TEST_SERVER || 'pulseaudio';
  const child = spawn(process.env.PYTHON || 'python3', [FIXTURE, '--server', server, ...args], {
    stdio: ['pipe', 'pipe', 'inherit'],
  });
  const exited = new Promise((resolve) => child.on('close', resolve));
  const env = {};
  const unreachable = {};
  let ready = false;
  for await (const line of readline.createInterface({ input: child.stdout })) {
    if (line === 'READY') {
      ready = true;
      break;
    }
    if (line.startsWith('-')) {
      env[line.slice(1)] = null;
    } else {
      const [name, value] = [line.slice(0, line.indexOf('=')), line.slice(line.indexOf('=') + 1)];
      if (name === 'UNREACHABLE_PULSE_SERVER') unreachable.PULSE_SERVER = value;
      else if (name === 'UNREACHABLE_PIPEWIRE_REMOTE') unreachable.PIPEWIRE_REMOTE = value;
      else env[name] = value;
    }
  }
  if (!ready) throw new Error(`the private sound server did not start (${await exited})`);
  return {
    env,
    unreachableEnv: { ...env, ...unreachable },
    close() {
      child.stdin.end();
      return exited;
    },
  };
}

module.exports = { startServer };
