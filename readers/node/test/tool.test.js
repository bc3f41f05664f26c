'use strict';
// The reader against the real tool (QUILLMERE_BINARY, else quillmere on PATH) on a private
// sound server that plays a 1 kHz tone and whose microphone hears 440 Hz.
const assert = require('node:assert/strict');
const fs = require('node:fs');
const { spawn } = require('node:child_process');
const { once } = require('node:events');
const os = require('node:os');
const path = require('node:path');
const { after, before, test } = require('node:test');
const quillmere = require('..');
const { HEARD_MICROPHONE, MICROPHONE, QuillmereError, SAMPLE_RATE, SYSTEM_AUDIO } = quillmere;
const { startServer } = require('./private-server');

const binary = process.env.QUILLMERE_BINARY || 'quillmere';
let server;
before(async () => {
  server = await startServer(['--tone', '1000', '--feed-microphone', '440']);
});
after(() => server.close());

const options = (env = server.env) => ({ binary, env });

// The frequency of a pure tone, from how often it crosses zero.
function frequency(values, rate = SAMPLE_RATE) {
  let crossings = 0;
  for (let i = 1; i < values.length; i++) crossings += (values[i - 1] < 0) !== (values[i] < 0);
  return crossings / 2 / (values.length / rate);
}

// The first `seconds` of a stream's samples.
async function take(stream, seconds, rate = SAMPLE_RATE) {
  const pieces = [];
  let bytes = 0;
  for await (const piece of stream) {
    pieces.push(piece);
    bytes += piece.length;
    if (bytes >= seconds * rate * 2) break;
  }
  return quillmere.samples(Buffer.concat(pieces));
}

const peak = (values) => values.reduce((most, v) => Math.max(most, Math.abs(v)), 0);

// source -> [name, why] of the device events among these.
const announced = (events) => Object.fromEntries(events.filter((e) => e.event === 'device')
  .map((e) => [e.source, [e.name, e.why]]));

test('the raw stream carries the tone and stops on SIGTERM', async () => {
  const tool = quillmere.stream(options());
  const kinds = [];
  tool.on('status', (status) => kinds.push(status.kind));
  await tool.ready();
  const audio = await take(tool.system, 0.5);
  assert.deepEqual(await tool.stop(), { code: 0, signal: null });
  assert.ok(Math.abs(frequency(audio.subarray(1600)) - 1000) < 50);
  assert.deepEqual(kinds, ['started', 'stopping']);
});

test('the framed stream feeds one readable per source', async (t) => {
  // With echo cancellation too: the microphone here hears nothing of the speakers.
  for (const echoCancel of [false, true]) {
    await t.test(`echoCancel: ${echoCancel}`, async () => {
      const tool = quillmere.streamBoth({ ...options(), echoCancel });
      assert.equal(tool.args.includes('--echo-cancel'), echoCancel);
      assert.equal(tool.heard, null);
      const order = new Set();
      tool.on('frame', (source) => order.add(source));
      const [system, microphone] = await Promise.all([take(tool.system, 0.5),
                                                      take(tool.microphone, 0.5)]);
      await tool.stop();
      assert.ok(Math.abs(frequency(system.subarray(1600)) - 1000) < 50);
      assert.ok(Math.abs(frequency(microphone.subarray(1600)) - 440) < 30);
      assert.deepEqual([...order].sort(), [SYSTEM_AUDIO, MICROPHONE]);
    });
  }
});

test("echoCancel: 'keep' feeds heard with the microphone as it came", async () => {
  const tool = quillmere.streamBoth({ ...options(), echoCancel: 'keep' });
  assert.ok(tool.args.includes('--echo-cancel=keep'));
  const types = new Set();
  tool.on('frame', (source) => types.add(source));
  // Read to the end after SIGTERM, so every frame is counted: as many samples as heard as
  // cleaned, to within the canceller's own 112 and the frames each is gathered in, and what the
  // cleaned one still waited for system audio of its moment when SIGTERM ended the tool (half a
  // second at the very most).
  const streams = [tool.system, tool.microphone, tool.heard];
  const read = streams.map((stream) => {
    const pieces = [];
    stream.on('data', (piece) => pieces.push(piece));
    return pieces;
  });
  const count = (pieces) => pieces.reduce((bytes, piece) => bytes + piece.length, 0) / 2;
  await until(() => read.every((pieces) => count(pieces) >= SAMPLE_RATE / 2), 'each has 0.5 s');
  await tool.stop();
  await until(() => streams.every((stream) => stream.readableEnded), 'every stream has ended');
  const [, microphone, heard] = read.map((pieces) => quillmere.samples(Buffer.concat(pieces)));
  assert.ok(heard.length >= microphone.length - (112 + 2 * 320) &&
            heard.length <= microphone.length + 8000 + 112 + 2 * 320,
            `${heard.length} samples as heard, ${microphone.length} cleaned`);
  assert.ok(Math.abs(frequency(heard.subarray(1600)) - 440) < 30);
  assert.deepEqual([...types].sort(), [SYSTEM_AUDIO, MICROPHONE, HEARD_MICROPHONE]);
});

// Waits for a condition that no event announces, checking it every few milliseconds.
async function until(condition, what) {
  const deadline = Date.now() + 10000;
  while (!condition()) {
    if (Date.now() > deadline) throw new Error(`timed out waiting until ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 5));
  }
}

test('listApps names what plays, and apps narrow system audio to them', async (t) => {
  await t.test('the list', async () => {
    const tone = (await quillmere.listApps(options())).filter((a) => a.name === 'quillmere-test-tone');
    assert.equal(tone.length, 1);
    assert.equal(tone[0].binary, 'pacat');
    assert.ok(tone[0].processId > 0);
    await assert.rejects(quillmere.listApps(options(server.unreachableEnv)),
      (error) => error instanceof QuillmereError && /^Could not connect/.test(error.message));
  });
  // The player by its name, in another case; then an application that does not play.
  for (const [apps, plays] of [[['QUILLMERE-TEST-TONE'], true], ['nobody', false]]) {
    await t.test(`apps: ${apps}`, async () => {
      const tool = quillmere.stream({ ...options(), apps });
      assert.ok(tool.args.includes(`--app=${[apps].flat()[0]}`));
      // Long enough for the application's stream to join on a slow build; the tone is judged on
      // the last half second.
      const audio = await take(tool.system, 1.5);
      await tool.stop();
      if (plays) assert.ok(Math.abs(frequency(audio.subarray(audio.length - 8000)) - 1000) < 50);
      else assert.equal(peak(audio), 0);
    });
  }
  assert.throws(() => quillmere.stream({ ...options(), apps: [''] }), TypeError);
});

test('excludeApps leave those applications out of system audio', async (t) => {
  for (const [excludeApps, plays] of [[['QUILLMERE-TEST-TONE'], false], ['nobody', true]]) {
    await t.test(`excludeApps: ${excludeApps}`, async () => {
      const tool = quillmere.stream({ ...options(), excludeApps });
      const audio = await take(tool.system, 1.5);
      await tool.stop();
      const last = audio.subarray(audio.length - SAMPLE_RATE);
      if (plays) assert.ok(Math.abs(frequency(last) - 1000) < 50);
      else assert.equal(peak(last), 0);
    });
  }
});

test('capture options are checked before the tool runs', () => {
  // The binary does not exist: each must throw on its options, not fail to run.
  const cases = [{ rate: 7999 }, { rate: 48001 }, { rate: 24000.5 }, { rate: '24000' },
                 { output: '' }, { mic: 7 }, { excludeApps: [''] },
                 { apps: 'meet', excludeApps: ['music'] }];
  for (const extra of cases) {
    assert.throws(() => quillmere.stream({ binary: '/nonexistent/quillmere', ...extra }),
                  /TypeError|RangeError/, JSON.stringify(extra));
  }
  for (const echoCancel of ['yes', 'KEEP', '']) {
    assert.throws(() => quillmere.streamBoth({ binary: '/nonexistent/quillmere', echoCancel }),
                  /TypeError|RangeError/, String(echoCancel));
  }
});

test('listDevices names the server\'s devices', async () => {
  const devices = await quillmere.listDevices(options());
  for (const [kind, name] of [['output', 'quillmere_test_out'], ['input', 'quillmere_test_mic']]) {
    assert.deepEqual(devices.filter((d) => d.name === name).map((d) => [d.kind, d.isDefault]),
                     [[kind, true]], JSON.stringify(devices));
  }
  await assert.rejects(quillmere.listDevices(options(server.unreachableEnv)),
    (error) => error instanceof QuillmereError && /^Could not connect/.test(error.message));
});

test('named devices are recorded, and the events say so', async () => {
  // The output by the description the list gives, the microphone by its name, in other cases.
  const output = (await quillmere.listDevices(options())).find((d) => d.name === 'quillmere_test_out');
  const tool = quillmere.streamBoth({ ...options(), events: true,
                                      output: output.description.toUpperCase(),
                                      mic: 'QUILLMERE_TEST_MIC' });
  const events = [];
  tool.on('event', (event) => events.push(event));
  const [system, microphone] = await Promise.all([take(tool.system, 0.5),
                                                  take(tool.microphone, 0.5)]);
  const exited = once(tool, 'exit');
  await tool.stop();
  await exited; // every event is out before 'exit'
  assert.deepEqual(announced(events), { system: ['quillmere_test_out', 'named'],
                                        microphone: ['quillmere_test_mic', 'named'] });
  assert.ok(events.every((e) => Number.isInteger(e.sample)), JSON.stringify(events));
  assert.ok(Math.abs(frequency(system.subarray(1600)) - 1000) < 50);
  assert.ok(Math.abs(frequency(microphone.subarray(1600)) - 440) < 30);
});

test('a malformed event line is reported and the audio goes on', async () => {
  // The real tool behind a script that first writes two lines of its own on descriptor 3.
  const directory = fs.mkdtempSync(path.join(os.tmpdir(), 'quillmere-node-'));
  try {
    const wrapper = path.join(directory, 'quillmere');
    fs.writeFileSync(wrapper, `#!/bin/sh\nprintf '{"event":\\n[]\\n' >&3\n` +
                              `exec '${path.resolve(binary)}' "$@"\n`, { mode: 0o755 });
    const tool = quillmere.stream({ binary: wrapper, env: server.env, events: true });
    const events = [];
    tool.on('event', (event) => events.push(event));
    const audio = await take(tool.system, 0.25);
    const exited = once(tool, 'exit');
    await tool.stop();
    await exited;
    assert.ok(audio.length >= SAMPLE_RATE / 4);
    assert.deepEqual(events.slice(0, 2).map((e) => [e.event, e.line]),
                     [['malformed', '{"event":'], ['malformed', '[]']]);
    assert.equal(announced(events).system[0], 'quillmere_test_out');
  } finally {
    fs.rmSync(directory, { recursive: true, force: true });
  }
});

test('rate sets the samples per second of the stream and of a recording', async (t) => {
  await t.test('raw stream at 24 kHz', async () => {
    const tool = quillmere.stream({ ...options(), rate: 24000 });
    assert.equal(tool.rate, 24000);
    const audio = await take(tool.system, 0.5, tool.rate);
    await tool.stop();
    assert.ok(Math.abs(frequency(audio.subarray(2400), tool.rate) - 1000) < 50);
  });
  const directory = fs.mkdtempSync(path.join(os.tmpdir(), 'quillmere-node-'));
  try {
    for (const rate of [8000, 48000]) {
      await t.test(`a quarter second recorded at ${rate}`, async () => {
        const file = path.join(directory, `${rate}.wav`);
        assert.equal(await quillmere.record(file, 0.25, { ...options(), rate }).done(), file);
        const wav = fs.readFileSync(file);
        let at = 12; // past RIFF, size, WAVE: then chunks of id, size, body
        const chunks = {};
        while (at + 8 <= wav.length) {
          const size = wav.readUInt32LE(at + 4);
          chunks[wav.toString('latin1', at, at + 4)] = wav.subarray(at + 8, at + 8 + size);
          at += 8 + size + (size & 1);
        }
        assert.equal(chunks['fmt '].readUInt32LE(4), rate);
        assert.equal(chunks.data.length, 2 * rate / 4);
      });
    }
  } finally {
    fs.rmSync(directory, { recursive: true, force: true });
  }
});

test('an aborted signal stops the tool', async (t) => {
  await t.test('while it streams: the stream ends, and that is no failure', async () => {
    const controller = new AbortController();
    const tool = quillmere.stream({ ...options(), signal: controller.signal });
    await tool.ready();
    let bytes = 0;
    for await (const piece of tool.system) {
      bytes += piece.length;
      controller.abort();
    }
    assert.ok(bytes > 0);
    const ending = await tool.stop();
    assert.ok(ending.code === 0 || ending.signal === 'SIGTERM', JSON.stringify(ending));
  });
  await t.test('before it starts: what waits rejects with the reason', async () => {
    const tool = quillmere.stream({ ...options(), signal: AbortSignal.abort() });
    const [exited, ended] = [once(tool, 'exit'), once(tool.system.resume(), 'end')];
    await assert.rejects(tool.ready(), { name: 'AbortError' });
    const [code, signal] = await exited;
    assert.ok(code === 0 || signal === 'SIGTERM', `${code} ${signal}`);
    await ended;
  });
  await assert.rejects(quillmere.listDevices({ ...options(), signal: AbortSignal.abort() }),
                       { name: 'AbortError' });
});

test('hostile names come out one entry each', async () => {
  // Names that break lines or reach a terminal raw; the list is split on '\n' alone.
  const names = { 'Meet\u2028ing': 'Meet ing', 'Rec\x1corder': 'Rec order', '\x1b[31mRed\x85': ' [31mRed ' };
  const env = { ...process.env };
  for (const [name, value] of Object.entries(server.env)) {
    if (value === null) delete env[name];
    else env[name] = value;
  }
  const players = Object.keys(names).map((name) => spawn(
    'pacat', ['--playback', '--raw', `--client-name=${name}`, '-d', 'quillmere_test_out'],
    { env, stdio: [fs.openSync('/dev/zero', 'r'), 'ignore', 'inherit'] }));
  try {
    let apps = [];
    const shown = () => Object.values(names).every((n) => apps.some((a) => a.name === n));
    for (let attempt = 0; attempt < 100 && !shown(); attempt++) {
      apps = await quillmere.listApps(options());
      if (!shown()) await new Promise((resolve) => setTimeout(resolve, 50));
    }
    for (const name of Object.values(names)) {
      assert.deepEqual(apps.filter((a) => a.name === name).map((a) => a.binary), ['pacat'],
        JSON.stringify(apps));
    }
  } finally {
    for (const player of players) player.kill();
    await Promise.all(players.map((player) => once(player, 'close')));
  }
});

test('a stalled reader pauses the pipe instead of piling audio up', async (t) => {
  // The microphone as heard stalls as system audio does, while the others flow.
  for (const [name, echoCancel] of [['system', false], ['heard', 'keep']]) {
    await t.test(name, async () => {
      const tool = quillmere.streamBoth({ ...options(), echoCancel });
      const stalled = tool[name];
      for (const stream of [tool.system, tool.microphone, tool.heard]) {
        if (stream && stream !== stalled) stream.resume(); // read and thrown away
      }
      stalled.pause(); // being read, but stalled
      await until(() => tool.process.stdout.isPaused(), 'the pipe is paused');
      const held = stalled.readableLength;
      assert.ok(held >= stalled.readableHighWaterMark && held < 4 * 65536, `${held} bytes held`);
      await take(stalled, 2); // reading again drains what was held and resumes the pipe
      assert.equal(tool.process.stdout.isPaused(), false);
      await tool.stop();
    });
  }
});

test('done gives the recording', async () => {
  const directory = fs.mkdtempSync(path.join(os.tmpdir(), 'quillmere-node-'));
  try {
    const file = path.join(directory, 'take.wav');
    const tool = quillmere.record(file, 0.25, options());
    const [announced] = await Promise.all([once(tool, 'done'), tool.ready()]);
    assert.deepEqual(announced, [file]);
    assert.equal(await tool.done(), file);
    assert.ok(fs.statSync(file).size > 44);
  } finally {
    fs.rmSync(directory, { recursive: true, force: true });
  }
});

test('errors carry the tool\'s words', async (t) => {
  const deaf = await startServer(['--no-microphone']);
  try {
    const cases = [
      ['no server', ['--stream'], server.unreachableEnv, /^Could not connect to the sound server: /],
      ['no microphone', ['--stream-both'], deaf.env, /^No microphone found$/],
    ];
    for (const [name, args, env, message] of cases) {
      await t.test(name, async () => {
        const tool = new quillmere.Quillmere(args, options(env));
        const emitted = once(tool, 'error');
        await assert.rejects(tool.ready(), (error) => {
          assert.ok(error instanceof QuillmereError);
          assert.match(error.message, message);
          assert.equal(error.exitCode, 1);
          assert.deepEqual(error.stderr, [`ERROR:${error.message}`]);
          return true;
        });
        assert.match((await emitted)[0].message, message);
        await assert.rejects(tool.stop(), (error) => message.test(error.message));
      });
    }
  } finally {
    await deaf.close();
  }
});

test('an unexpected end ends a stream with what happened', async () => {
  const tool = quillmere.streamBoth(options());
  await tool.ready();
  await assert.rejects(async () => {
    for await (const piece of tool.microphone) {
      assert.ok(piece.length > 0);
      tool.process.kill('SIGKILL');
    }
  }, /^QuillmereError: quillmere was killed by SIGKILL$/);
  await assert.rejects(tool.stop(), /killed by SIGKILL/);
});

test('a missing binary is an error, not a hang', async () => {
  const tool = quillmere.stream({ binary: '/nonexistent/quillmere' });
  await assert.rejects(tool.ready(), /^QuillmereError: cannot run \/nonexistent\/quillmere/);
});
