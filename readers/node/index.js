'use strict';
// Runs quillmere and reads what the computer plays (and the microphone) as mono s16le, at 16 kHz
// unless a rate is asked for.

const { spawn } = require('node:child_process');
const { EventEmitter } = require('node:events');
const os = require('node:os');
const { Readable } = require('node:stream');
const { StringDecoder } = require('node:string_decoder');

const SYSTEM_AUDIO = 1;
const MICROPHONE = 2;
const HEARD_MICROPHONE = 3; // the microphone before echo cancellation, with echoCancel: 'keep'
const SAMPLE_RATE = 16000; // what the tool captures at unless `rate` asks for another
const MIN_RATE = 8000;
const MAX_RATE = 48000;
const EVENTS_FD = 3;
const HEADER_SIZE = 5;
const SIGTERM_LINE = 'SIGTERM received \u2014 stopping';

class QuillmereError extends Error {
  // message: the tool's own words after "ERROR:" when it printed them, else how it ended.
  constructor(message, { exitCode = null, signal = null, stderr = [] } = {}) {
    super(message);
    this.name = new.target.name;
    this.exitCode = exitCode;
    this.signal = signal;
    this.stderr = stderr;
  }
}

// The two-source stream holds something that is not a frame.
class FrameError extends QuillmereError {}

// One line of standard error as { kind, text }: started, done (text: the absolute path),
// error (text: after "ERROR:"), stopping (the SIGTERM line) or other (text: the line).
function parseStatus(line) {
  if (line === 'STARTED') return { kind: 'started', text: '' };
  if (line.startsWith('DONE:')) return { kind: 'done', text: line.slice(5) };
  if (line.startsWith('ERROR:')) return { kind: 'error', text: line.slice(6) };
  if (line === SIGTERM_LINE) return { kind: 'stopping', text: '' };
  return { kind: 'other', text: line };
}

const littleEndian = os.endianness() === 'LE';

// s16le bytes as an Int16Array of their own.
function samples(bytes) {
  if (bytes.length % 2) throw new RangeError(`${bytes.length} bytes are not whole 16-bit samples`);
  const values = new Int16Array(bytes.length / 2);
  if (littleEndian) {
    new Uint8Array(values.buffer).set(bytes);
  } else {
    for (let i = 0; i < values.length; i++) values[i] = bytes.readInt16LE(2 * i);
  }
  return values;
}

// Cuts raw s16le bytes, read in pieces of any size, into whole samples: push() returns the
// whole samples so far and holds back the odd byte of a sample cut between two reads.
class WholeSamples {
  constructor() {
    this._odd = null;
  }

  push(chunk) {
    const data = this._odd ? Buffer.concat([this._odd, chunk]) : chunk;
    const whole = data.length & ~1;
    this._odd = whole < data.length ? Buffer.from(data.subarray(whole)) : null;
    return data.subarray(0, whole);
  }
}

// Splits the --stream-both bytes, cut anywhere, into { source, payload } frames of SYSTEM_AUDIO,
// MICROPHONE or HEARD_MICROPHONE. A frame of a type above those is skipped whole, so that a newer
// tool's frames leave the rest readable; type 0 is an error: no frame has it.
class FrameParser {
  constructor() {
    this._rest = Buffer.alloc(0);
  }

  // Bytes held for a frame that is not whole yet.
  get pending() {
    return this._rest.length;
  }

  // Returns the frames that these bytes complete; throws FrameError on a malformed stream.
  push(chunk) {
    const data = this._rest.length ? Buffer.concat([this._rest, chunk]) : chunk;
    const frames = [];
    let at = 0;
    while (data.length - at >= HEADER_SIZE) {
      const source = data[at];
      const length = data.readUInt32LE(at + 1);
      if (source === 0) throw new FrameError('frame of type 0: not a framed stream');
      if (length === 0 || length % 2) {
        throw new FrameError(`frame with a payload of ${length} bytes: not whole samples`);
      }
      const end = at + HEADER_SIZE + length;
      if (end > data.length) break;
      if (source <= HEARD_MICROPHONE) {
        frames.push({ source, payload: data.subarray(at + HEADER_SIZE, end) });
      }
      at = end;
    }
    this._rest = Buffer.from(data.subarray(at));
    return frames;
  }
}

function modeOf(args) {
  if (args.includes('--stream-both')) return 'stream-both';
  if (args.includes('--stream')) return 'stream';
  return 'file';
}

// The samples per second these arguments ask for: the last `--rate=HZ`, else SAMPLE_RATE.
function rateOf(args) {
  let rate = SAMPLE_RATE;
  for (const arg of args) {
    const match = /^--rate=([0-9]+)$/.exec(arg);
    if (match) rate = Number(match[1]);
  }
  return rate;
}

// One line of the events descriptor as the object it holds. A line that is not a JSON object
// with an event name comes back as { event: 'malformed', line, error }: reported, not fatal.
function parseEvent(line) {
  let event;
  try {
    event = JSON.parse(line);
  } catch (error) {
    return { event: 'malformed', line, error: error.message };
  }
  if (event === null || typeof event !== 'object' || Array.isArray(event) ||
      typeof event.event !== 'string') {
    return { event: 'malformed', line, error: 'not an object with an event name' };
  }
  return event;
}

// Calls take(line) for each '\n'-ended line of a stream of UTF-8, and for a last one unended.
function readLines(stream, take) {
  const decoder = new StringDecoder('utf8');
  let partial = '';
  const split = (text) => {
    const lines = (partial + text).split('\n');
    partial = lines.pop();
    for (const line of lines) take(line);
  };
  stream.on('data', (chunk) => split(decoder.write(chunk)));
  stream.on('end', () => {
    split(decoder.end());
    if (partial) take(partial);
  });
}

function environment(changes) {
  const result = { ...process.env };
  for (const [name, value] of Object.entries(changes || {})) {
    if (value === null || value === undefined) delete result[name];
    else result[name] = String(value);
  }
  return result;
}

// The tool as a child process, started at once. Its audio streams are system, microphone and,
// with --echo-cancel=keep, heard (null when the mode has no such source). Events: 'status'
// ({kind, text}), 'started', 'done' (path), 'stopping', 'frame' (source, payload), 'event' (the
// tool's own events, with { events: true }), 'exit' (code, signal), and 'error'
// (QuillmereError) while anyone listens for it. A failure reaches whoever waits for it: the
// promises of ready(), done() and stop(), and streams whose 'error' is listened to (for await,
// pipeline); other streams just end. Heard by nobody, it is thrown as an 'error' event. An
// aborted `signal` stops the tool as stop() does; what still waits for it then rejects with the
// signal's reason.
class Quillmere extends EventEmitter {
  constructor(args = [], { binary = 'quillmere', env, events = false, signal } = {}) {
    super();
    this.args = args.map(String);
    if (events) this.args.push(`--events-fd=${EVENTS_FD}`);
    this.mode = modeOf(this.args);
    // Samples per second of everything the tool delivers: a count of samples over it is seconds.
    this.rate = rateOf(this.args);
    this.statusLines = [];
    this.exitCode = null;
    this.signal = null;
    this._started = false;
    this._donePath = null;
    this._error = null; // the first ERROR: text
    this._failure = null; // QuillmereError once the tool has failed
    this._ended = false;
    this._terminated = false;
    this._aborted = null; // the signal's reason once it has been aborted
    this._waiters = new Set();

    const streaming = this.mode !== 'file';
    this.system = streaming ? this._audioStream() : null;
    this.microphone = this.mode === 'stream-both' ? this._audioStream() : null;
    this.heard = this.mode === 'stream-both' && this.args.includes('--echo-cancel=keep')
      ? this._audioStream() : null;

    const stdio = ['ignore', streaming ? 'pipe' : 'ignore', 'pipe'];
    if (events) stdio[EVENTS_FD] = 'pipe';
    this.process = spawn(binary, this.args, { stdio, env: environment(env) });
    this.process.on('error', (error) => this._fail(new QuillmereError(
      `cannot run ${binary}: ${error.message}`, { stderr: this.statusLines })));
    this.process.on('close', (code, signal) => this._close(code, signal));
    readLines(this.process.stderr, (line) => this._status(line));
    if (streaming) this._readStdout();
    // Its own pipe, always flowing: a paused audio pipe never holds the events up, nor they it.
    if (events) {
      readLines(this.process.stdio[EVENTS_FD], (line) => {
        if (line) this.emit('event', parseEvent(line));
      });
    }
    if (signal) {
      const abort = () => this._abort(signal.reason);
      if (signal.aborted) {
        abort();
      } else {
        signal.addEventListener('abort', abort, { once: true });
        this.once('exit', () => signal.removeEventListener('abort', abort));
      }
    }
  }

  // Resolves once the tool prints STARTED; rejects if it ends or fails first.
  ready() {
    return this._when(() => this._started, () => undefined);
  }

  // File mode: resolves with the recording's absolute path once the tool has finished.
  done() {
    return this._when(() => this._ended && this._donePath !== null && this.exitCode === 0,
                      () => this._donePath);
  }

  // Sends SIGTERM unless the tool has ended, and resolves with { code, signal } once it has.
  // Rejects if the tool failed; kills it if it has not ended within timeoutMs.
  stop({ timeoutMs = 10000 } = {}) {
    this._terminate();
    const ended = this._when(() => this._ended && !this._failure,
                             () => ({ code: this.exitCode, signal: this.signal }), true);
    const timer = setTimeout(() => {
      if (this._ended) return;
      this.process.kill('SIGKILL');
      this._fail(this._makeError(`quillmere did not stop within ${timeoutMs} ms`));
    }, timeoutMs);
    return ended.finally(() => clearTimeout(timer));
  }

  _terminate() {
    if (!this._ended && !this._terminated && this.process.pid !== undefined) {
      this._terminated = true;
      this.process.kill('SIGTERM');
      // A consumer may have stopped reading: let the last audio through so nothing blocks.
      this.process.stdout?.resume();
    }
  }

  _abort(reason) {
    if (this._ended) return;
    this._aborted = reason ?? new Error('aborted');
    this._terminate();
    this._settle();
  }

  _audioStream() {
    // A stream calls read() before it hands out what it holds: look once it has.
    return new Readable({ read: () => process.nextTick(() => this._resume()) });
  }

  // The audio streams there are.
  _streams() {
    return [this.system, this.microphone, this.heard].filter((stream) => stream);
  }

  // Reads the pipe again once no stream that is being read is full.
  _resume() {
    const full = this._streams().some((stream) => !stream.destroyed &&
      stream.readableFlowing !== null && stream.readableLength >= stream.readableHighWaterMark);
    if (!full) this.process?.stdout?.resume();
  }

  _status(line) {
    const status = parseStatus(line);
    this.statusLines.push(line);
    if (status.kind === 'started') this._started = true;
    if (status.kind === 'done') this._donePath = status.text;
    if (status.kind === 'error' && this._error === null) this._error = status.text;
    this.emit('status', status);
    if (status.kind !== 'error' && status.kind !== 'other') {
      this.emit(status.kind, ...(status.kind === 'done' ? [status.text] : []));
    }
    this._settle();
  }

  _readStdout() {
    const parser = this.mode === 'stream-both' ? new FrameParser() : null;
    const streams = { [SYSTEM_AUDIO]: this.system, [MICROPHONE]: this.microphone,
                      [HEARD_MICROPHONE]: this.heard };
    const whole = new WholeSamples();
    this.process.stdout.on('data', (chunk) => {
      if (this._failure) return;
      if (!parser) {
        const data = whole.push(chunk);
        if (data.length) this._deliver(this.system, data);
        return;
      }
      let frames;
      try {
        frames = parser.push(chunk);
      } catch (error) {
        this._fail(error);
        this.process.kill('SIGTERM');
        return;
      }
      for (const { source, payload } of frames) {
        this.emit('frame', source, payload);
        if (streams[source]) this._deliver(streams[source], payload);
      }
    });
  }

  // Pauses the pipe while a stream that is being read is full; the tool keeps its own backlog.
  _deliver(stream, bytes) {
    if (stream.destroyed) return;
    if (!stream.push(bytes) && stream.readableFlowing !== null && !this._terminated) {
      this.process.stdout.pause();
    }
  }

  _close(code, signal) {
    this.exitCode = code;
    this.signal = signal;
    this._ended = true;
    const clean = this._error === null &&
      (code === 0 || (this._terminated && signal === 'SIGTERM'));
    if (!clean) this._fail(this._makeError());
    for (const stream of this._streams()) {
      if (!stream.destroyed) stream.push(null);
    }
    this.emit('exit', code, signal);
    this._settle();
  }

  _makeError(message) {
    if (!message) {
      if (this._error !== null) message = this._error;
      else if (this.signal) message = `quillmere was killed by ${this.signal}`;
      else message = `quillmere exited with status ${this.exitCode}`;
      const others = this.statusLines.filter((line) => parseStatus(line).kind === 'other');
      if (this._error === null && others.length) message += `: ${others[others.length - 1]}`;
    }
    return new QuillmereError(message, {
      exitCode: this.exitCode, signal: this.signal, stderr: this.statusLines,
    });
  }

  _fail(error) {
    if (this._failure) return;
    this._failure = error;
    let heard = this._waiters.size > 0;
    for (const stream of this._streams()) {
      if (!stream.destroyed && stream.listenerCount('error') > 0) {
        stream.destroy(error);
        heard = true;
      } else if (!stream.destroyed) {
        stream.push(null);
      }
    }
    this._settle();
    if (!heard || this.listenerCount('error') > 0) this.emit('error', error);
  }

  // stopping: the wait of stop(), which an abort does not end.
  _when(reached, value, stopping = false) {
    return new Promise((resolve, reject) => {
      const waiter = { reached, value, resolve, reject, stopping };
      this._waiters.add(waiter);
      this._settle();
    });
  }

  _settle() {
    for (const waiter of this._waiters) {
      if (waiter.reached()) {
        this._waiters.delete(waiter);
        waiter.resolve(waiter.value());
      } else if (this._failure || this._ended || (this._aborted !== null && !waiter.stopping)) {
        this._waiters.delete(waiter);
        waiter.reject(this._failure || this._aborted || this._makeError());
      }
    }
  }
}

function names(value) {
  if (value === undefined || value === null) return [];
  const list = (Array.isArray(value) ? value : [value]).map(String);
  if (list.some((name) => name === '')) throw new TypeError("an application's name cannot be empty");
  return list;
}

// `--app=NAME` for each of options.apps (a name, program or process id, or a list of them):
// system audio is then only what those applications play.
function applicationArguments(apps) {
  return names(apps).map((name) => `--app=${name}`);
}

function deviceArgument(flag, name) {
  if (name === undefined || name === null) return [];
  if (typeof name !== 'string' || name === '') {
    throw new TypeError(`${flag} needs a device's name or description`);
  }
  return [`${flag}=${name}`];
}

function rateArguments(rate) {
  if (rate === undefined || rate === null) return [];
  if (!Number.isInteger(rate) || rate < MIN_RATE || rate > MAX_RATE) {
    throw new RangeError(`rate must be a whole number of samples per second from ${MIN_RATE} ` +
                         `to ${MAX_RATE}, not ${rate}`);
  }
  return [`--rate=${rate}`];
}

// What every mode takes: apps to hear or excludeApps to leave out (`--exclude-app=NAME` each),
// the output and mic to record instead of the defaults (by name or description, any case),
// and the rate of every sample. The rest are the Quillmere options.
function split(options) {
  const { apps, excludeApps, output, mic, rate, ...rest } = options || {};
  const excluded = names(excludeApps);
  if (apps !== undefined && apps !== null && excluded.length) {
    throw new TypeError('apps and excludeApps cannot go together: name the applications to ' +
                        'hear, or those to leave out');
  }
  return [[...applicationArguments(apps), ...excluded.map((name) => `--exclude-app=${name}`),
           ...deviceArgument('--output', output), ...deviceArgument('--mic', mic),
           ...rateArguments(rate)], rest];
}

function stream(options) {
  const [capture, rest] = split(options);
  return new Quillmere(['--stream', ...capture], rest);
}
// echoCancel true: `--echo-cancel`, the microphone's frames come without the echo of what the
// computer plays; 'keep': `--echo-cancel=keep`, the same, and the microphone as it came on heard.
function echoCancelArguments(echoCancel) {
  // Any value but a string counts as true or false, as it always did.
  if (typeof echoCancel !== 'string') return echoCancel ? ['--echo-cancel'] : [];
  if (echoCancel === 'keep') return ['--echo-cancel=keep'];
  throw new RangeError(`echoCancel must be true, false or 'keep', not '${echoCancel}'`);
}

function streamBoth(options) {
  const { echoCancel, ...others } = options || {};
  const [capture, rest] = split(others);
  return new Quillmere(['--stream-both', ...echoCancelArguments(echoCancel), ...capture], rest);
}
function record(path, seconds, options) {
  const [capture, rest] = split(options);
  if (path === undefined || path === null) {
    if (seconds !== undefined && seconds !== null) throw new TypeError('seconds need a path');
    return new Quillmere(capture, rest);
  }
  const where = seconds === undefined || seconds === null ? [path] : [path, seconds];
  return new Quillmere([...where, ...capture], rest);
}

// The lines of `--list-apps`: process id (empty when unknown), name and program, by tabs.
function parseApplications(text) {
  const applications = [];
  for (const line of text.split('\n')) {
    const fields = line.split('\t');
    if (fields.length !== 3) continue;
    const [pid, name, binary] = fields;
    applications.push({ processId: /^[0-9]+$/.test(pid) ? Number(pid) : null, name, binary });
  }
  return applications;
}

// The lines of `--list-devices`: kind (output or input), name, description, and "default" or
// nothing, by tabs; split on '\n' alone.
function parseDevices(text) {
  const devices = [];
  for (const line of text.split('\n')) {
    const fields = line.split('\t');
    if (fields.length !== 4 || (fields[0] !== 'output' && fields[0] !== 'input')) continue;
    const [kind, name, description, isDefault] = fields;
    devices.push({ kind, name, description, isDefault: isDefault === 'default' });
  }
  return devices;
}

// Runs `quillmere flag` and resolves with what it printed on standard output.
function listing(flag, { binary = 'quillmere', env, timeoutMs = 10000, signal } = {}) {
  return new Promise((resolve, reject) => {
    const child = spawn(binary, [flag], {
      env: environment(env),
      stdio: ['ignore', 'pipe', 'pipe'],
      timeout: timeoutMs,
      signal,
    });
    const out = [];
    const err = [];
    child.stdout.on('data', (piece) => out.push(piece));
    child.stderr.on('data', (piece) => err.push(piece));
    child.on('error', (error) => reject(error.name === 'AbortError' ? error
      : new QuillmereError(`could not run ${binary}: ${error.message}`)));
    child.on('close', (exitCode, signal) => {
      const stderr = Buffer.concat(err).toString('utf8').split('\n').filter((line) => line);
      if (exitCode === 0) {
        resolve(Buffer.concat(out).toString('utf8'));
        return;
      }
      const error = stderr.map(parseStatus).find((status) => status.kind === 'error');
      const how = signal ? `signal ${signal}` : `status ${exitCode}`;
      reject(new QuillmereError(error ? error.text : `quillmere ${flag} ended with ${how}`,
        { exitCode, signal, stderr }));
    });
  });
}

// `quillmere --list-apps`: the applications playing now, for a parent to offer a choice (pass
// one's name, binary or processId as apps). Rejects with QuillmereError when the tool fails.
async function listApps(options) {
  return parseApplications(await listing('--list-apps', options));
}

// `quillmere --list-devices`: the outputs and microphones there are, as { kind, name,
// description, isDefault }, for a parent to offer a choice (pass one's name as output or mic).
async function listDevices(options) {
  return parseDevices(await listing('--list-devices', options));
}

module.exports = {
  SYSTEM_AUDIO,
  MICROPHONE,
  HEARD_MICROPHONE,
  SAMPLE_RATE,
  MIN_RATE,
  MAX_RATE,
  SIGTERM_LINE,
  QuillmereError,
  FrameError,
  FrameParser,
  WholeSamples,
  Quillmere,
  parseApplications,
  parseDevices,
  parseEvent,
  parseStatus,
  samples,
  stream,
  streamBoth,
  record,
  listApps,
  listDevices,
};
