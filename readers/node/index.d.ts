/// <reference types="node" />
import { ChildProcess } from 'node:child_process';
import { EventEmitter } from 'node:events';
import { Readable } from 'node:stream';

/** Frame type of system audio: what the default output plays. */
export declare const SYSTEM_AUDIO: 1;
/** Frame type of the microphone: the default input that is not a monitor. */
export declare const MICROPHONE: 2;
/** Frame type of the microphone as heard, before echo cancellation: `echoCancel: 'keep'`. */
export declare const HEARD_MICROPHONE: 3;
/** Samples per second of every source unless `rate` asks for another (mono, s16le). */
export declare const SAMPLE_RATE: 16000;
/** The lowest and highest `rate`. */
export declare const MIN_RATE: 8000;
export declare const MAX_RATE: 48000;
/** The line the tool prints when SIGTERM stops a stream. */
export declare const SIGTERM_LINE: string;

export type Source = typeof SYSTEM_AUDIO | typeof MICROPHONE | typeof HEARD_MICROPHONE;
export type Mode = 'file' | 'stream' | 'stream-both';

export interface Status {
  kind: 'started' | 'done' | 'error' | 'stopping' | 'other';
  /** done: the absolute path; error: the text after "ERROR:"; other: the whole line. */
  text: string;
}

export interface Frame {
  source: Source;
  /** s16le samples; even length, at least 2 bytes. */
  payload: Buffer;
}

export interface Options {
  /** The tool to run; `quillmere` on PATH by default. */
  binary?: string;
  /** Variables set on top of the inherited environment; null or undefined removes one. */
  env?: Record<string, string | null | undefined>;
  /** Stops the tool (SIGTERM) when aborted; ready() and done() then reject with its reason. */
  signal?: AbortSignal;
}

export interface RunOptions extends Options {
  /** `--events-fd=3` on a pipe of its own: the tool's events come as 'event'. */
  events?: boolean;
}

/** What the tool's events all hold. */
export interface EventBase {
  /** Where in the audio it happened, in samples at the tool's rate. */
  sample: number;
  source?: 'system' | 'microphone';
}

/** One line of the tool's events, as it wrote it; a line that is not one is 'malformed'. */
export type ToolEvent =
  | (EventBase & { event: 'device'; name: string; description: string; why: string })
  | (EventBase & { event: 'reconnecting' | 'back' | 'silent' | 'sound' })
  | (EventBase & { event: 'gap'; cause: string; samples: number })
  | (EventBase & { event: 'app'; change: 'joined' | 'left'; name: string; pid?: number | null })
  | (EventBase & { event: 'echo-path'; delay_ms: number })
  | (EventBase & { event: 'dropped'; count: number })
  | { event: 'malformed'; line: string; error: string }
  | (EventBase & { event: string; [field: string]: unknown });

export interface Ending {
  code: number | null;
  signal: NodeJS.Signals | null;
}

/** The tool failed or ended when it should not have. */
export declare class QuillmereError extends Error {
  /** The tool's words after "ERROR:" when it printed them, else how it ended. */
  message: string;
  exitCode: number | null;
  signal: NodeJS.Signals | null;
  /** Every line the tool printed on standard error. */
  stderr: string[];
}

/** The two-source stream holds something that is not a frame. */
export declare class FrameError extends QuillmereError {}

/** Splits the --stream-both bytes, cut anywhere, into frames; skips those of a type above 3. */
export declare class FrameParser {
  /** Bytes held for a frame that is not whole yet. */
  readonly pending: number;
  /** The frames these bytes complete. Throws FrameError on a malformed stream. */
  push(chunk: Buffer): Frame[];
}

/** Cuts raw s16le bytes, read in pieces of any size, into whole samples. */
export declare class WholeSamples {
  /** The whole samples so far; the odd byte of a sample cut by a read waits for the next. */
  push(chunk: Buffer): Buffer;
}

export declare function parseStatus(line: string): Status;
/** One line of the events descriptor; what is not an event object comes as 'malformed'. */
export declare function parseEvent(line: string): ToolEvent;
/** s16le bytes as samples of their own (a copy). */
export declare function samples(bytes: Buffer): Int16Array;

/**
 * The tool as a child process, started by the constructor. A failure reaches whoever waits
 * for it: ready(), done() and stop() reject, streams whose 'error' is listened to (for await,
 * pipeline) are destroyed with it, other streams end, and 'error' is emitted while anyone
 * listens for it. Heard by nobody, it is emitted anyway, and so thrown.
 */
export declare class Quillmere extends EventEmitter {
  constructor(args?: string[], options?: RunOptions);
  readonly args: string[];
  readonly mode: Mode;
  /** Samples per second of everything it delivers: what `--rate` asked for, else SAMPLE_RATE. */
  readonly rate: number;
  readonly process: ChildProcess;
  /** Raw s16le system audio in stream modes (even-sized chunks), else null. */
  readonly system: Readable | null;
  /** Microphone audio with --stream-both, else null. */
  readonly microphone: Readable | null;
  /** With --echo-cancel=keep, the microphone as heard, before echo cancellation; else null. */
  readonly heard: Readable | null;
  readonly statusLines: string[];
  exitCode: number | null;
  signal: NodeJS.Signals | null;

  /** Resolves once the tool prints STARTED. */
  ready(): Promise<void>;
  /** File mode: the recording's absolute path once the tool has finished. */
  done(): Promise<string>;
  /** Sends SIGTERM unless the tool has ended and resolves once it has; kills it after timeoutMs. */
  stop(options?: { timeoutMs?: number }): Promise<Ending>;

  on(event: 'status', listener: (status: Status) => void): this;
  on(event: 'started' | 'stopping', listener: () => void): this;
  on(event: 'done', listener: (path: string) => void): this;
  on(event: 'frame', listener: (source: Source, payload: Buffer) => void): this;
  on(event: 'event', listener: (event: ToolEvent) => void): this;
  on(event: 'exit', listener: (code: number | null, signal: NodeJS.Signals | null) => void): this;
  on(event: 'error', listener: (error: QuillmereError) => void): this;
  once(event: 'status', listener: (status: Status) => void): this;
  once(event: 'started' | 'stopping', listener: () => void): this;
  once(event: 'done', listener: (path: string) => void): this;
  once(event: 'frame', listener: (source: Source, payload: Buffer) => void): this;
  once(event: 'event', listener: (event: ToolEvent) => void): this;
  once(event: 'exit', listener: (code: number | null, signal: NodeJS.Signals | null) => void): this;
  once(event: 'error', listener: (error: QuillmereError) => void): this;
}

export interface CaptureOptions extends RunOptions {
  /**
   * `--app=NAME` for each: system audio is then only what these applications play. A name is
   * an application's name or program, without regard to case, or its process id.
   */
  apps?: string | number | Array<string | number>;
  /** `--exclude-app=NAME` for each: system audio is all but what these play. Not with apps. */
  excludeApps?: string | number | Array<string | number>;
  /** `--output=NAME`: this output, by name or description (any case), not the default. */
  output?: string;
  /** `--mic=NAME`: this microphone, by name or description (any case), not the default. */
  mic?: string;
  /** `--rate=HZ`: samples per second of everything, a whole number from 8000 to 48000. */
  rate?: number;
}

/** An output or a microphone, as `quillmere --list-devices` names it. */
export interface Device {
  kind: 'output' | 'input';
  name: string;
  description: string;
  /** What the tool records when none is named. */
  isDefault: boolean;
}

/** The lines of `--list-devices`. */
export declare function parseDevices(text: string): Device[];

/** An application playing now, as `quillmere --list-apps` names it. */
export interface Application {
  processId: number | null;
  name: string;
  binary: string;
}

/** The lines of `--list-apps`. */
export declare function parseApplications(text: string): Application[];

/** `quillmere --stream`. */
export declare function stream(options?: CaptureOptions): Quillmere;
export interface StreamBothOptions extends CaptureOptions {
  /**
   * true: `--echo-cancel`, the microphone without the echo of what the computer plays; 'keep':
   * `--echo-cancel=keep`, the same, and the microphone as heard on `heard`.
   */
  echoCancel?: boolean | 'keep';
}

/** `quillmere --stream-both`. */
export declare function streamBoth(options?: StreamBothOptions): Quillmere;
/** `quillmere [path [seconds]]`. */
export declare function record(
  path?: string | null,
  seconds?: number | string | null,
  options?: CaptureOptions,
): Quillmere;
/** `quillmere --list-apps`: the applications playing now. Rejects with QuillmereError. */
export declare function listApps(options?: Options & { timeoutMs?: number }): Promise<Application[]>;
/** `quillmere --list-devices`: the outputs and microphones. Rejects with QuillmereError. */
export declare function listDevices(options?: Options & { timeoutMs?: number }): Promise<Device[]>;
