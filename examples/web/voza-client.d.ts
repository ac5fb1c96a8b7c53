// Types of voza-client.js, the JavaScript client of the Corvane Voza bridge.

export declare const DEFAULT_PORT: 8547;

/** The bridge's reply codes, and the two the client adds itself. */
export type ReplyCode =
  | 'bad_request' | 'rate_limited' | 'not_paired' | 'bad_code' | 'exception' | 'target'
  | 'io' | 'timeout' | 'scan' | 'serial' | 'openplc';
export type ClientCode = 'not_connected' | 'client_timeout';
export type ErrorCode = ReplyCode | ClientCode;

/** Every failure of a call. */
export declare class VozaError extends Error {
  readonly name: 'VozaError';
  /** The reply code, or not_connected / client_timeout. */
  readonly code: ErrorCode;
  /** The bridge's sentence for the user (or the client's own). */
  readonly message: string;
  /** Whether repeating the same request later can succeed. */
  readonly retryable: boolean;
  /** The operation that failed, when known. */
  readonly op?: string;
  /** openplc_upload: the steps done before it failed ("logged in", "uploaded", ...). */
  readonly steps?: string[];
  constructor(code: ErrorCode, message: string, options?: { retryable?: boolean; op?: string; steps?: string[] });
}

/** The last argument of every call. */
export interface CallOptions {
  /** How long to wait for the reply; default: the operation's own longest time plus a margin. */
  timeoutMs?: number;
}

export interface ConnectOptions {
  /** The bridge's port on 127.0.0.1 (default 8547). */
  port?: number;
  /** Default 127.0.0.1. */
  host?: string;
  /** The whole WebSocket address instead of host and port. */
  url?: string;
  /**
   * A token from an earlier pairFinish: every (re)connection signs in with it. A function is
   * asked for the stored token on every (re)connection (a token another tab stored meanwhile is
   * then used); when it gives none, the token the client holds is tried.
   */
  token?: string | null | (() => string | null | undefined);
  /** Reconnect after the bridge went away (default true). */
  reconnect?: boolean;
  /** A WebSocket constructor, where there is no global one. */
  WebSocket?: typeof WebSocket;
}

/** The answer to hello. */
export interface Status {
  authed: boolean;
  features: string[];
  name: 'Corvane Voza';
  paired: boolean;
  protocol: number;
  version: string;
}

/** The document of GET /status. */
export interface BridgeStatus {
  name: 'Corvane Voza';
  paired: boolean;
  protocol: number;
  version: string;
}

export type Parity = 'none' | 'even' | 'odd';
export type Baud = 1200 | 2400 | 4800 | 9600 | 19200 | 38400 | 57600 | 115200 | 230400;

/** A Modbus TCP device, or a serial device behind a gateway in "RTU over TCP" mode. */
export interface TcpTarget {
  host: string;
  /** 1..65535; 0 or absent: 502. */
  port?: number;
  /** 'tcp' (or absent): Modbus TCP; 'rtu': RTU frames (with their CRC) over the TCP connection, one request at a time. Needs the feature "rtu-over-tcp". */
  framing?: Framing;
  serial?: undefined;
}

export type Framing = 'tcp' | 'rtu';

/** A Modbus RTU device on a serial port from serialList(). */
export interface SerialTarget {
  serial: string;
  /** 0 or absent: 115200. */
  baud?: Baud | 0;
  /** Empty or absent: none. */
  parity?: Parity | '';
  host?: string;
  port?: number;
}

export type Target = TcpTarget | SerialTarget;

interface ModbusCommon {
  /** 0..255. */
  unit: number;
  /** First address, 0..65535. */
  addr: number;
  /** Time limit of one attempt in ms: 0 or absent 1000, bounded to 50..10000. */
  timeout?: number;
  /** Repetitions of a failed attempt, bounded to 0..5 (never after a Modbus exception). */
  retries?: number;
  /**
   * Modbus TCP only: how many requests the bridge may keep outstanding on this device at once,
   * 1..8 (absent or 0: 1). The highest asked for a device wins; the bridge falls back to 1 for a
   * device that mixes up its answers or stops answering. Needs the feature "inflight".
   */
  inflight?: number;
}

export type ReadRequest = Target & ModbusCommon & {
  /** 1 coils, 2 discrete inputs (count 1..2000), 3 holding registers, 4 input registers (count 1..125). */
  fn: 1 | 2 | 3 | 4;
  count: number;
};

export type WriteRequest = Target & ModbusCommon & {
  /** 5 one coil, 6 one register, 15 coils (1..1968 values), 16 registers (1..123 values); default 6 for one value, else 16. */
  fn?: 5 | 6 | 15 | 16;
  /** 0..65535 each; for coils any non-zero value means on. */
  values: number[];
};

export type MaskWriteRequest = Target & ModbusCommon & {
  /** 0..65535: the bits kept; the register becomes (current AND and) OR (or AND NOT and). */
  and: number;
  /** 0..65535: the new state of the bits that `and` does not keep. */
  or: number;
};

export type ReadWriteRequest = Target & ModbusCommon & {
  /** Holding registers read from `addr` once the write is done, 1..125. */
  count: number;
  /** First holding register written, 0..65535. */
  writeAddr: number;
  /** 1..121 values, each 0..65535. */
  values: number[];
};

export interface ScanRequest {
  /** An IPv4 network of /22 or smaller ("192.168.1.0/24") or one address; empty: this computer's own /24 networks. */
  cidr?: string;
  /** 0 or absent: 502. */
  port?: number;
  /** 1..255; anything else: 1. */
  unit?: number;
  /** Connection time limit in ms: 0 or absent 300, at most 2000. */
  timeout?: number;
  /** 'rtu': probe with RTU frames over TCP (serial device servers); 'tcp' or absent: Modbus TCP. */
  framing?: Framing;
}

export interface Device {
  ip: string;
  port: number;
  /** The address answered a Modbus request. */
  modbus: boolean;
  vendor?: string;
  product?: string;
  revision?: string;
}

export interface ScanResult {
  /** Ascending by address; empty when nothing accepted a connection. */
  devices: Device[];
  /** How many addresses were probed. */
  scanned: number;
}

export interface RtuRawRequest {
  serial: string;
  /** 0 or absent: 115200. Raw frames always use parity none. */
  baud?: Baud | 0;
  /** Hex digits, two per byte (blanks are removed); 4..256 bytes with the checksum. */
  frame: string;
  /** Append the Modbus RTU checksum before sending. */
  addCrc?: boolean;
  /** Time limit for the answer in ms, bounded to 50..10000. */
  timeout?: number;
  /** Set DTR and RTS off and wait 1.5 s before sending (always done before the first frame on a newly opened port). */
  boot?: boolean;
}

export interface OpenPLCRequest {
  /** http:// or https:// address of the runtime, for example http://192.168.1.20:8080. */
  url: string;
  /** Empty: the runtime's factory login. */
  user?: string;
  pass?: string;
  /** Empty: "Corvane program". */
  name?: string;
  description?: string;
  /** The Structured Text program, 1..524288 bytes. */
  st: string;
  /** Start the PLC after a successful compilation. */
  start?: boolean;
  /** Compilation time limit in seconds, bounded to 10..600. */
  timeout?: number;
}

export interface OpenPLCResult {
  steps: Array<'logged in' | 'uploaded' | 'compiling' | 'compiled' | 'started'>;
  compiled: true;
  started: boolean;
  /** The file name under which the runtime stored the program. */
  file: string;
  /** The last 4000 bytes of the compiler's log. */
  log: string;
}

export type WatchRequest = ReadRequest & {
  /** How often the bridge reads, in ms: 0 or absent 1000, bounded to 50..3600000. */
  every?: number;
};

export interface WatchEventMap {
  /** New values (the first reading, a change, or the first reading after a failure); at: when read, ms since 1970. */
  values: { values: number[]; at: number };
  /** The reading failed (once, until it works again), with the code and text an mb read would get. */
  stale: { code: ReplyCode; error: string };
  /** The bridge refused the watch (a wrong request, the target rule, 256 watches already); not tried again until the next connection. */
  error: VozaError;
}

/** One watched range; made again by the client after every reconnection. */
export declare class VozaWatch {
  readonly request: WatchRequest;
  /** The bridge's id of this watch on the current connection, or null. */
  readonly id: number | null;
  /** The latest values (bits 0 and 1 for fn 1 and 2), or null before the first. */
  readonly values: number[] | null;
  /** When the latest values were read, ms since 1970. */
  readonly at: number | null;
  /** Why the reading fails, while it does. */
  readonly stale: { code: ReplyCode; error: string } | null;
  readonly stopped: boolean;
  on<E extends keyof WatchEventMap>(event: E, fn: (arg: WatchEventMap[E]) => void): () => void;
  /** Ends the watch on the bridge. */
  stop(): Promise<void>;
}

/**
 * A listener of open, authed, unpaired or token attached while that state holds (the connection
 * is open; signed in; the token was refused or forgotten and there is none since; the token's
 * last change) is called once with it right after on() returns.
 */
export interface EventMap {
  /** The WebSocket is open (status: the hello answer, or null). */
  open: Status | null;
  /** The connection closed; retryInMs is the wait before the next attempt (null: no more attempts). One event per outage. */
  close: { code: number; reason: string; retryInMs: number | null };
  /** This connection signed in (auth, pair_finish, or the stored token on a reconnection), or signed in again with a new token (pairing again). */
  authed: { token: string | null };
  /** The token was refused or forgotten: pair again. */
  unpaired: { reason: string };
  /**
   * The token changed: a new one from pairing (keep it) or null after a refusal or unpair
   * (forget `previous`, but only if that is what is stored: another tab may have stored a newer one).
   */
  token: { token: string | null; previous: string | null };
}

export declare class VozaClient {
  constructor(options?: ConnectOptions);
  readonly url: string;
  /** The token this client signs in with (null when none or refused); changes come with the token event. */
  readonly token: string | null;
  /** The last hello answer. */
  readonly status: Status | null;
  /** A WebSocket to the bridge is open. */
  readonly connected: boolean;
  /** This connection is signed in. */
  readonly authed: boolean;

  on<E extends keyof EventMap>(event: E, fn: (arg: EventMap[E]) => void): () => void;
  /** Resolves once the first connection is open and signed in (with a token); rejects with not_connected when it fails. */
  ready(): Promise<VozaClient>;

  /** Any operation by name with its members; resolves with the reply's result. */
  request<T = unknown>(op: string, members?: Record<string, unknown>, options?: CallOptions): Promise<T>;
  hello(options?: CallOptions): Promise<Status>;
  /** Signs in with this token; a refused token rejects with not_paired and changes nothing (a signed-in connection stays signed in). */
  auth(token: string, options?: CallOptions): Promise<{ authed: true }>;
  pairBegin(options?: CallOptions): Promise<{ shown: true }>;
  /** Blanks in the code are ignored; signs this connection in and resolves with the token to keep. */
  pairFinish(code: string, options?: CallOptions): Promise<string>;
  unpair(options?: CallOptions): Promise<Record<string, never>>;
  /** Bits (0 or 1) for fn 1 and 2, registers (0..65535) for fn 3 and 4. */
  read(request: ReadRequest, options?: CallOptions): Promise<number[]>;
  write(request: WriteRequest, options?: CallOptions): Promise<void>;
  /** Sets and clears bits of one holding register on the device, in one exchange (fn 22; feature "fn22"). */
  maskWrite(request: MaskWriteRequest, options?: CallOptions): Promise<void>;
  /** Writes, then reads, holding registers in one exchange (fn 23; feature "fn23"); resolves with the registers read. */
  readWrite(request: ReadWriteRequest, options?: CallOptions): Promise<number[]>;
  /** Watches a range: the bridge reads it for every page at once and sends what changed. */
  watch(request: WatchRequest): VozaWatch;
  /** Closes the bridge's connection to a device (the next request opens a fresh one). */
  mbClose(target: Partial<TcpTarget> | Pick<SerialTarget, 'serial'>, options?: CallOptions): Promise<Record<string, never>>;
  scan(request: ScanRequest, options?: CallOptions): Promise<ScanResult>;
  serialList(options?: CallOptions): Promise<string[]>;
  /** The answer frame as lower-case hex. */
  rtuRaw(request: RtuRawRequest, options?: CallOptions): Promise<string>;
  openplcUpload(request: OpenPLCRequest, options?: CallOptions): Promise<OpenPLCResult>;
  /** Stops reconnecting and closes; pending calls reject with not_connected. */
  close(): Promise<void>;
}

/** Resolves once connected (and signed in when a token is given); rejects with not_connected. */
export declare function connect(options?: ConnectOptions): Promise<VozaClient>;
/** A client that connects in the background and keeps trying until close(). */
export declare function createClient(options?: ConnectOptions): VozaClient;
/** GET /status; rejects with not_connected when no bridge answers for this page. */
export declare function bridgeStatus(options?: { port?: number; host?: string; timeoutMs?: number }): Promise<BridgeStatus>;
/** The client's default time limit for an operation with these members. */
export declare function defaultTimeoutMs(op: string, members?: Record<string, unknown>): number;

/** The Modbus RTU checksum (the low byte goes first on the wire). */
export declare function crc16(bytes: ArrayLike<number>): number;
export declare function hexToBytes(hex: string): Uint8Array;
export declare function bytesToHex(bytes: ArrayLike<number>): string;
/** The frame with its checksum appended. */
export declare function withCrc(hex: string): string;
/** Whether a whole frame ends in a correct checksum. */
export declare function crcOk(hex: string): boolean;
