// Type declarations of taljscard.js, the web page's side of TalJsCard.

/** What went wrong, for a page that wants to say something useful. */
export declare const ErrorKind: Readonly<{
  NotRunning: 'not-running';
  OriginRefused: 'origin-refused';
  /** The browser keeps the page from this computer (Local Network Access). */
  BlockedByBrowser: 'blocked-by-browser';
  LoginRefused: 'login-refused';
  SessionExpired: 'session-expired';
  CallFailed: 'call-failed';
}>;
export type ErrorKindName = (typeof ErrorKind)[keyof typeof ErrorKind];

export declare class TalJsCardError extends Error {
  constructor(kind: ErrorKindName, message: string, httpStatus?: number);
  readonly name: 'TalJsCardError';
  kind: ErrorKindName;
  /** The program's HTTP status when it answered; 0 otherwise. */
  httpStatus: number;
  /** blocked-by-browser: 'insecure' (serve the page over HTTPS), 'denied' or 'prompt' (the
   * user must allow local network access for the site). */
  localNetworkAccess?: 'insecure' | 'denied' | 'prompt';
}

export type StatusNameText =
  | 'nothing'
  | 'cardInserted'
  | 'cardConnected'
  | 'cardIdentified'
  | 'cardSessionEnded'
  | 'cardDownloading'
  | 'dataWaiting'
  | 'keyConnected'
  | 'keyRemoved';

/** The status codes of GetStatus, by name. */
export declare const StatusName: Readonly<Record<number, StatusNameText>>;

/** The program's state, as status() answers it. */
export interface TalJsCardStatus {
  status: number;
  /** The code by name; `status<code>` for a code this client does not know. */
  name: StatusNameText | `status${number}`;
  /** The first waiting block's id (dataWaiting). */
  id: number;
  /** The percentage while a card is read; the first block's size with data waiting. */
  size: number;
  totalSize: number;
  /** A key file's name; empty for a card's image. */
  svalue: string;
  result: number;
  /** While a card is in (101 to 106): where its download stands, a failure with its reason
   * (the status code itself stays the platform's). */
  download?: TalJsCardDownload;
  /** What the page should show: the status codes stay the platform's (a card stays at 106 once
   * its image is fetched, until it is pulled out); this says the page's truth. */
  state: 'waiting' | 'reading' | 'done' | 'failed' | 'dataWaiting' | 'keyConnected' |
    'keyRemoved' | 'noService' | 'noReader';
  /** done: the check's words, and whether it held (null when no check was made). */
  verdict?: string;
  verified?: boolean | null;
  /** failed: why, in plain words. */
  reason?: string;
  /** noService: the smart-card service's state. */
  service?: TalJsCardDiagnosis['service'];
}

export interface TalJsCardData {
  data: Uint8Array;
  /** 0, or -1 when the block is gone (taken by another page, or gone with its card or key). */
  result: number;
}

/** Where the last card's download stands; reason says why it failed. */
export interface TalJsCardDownload {
  state: 'none' | 'reading' | 'done' | 'failed';
  reason: string;
  /** A done download's check: its words, and whether it held (null: no check made). */
  verdict: string;
  verified: boolean | null;
}

export interface TalJsCardDiagnosis {
  service: 'running' | 'stopped' | 'refused' | 'nolibrary' | 'failing';
  /** The readers the smart-card service lists. */
  readers: string[];
  /** The program's last alert; empty when none. */
  lastAlert: string;
  /** The last card download's course. */
  download: TalJsCardDownload;
}

export interface TalJsCardVerification {
  id: number;
  /** The image's certificate chains and signatures hold. */
  verified: boolean;
  /** "Téléchargement vérifié", or what failed. */
  words: string;
}

export interface TalJsCardReport {
  id: number;
  /** Surname and first names. */
  holder: string;
  cardNumber: string;
  type: 'driver' | 'workshop' | 'control' | 'company' | 'unknown';
  /** 1, or 2 for a smart tachograph card. */
  generation: number;
  /** The second generation's structure version (1 or 2); 0 for the first generation. */
  version: number;
  /** The issuing state's code ("F", "D", "FIN"...). */
  issuingState: string;
  /** ISO 8601, UTC; null when the card does not say. */
  expiryDate: string | null;
  /** When the card was last downloaded before this download (ISO 8601, UTC); null when never
   * or not in the image. */
  lastDownload: string | null;
  daysSinceLastDownload: number | null;
  /** A workshop card's calibrations since its last download, before this one. */
  calibrationsSinceDownload?: number;
  /** Whether the card was told of this download: written, failed (with the problem), waiting
   * (asked once the image was fetched), off (the program's setting), none (not asked yet). */
  update: { state: 'written' | 'failed' | 'waiting' | 'off' | 'none'; problem?: string };
  /** The check's verdict; null when the image was not checked. */
  verified: boolean | null;
  verdict: string;
  /** The image's SHA-256, lower-case hex. */
  sha256: string;
}

export interface TalJsCardOptions {
  /** Where the program listens (default http://127.0.0.1:8889). */
  baseUrl?: string;
  /** The service's root (default TalCard). */
  root?: string;
  /** The account (default User). */
  user?: string;
  password: string;
  /** A fetch of its own (default the global one). */
  fetch?: typeof fetch;
}

export interface WatchOptions {
  intervalMs?: number;
  /** Each failure; a program that stops answering or forgets the session is said here, then
   * logged in again. */
  onError?: (error: TalJsCardError | Error) => void;
  /** The watch logged in again after the program came back (or the session expired). */
  onReconnect?: () => void;
  /** The first wait before logging in again (doubling up to five times it). */
  retryMs?: number;
}

export declare class TalJsCard {
  constructor(options: TalJsCardOptions);
  readonly baseUrl: string;
  readonly root: string;
  readonly user: string;
  /** Logs in when needed and tells the program a page is there: the number of connections
   * since it started, or -1 when a page is connected already. */
  connect(): Promise<number>;
  status(): Promise<TalJsCardStatus>;
  getData(id: number): Promise<TalJsCardData>;
  /** The smart-card service's state, its readers and the last alert. */
  diagnose(): Promise<TalJsCardDiagnosis>;
  /** The program's check of the card image offered under this id; null when it knows none. */
  verify(id: number): Promise<TalJsCardVerification | null>;
  /** The card report of the card image offered under this id; null when it knows none. */
  card(id: number): Promise<TalJsCardReport | null>;
  /** Tells the program the page leaves and closes the session: 0, or -3 without a session. */
  disconnect(): Promise<number>;
  /** Polls the status and calls onStatus with each answer; returns the function that stops. */
  watch(
    onStatus: (status: TalJsCardStatus) => void | Promise<void>,
    options?: WatchOptions,
  ): () => void;
  /** Opens a session (connect() does it when needed). */
  login(): Promise<unknown>;
  /** Ends the session here without telling the program. */
  endSession(): void;
  /** A signed call of the interface: its result array. */
  call(method: string, args?: unknown[]): Promise<unknown[]>;
}

export interface ImageRecord {
  fileId: number;
  kind: 'data' | 'signature';
  /** 1: master file and DF Tachograph; 2: DF Tachograph_G2. */
  application: 1 | 2;
  bytes: Uint8Array;
}

export interface CardIdentity {
  type: 'driver' | 'workshop';
  cardNumber: string;
  surname: string;
  firstNames: string;
  generation: 1 | 2;
  version: 1 | 2;
}

export declare function imageRecords(image: Uint8Array): ImageRecord[];
export declare function cardIdentity(image: Uint8Array): CardIdentity | null;
/** The default pattern of imageFileName(): "C_{date}_{time}_{surname}_{card}.DDD". */
export declare const DEFAULT_IMAGE_NAME_PATTERN: string;
/**
 * By default C_<YYYYMMDD>_<HHMM>_<SURNAME>_<CARDNUMBER>.DDD; a pattern may order {date}, {time},
 * {surname} and {card} as national customs want.
 */
export declare function imageFileName(identity: CardIdentity | null, when?: Date,
                                      pattern?: string): string;
/** CRC-32 of a string (as UTF-8) or bytes, continuing from seed as zlib.crc32 does. */
export declare function crc32(data: string | Uint8Array, seed?: number): number;
export declare function sha256Bytes(bytes: Uint8Array): Uint8Array;
export declare function sha256Hex(text: string): Promise<string>;
