'use strict';
const assert = require('node:assert/strict');
const { test } = require('node:test');
const {
  FrameParser, FrameError, HEARD_MICROPHONE, MICROPHONE, SYSTEM_AUDIO, WholeSamples,
  parseApplications, parseDevices, parseEvent, parseStatus, samples,
} = require('..');

function frame(source, values) {
  const payload = Buffer.alloc(values.length * 2);
  values.forEach((value, i) => payload.writeInt16LE(value, 2 * i));
  const header = Buffer.alloc(5);
  header[0] = source;
  header.writeUInt32LE(payload.length, 1);
  return Buffer.concat([header, payload]);
}

// Frames whose payloads hold the extremes and both bytes of a sample distinct, with one of a type
// the parser does not know (7) after the first: it is skipped whole.
const FIRST_VALUES = [0, 1, -1, 32767, -32768, 0x1234];
const SECOND_VALUES = [-2, 258];
const UNKNOWN = frame(7, [7, -7, 0x0707]);
const STREAM = Buffer.concat([frame(SYSTEM_AUDIO, FIRST_VALUES), UNKNOWN,
                              frame(MICROPHONE, SECOND_VALUES), frame(HEARD_MICROPHONE, [3])]);
const FIRST = 5 + 2 * FIRST_VALUES.length;
const EXPECTED = [[SYSTEM_AUDIO, FIRST_VALUES], [MICROPHONE, SECOND_VALUES],
                  [HEARD_MICROPHONE, [3]]];

function splitAt(data, cuts) {
  const edges = [0, ...cuts, data.length];
  return edges.slice(1).map((end, i) => data.subarray(edges[i], end));
}

const readable = (frames) => frames.map(({ source, payload }) => [source, [...samples(payload)]]);

test('any split of the bytes gives the same frames', async (t) => {
  const cases = {
    'all at once': [],
    'header cut after the type': [1],
    'header cut inside the length': [3],
    'header whole, payload not yet': [5],
    'payload cut inside a sample': [6],
    "unknown type's header cut": [FIRST + 2],
    "unknown type's payload cut inside a sample": [FIRST + 8],
    'a read ends where the unknown frame does': [FIRST + UNKNOWN.length],
    'an empty read in between': [FIRST, FIRST],
    'byte by byte': Array.from({ length: STREAM.length - 1 }, (_, i) => i + 1),
  };
  for (const [name, cuts] of Object.entries(cases)) {
    await t.test(name, () => {
      const parser = new FrameParser();
      const got = splitAt(STREAM, cuts).flatMap((part) => parser.push(part));
      assert.deepEqual(readable(got), EXPECTED);
      assert.equal(parser.pending, 0);
    });
  }
});

test('holds a partial frame until it is whole', () => {
  const parser = new FrameParser();
  assert.deepEqual(readable(parser.push(STREAM.subarray(0, FIRST + 3))), EXPECTED.slice(0, 1));
  assert.equal(parser.pending, 3);
  assert.deepEqual(readable(parser.push(STREAM.subarray(FIRST + 3))), EXPECTED.slice(1));
});

test('rejects what is not a frame', async (t) => {
  const cases = {
    'type zero': Buffer.alloc(7),
    'type zero after a frame': Buffer.concat([frame(MICROPHONE, [1]), Buffer.alloc(7)]),
    'empty payload': Buffer.from([1, 0, 0, 0, 0]),
    'odd payload': Buffer.from([2, 3, 0, 0, 0, 1, 2, 3]),
    'unknown type, empty payload': Buffer.from([9, 0, 0, 0, 0]),
    'unknown type, odd payload': Buffer.from([7, 3, 0, 0, 0, 1, 2, 3]),
  };
  for (const [name, data] of Object.entries(cases)) {
    await t.test(name, () => assert.throws(() => new FrameParser().push(data), FrameError));
  }
});

test('samples are signed little-endian, from any offset', () => {
  const bytes = Buffer.from([9, 1, 0, 0xff, 0xff, 0, 0x80]).subarray(1);
  assert.deepEqual([...samples(bytes)], [1, -1, -32768]);
  assert.throws(() => samples(Buffer.from([1])), RangeError);
});

test('reads cut inside a sample come out whole', () => {
  const data = Buffer.from([...Array(12).keys()]);
  for (const cuts of [[], [1], [1, 2], [3, 4, 5], [1, 3, 5, 7, 9, 11], [0, 0, 7]]) {
    const whole = new WholeSamples();
    const pieces = splitAt(data, cuts).map((part) => whole.push(part));
    assert.ok(pieces.every((piece) => piece.length % 2 === 0), `cuts ${cuts}`);
    assert.deepEqual(Buffer.concat(pieces), data, `cuts ${cuts}`);
  }
});

test('status lines', () => {
  const cases = [
    ['STARTED', { kind: 'started', text: '' }],
    ['DONE:/tmp/a b.wav', { kind: 'done', text: '/tmp/a b.wav' }],
    ['ERROR:No microphone found', { kind: 'error', text: 'No microphone found' }],
    ['SIGTERM received \u2014 stopping', { kind: 'stopping', text: '' }],
    ['SIGTERM received - stopping', { kind: 'other', text: 'SIGTERM received - stopping' }],
  ];
  for (const [line, expected] of cases) assert.deepEqual(parseStatus(line), expected, line);
});

test('application lines', () => {
  // A process id may be unknown; a name may hold spaces; anything else is not a line.
  const text = '4242\tFirefox\tfirefox-esr\n\tMeeting Room\tmeet\nnot a line\n';
  assert.deepEqual(parseApplications(text), [
    { processId: 4242, name: 'Firefox', binary: 'firefox-esr' },
    { processId: null, name: 'Meeting Room', binary: 'meet' },
  ]);
});

test('device lines', () => {
  // An empty last field is not the default; a description may hold what other splitters break
  // on; a line of another shape, or of an unknown kind, is not a device.
  const text = 'output\talsa_output.pci\tBuilt-in Audio\tdefault\n' +
               'input\tusb_mic\tUSB\u2028Headset\t\n' +
               'input\tshort\tline\nmonitor\tx\ty\tdefault\n';
  assert.deepEqual(parseDevices(text), [
    { kind: 'output', name: 'alsa_output.pci', description: 'Built-in Audio', isDefault: true },
    { kind: 'input', name: 'usb_mic', description: 'USB\u2028Headset', isDefault: false },
  ]);
});

test('event lines', () => {
  const good = '{"event":"gap","source":"system","sample":16000,"cause":"xrun","samples":160}';
  assert.equal(parseEvent(good).samples, 160);
  for (const line of ['{"event":', '[1, 2]', '{"sample": 3}', '{"event": 7}', 'null']) {
    const event = parseEvent(line);
    assert.deepEqual([event.event, event.line], ['malformed', line]);
  }
});
