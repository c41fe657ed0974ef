// taljscard.js: the web page's side of TalJsCard, the program that reads tachograph cards and
// download keys on this workstation and serves them on a local HTTP port.
//
//   import { TalJsCard } from './taljscard.js';
//   const card = new TalJsCard({ password: '...' });
//   await card.connect();
//   const stop = card.watch(async (status) => {
//     if (status.name === 'dataWaiting') {
//       const { data } = await card.getData(status.id);   // a Uint8Array
//     }
//   });
//   ...; stop(); await card.disconnect();
//
// The session protocol: the server's time (Timestamp), a two-step login (a server nonce, then a
// SHA-256 proof of the password), and every later URL signed with CRC-32 under a session key.
// No dependency; SHA-256 through WebCrypto where the page runs in a secure context, else a small
// implementation in this file.

/** What went wrong, for a page that wants to say something useful. */
export const ErrorKind = Object.freeze({
  NotRunning: 'not-running',         // nothing answers on the port: the program is not started
  OriginRefused: 'origin-refused',   // the program answers, but not pages of this origin
  // The browser keeps the page from programs on this computer (Local Network Access): the user
  // has not allowed it (error.localNetworkAccess 'prompt' or 'denied'), or the page is not
  // served over HTTPS ('insecure'), from where it can never be allowed.
  BlockedByBrowser: 'blocked-by-browser',
  LoginRefused: 'login-refused',     // the user name or the password is wrong
  SessionExpired: 'session-expired', // the program no longer knows the session (restarted, idle)
  CallFailed: 'call-failed',         // any other refusal, with the program's status and text
});

export class TalJsCardError extends Error {
  constructor(kind, message, httpStatus = 0) {
    super(message);
    this.name = 'TalJsCardError';
    this.kind = kind;
    this.httpStatus = httpStatus;
  }
}

/** The status codes of GetStatus, by name. */
export const StatusName = Object.freeze({
  0: 'nothing',
  101: 'cardInserted',
  102: 'cardConnected',
  103: 'cardIdentified',
  105: 'cardSessionEnded',
  106: 'cardDownloading',
  107: 'dataWaiting',
  201: 'keyConnected',
  203: 'keyRemoved',
});

// ---- CRC-32 (zlib's: reflected, polynomial 0xEDB88320), with zlib's convention for a seed ----

const CRC_TABLE = (() => {
  const table = new Uint32Array(256);
  for (let n = 0; n < 256; n++) {
    let c = n;
    for (let k = 0; k < 8; k++) {
      c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    }
    table[n] = c >>> 0;
  }
  return table;
})();

const utf8 = (text) => new TextEncoder().encode(text);

/** CRC-32 of a string (as UTF-8) or bytes, continuing from `seed` as zlib.crc32 does. */
export function crc32(data, seed = 0) {
  const bytes = typeof data === 'string' ? utf8(data) : data;
  let crc = (seed ^ 0xffffffff) >>> 0;
  for (let i = 0; i < bytes.length; i++) {
    crc = CRC_TABLE[(crc ^ bytes[i]) & 0xff] ^ (crc >>> 8);
  }
  return (crc ^ 0xffffffff) >>> 0;
}

// ---- SHA-256 ----

const SHA256_K = new Uint32Array([
  0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
  0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
  0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
  0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
  0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
  0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
  0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
  0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
]);

/** SHA-256 in plain JavaScript, for pages outside a secure context (no WebCrypto there). */
export function sha256Bytes(bytes) {
  const h = new Uint32Array([
    0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19,
  ]);
  const length = bytes.length;
  const padded = new Uint8Array(((length + 9 + 63) >> 6) << 6);
  padded.set(bytes);
  padded[length] = 0x80;
  const view = new DataView(padded.buffer);
  view.setUint32(padded.length - 8, Math.floor(length / 0x20000000));
  view.setUint32(padded.length - 4, (length << 3) >>> 0);
  const w = new Uint32Array(64);
  const rotr = (x, n) => (x >>> n) | (x << (32 - n));
  for (let block = 0; block < padded.length; block += 64) {
    for (let i = 0; i < 16; i++) {
      w[i] = view.getUint32(block + 4 * i);
    }
    for (let i = 16; i < 64; i++) {
      const s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >>> 3);
      const s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >>> 10);
      w[i] = (w[i - 16] + s0 + w[i - 7] + s1) >>> 0;
    }
    let [a, b, c, d, e, f, g, hh] = h;
    for (let i = 0; i < 64; i++) {
      const t1 = (hh + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) +
        SHA256_K[i] + w[i]) >>> 0;
      const t2 = ((rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c))) >>> 0;
      hh = g; g = f; f = e; e = (d + t1) >>> 0; d = c; c = b; b = a; a = (t1 + t2) >>> 0;
    }
    h[0] += a; h[1] += b; h[2] += c; h[3] += d; h[4] += e; h[5] += f; h[6] += g; h[7] += hh;
  }
  const digest = new Uint8Array(32);
  const out = new DataView(digest.buffer);
  h.forEach((value, i) => out.setUint32(4 * i, value));
  return digest;
}

const hex = (bytes) => Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
const hex8 = (value) => (value >>> 0).toString(16).padStart(8, '0');

/** Lower-case hex SHA-256 of a UTF-8 string: WebCrypto when the page may use it. */
export async function sha256Hex(text) {
  const subtle = globalThis.crypto && globalThis.crypto.subtle;
  if (subtle && globalThis.isSecureContext !== false) {
    return hex(new Uint8Array(await subtle.digest('SHA-256', utf8(text))));
  }
  return hex(sha256Bytes(utf8(text)));
}

function randomHex(bytes) {
  const values = new Uint8Array(bytes);
  globalThis.crypto.getRandomValues(values);
  return hex(values);
}

function base64ToBytes(text) {
  const binary = atob(text);
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i++) {
    bytes[i] = binary.charCodeAt(i);
  }
  return bytes;
}

// ---- the client ----

export class TalJsCard {
  /**
   * @param {object} options
   * @param {string} [options.baseUrl] where the program listens (default http://127.0.0.1:8889)
   * @param {string} [options.root] the service's root (default TalCard)
   * @param {string} [options.user] the account (default User)
   * @param {string} options.password its password
   */
  constructor({ baseUrl = 'http://127.0.0.1:8889', root = 'TalCard', user = 'User', password,
                fetch: fetchFunction } = {}) {
    this.baseUrl = baseUrl.replace(/\/+$/, '');
    this.root = root;
    this.user = user;
    this.password = password;
    this.fetch = fetchFunction || globalThis.fetch.bind(globalThis);
    this.session = null; // { id, key, timeoutMinutes, heartbeat }
  }

  async request(path, { method = 'GET', body } = {}) {
    let response;
    try {
      response = await this.fetch(`${this.baseUrl}/${path}`, {
        method,
        body,
        // A simple request's content type: no pre-flight for GET, and POST bodies are JSON all
        // the same (the program reads them whatever their declared type).
        headers: body === undefined ? undefined : { 'Content-Type': 'text/plain' },
      });
    } catch (error) {
      // A browser that keeps pages from this computer fails the request as a closed port does:
      // its permission, or the page's own context, tells them apart.
      const blocked = await this.browserBlocks();
      if (blocked) {
        const failure = new TalJsCardError(ErrorKind.BlockedByBrowser, blocked.message);
        failure.localNetworkAccess = blocked.state;
        throw failure;
      }
      // In a browser a refused origin fails exactly as a closed port does; an opaque request,
      // which the browser lets through without asking the program, tells them apart.
      if (await this.answersOpaquely()) {
        const origin = globalThis.location ? globalThis.location.origin : 'this page';
        throw new TalJsCardError(ErrorKind.OriginRefused,
          `TalJsCard at ${this.baseUrl} does not serve pages of ${origin}: add it to its ` +
          'AllowedOrigins (--allow-origin)');
      }
      throw new TalJsCardError(ErrorKind.NotRunning,
        `TalJsCard does not answer at ${this.baseUrl}: is the program started?`);
    }
    const text = await response.text();
    if (!response.ok) {
      let reason = text;
      try {
        reason = JSON.parse(text).errorText || text;
      } catch (ignored) {
        // not JSON: the text as it came
      }
      throw new TalJsCardError(ErrorKind.CallFailed, reason, response.status);
    }
    return text;
  }

  /** In a browser, how it keeps this page from programs on this computer, if it does: { state,
   * message }, state 'insecure', 'denied' or 'prompt'; null when it does not (or cannot say).
   * Browsers with Local Network Access ask the user before a page of another address space (a
   * public site) reaches this computer, and never let a page that is not a secure context. */
  async browserBlocks() {
    if (!globalThis.document || !globalThis.location) {
      return null; // outside a browser nothing is blocked
    }
    // A page of this computer needs no permission to reach it, unless the browser was told
    // otherwise; any other page does.
    const loopbackPage = /^(localhost|127(\.\d+){3}|\[::1\])$/.test(globalThis.location.hostname);
    if (!loopbackPage && globalThis.isSecureContext === false) {
      return { state: 'insecure', message: `${globalThis.location.origin} is not served over ` +
        'HTTPS: the browser does not let such a page reach programs on this computer. Serve it ' +
        'over HTTPS.' };
    }
    let state;
    try {
      state = (await navigator.permissions.query({ name: 'local-network-access' })).state;
    } catch (unknownPermission) {
      return null; // a browser without Local Network Access
    }
    if (state === 'granted' || (state === 'prompt' && loopbackPage)) {
      return null;
    }
    return { state, message: state === 'denied'
      ? 'The browser does not let this page reach programs on this computer: allow local ' +
        'network access for this site in its settings, then connect again.'
      : 'The browser asks whether this page may reach programs on this computer: allow local ' +
        'network access when it asks, then connect again.' };
  }

  /** Whether something answers at the base address to a request the page may not read. */
  async answersOpaquely() {
    if (!globalThis.document) {
      return false; // outside a browser nothing is refused for its origin
    }
    try {
      await this.fetch(`${this.baseUrl}/${this.root}/Timestamp`, { mode: 'no-cors' });
      return true;
    } catch (ignored) {
      return false;
    }
  }

  /** Opens a session (the two-step login). Called by connect() when needed. */
  async login() {
    await this.request(`${this.root}/Timestamp`);
    const userParam = encodeURIComponent(this.user);
    const step1 = JSON.parse(await this.request(`${this.root}/Auth?UserName=${userParam}`));
    const serverNonce = step1.result;
    const clientNonce = randomHex(32);
    const passwordHash = await sha256Hex(`salt${this.password}`);
    const proof = await sha256Hex(this.root + serverNonce + clientNonce + this.user + passwordHash);
    let answer;
    try {
      answer = JSON.parse(await this.request(
        `${this.root}/Auth?UserName=${userParam}&Password=${proof}&ClientNonce=${clientNonce}`));
    } catch (error) {
      if (error.kind === ErrorKind.CallFailed && error.httpStatus === 403) {
        throw new TalJsCardError(ErrorKind.LoginRefused,
          `TalJsCard refused the login of ${this.user}: ${error.message}`, 403);
      }
      throw error;
    }
    const result = answer.result;
    const id = parseInt(result, 10);
    const key = crc32(passwordHash, crc32(result));
    const timeoutMinutes = answer.timeout || 60;
    this.session = { id, key, timeoutMinutes, logonName: answer.logonname || this.user };
    // The program forgets a session left idle longer than its timeout: a heart-beat keeps it.
    const periodMs = Math.min(timeoutMinutes * 30 * 1000, 25 * 60 * 1000);
    this.session.heartbeat = setInterval(() => {
      this.signed('CacheFlush/_ping_', { method: 'POST', body: '' }).catch(() => {});
    }, periodMs);
    return answer;
  }

  /** The URL path (after the base) of a signed call: ...session_signature=<id><time><crc>. */
  signPath(path) {
    // The time in 256 ms units from a clock that never goes back, as the platform's own
    // client does; the program allows 5 seconds of disorder between two calls.
    const time = hex8(Math.floor(performance.now() / 256));
    const signature = crc32(path, crc32(time, this.session.key));
    const separator = path.includes('?') ? '&' : '?';
    return `${path}${separator}session_signature=${hex8(this.session.id)}${time}${hex8(signature)}`;
  }

  async signed(path, options) {
    if (!this.session) {
      throw new TalJsCardError(ErrorKind.SessionExpired, 'no session: call connect() first');
    }
    try {
      return await this.request(this.signPath(path), options);
    } catch (error) {
      if (error.kind === ErrorKind.CallFailed && error.httpStatus === 403) {
        this.endSession();
        throw new TalJsCardError(ErrorKind.SessionExpired,
          `TalJsCard no longer knows this session: ${error.message}`, 403);
      }
      throw error;
    }
  }

  async call(method, args = []) {
    const text = await this.signed(`${this.root}/${this.root}.${method}`,
      { method: 'POST', body: JSON.stringify(args) });
    return JSON.parse(text).result;
  }

  endSession() {
    if (this.session) {
      clearInterval(this.session.heartbeat);
      this.session = null;
    }
  }

  /** Logs in when needed and tells the program a page is there: its Connect result (the number
   * of connections since it started; -1 when a page is connected already). */
  async connect() {
    if (!this.session) {
      await this.login();
    }
    const [result] = await this.call('Connect');
    return result;
  }

  /** The program's state: { status, name, id, size, totalSize, svalue, result, state, ... }.
   * While a card is read, size is the percentage; with data waiting (107), id/size/svalue
   * describe the first block (svalue: a key file's name; empty for a card's image). The status
   * codes stay those of the platform, which leave a card at 106 once its image is fetched (and
   * at 101-106 after a failed download) until it is pulled out: state says what a page should
   * show instead, from the program's diagnosis:
   *   'waiting'      nothing to do: no card or key (or the card is out)
   *   'reading'      a card is being read (size: the percentage)
   *   'done'         the card's download is over; verdict holds the check's words and verified
   *                  whether it held (null when no check was made)
   *   'failed'       the card's download failed; reason says why in plain words
   *   'dataWaiting'  a block waits to be fetched (a card's image, or a key's file)
   *   'keyConnected', 'keyRemoved'  a download key was plugged in, or pulled out
   *   'noService'    the smart-card service does not run (service: its state)
   *   'noReader'     no card reader is plugged in
   * download is the card download's course as the program tells it, while a card is in. */
  async status() {
    const [status, id, size, totalSize, svalue, result] = await this.call('GetStatus');
    const answer = { status, name: StatusName[status] || `status${status}`, id, size, totalSize,
                     svalue, result };
    if (status === 107 || status === 201 || status === 203) {
      answer.state = answer.name;
      return answer;
    }
    const diagnosis = await this.diagnose();
    const download = diagnosis.download;
    if (download && status >= 101 && status <= 106) {
      answer.download = download;
    }
    if (download && download.state === 'failed' && status >= 101 && status <= 106) {
      answer.state = 'failed';
      answer.reason = download.reason;
    } else if (download && download.state === 'done' && status >= 101 && status <= 106 &&
               status !== 105) {
      answer.state = 'done';
      answer.verdict = download.verdict || '';
      answer.verified = download.verified === undefined ? null : download.verified;
    } else if (status >= 101 && status <= 106 && status !== 105) {
      answer.state = 'reading';
    } else if (diagnosis.service !== 'running') {
      answer.state = 'noService';
      answer.service = diagnosis.service;
    } else if (diagnosis.readers.length === 0) {
      answer.state = 'noReader';
    } else {
      answer.state = 'waiting';
    }
    return answer;
  }

  /** The bytes of a waiting block, and the program's result (0, or -1 when the block is gone). */
  async getData(id) {
    const [data, result] = await this.call('GetData', [id]);
    return { data: base64ToBytes(data || ''), result };
  }

  /** What stands between the page and the cards, beside the interface (whose contract stays as
   * published): { service, readers, lastAlert, download }. service is 'running', 'stopped' (no
   * smart-card service), 'refused' (the service turns this session away), 'nolibrary' or
   * 'failing'; readers the names the service lists; lastAlert the program's last alert ('' when
   * none); download the last card download's course { state, reason }. */
  async diagnose() {
    if (!this.session) {
      await this.login();
    }
    return JSON.parse(await this.signed(`${this.root}/Diagnosis`));
  }

  /** The program's check of the card image offered under this id: { id, verified, words }
   * (words: "Téléchargement vérifié" or what failed); null when it knows no check of that id. */
  async verify(id) {
    return this.aboutImage('Verify', id);
  }

  /** The card report of the card image offered under this id: holder, card number, type,
   * generation, issuing state, expiry, the last download before this one and the days since,
   * whether the card was told of this download, the verdict and the image's SHA-256; null when
   * the program knows no report of that id. */
  async card(id) {
    return this.aboutImage('Card', id);
  }

  /** A signed call about the card image offered under an id: its JSON answer, null for an id
   * the program knows nothing of (404). */
  async aboutImage(call, id) {
    try {
      return JSON.parse(await this.signed(`${this.root}/${call}?id=${Number(id)}`));
    } catch (error) {
      if (error.kind === ErrorKind.CallFailed && error.httpStatus === 404) {
        return null;
      }
      throw error;
    }
  }

  /** Tells the program the page leaves, and closes the session. */
  async disconnect() {
    if (!this.session) {
      return -3;
    }
    const [result] = await this.call('Disconnect');
    const { id, logonName } = this.session;
    await this.signed(`${this.root}/Auth?UserName=${encodeURIComponent(logonName)}&Session=${id}`)
      .catch(() => {});
    this.endSession();
    return result;
  }

  /** Polls the status every intervalMs and calls onStatus with each answer (a promise it returns
   * is awaited before the next poll); onError gets the failures. When the program stops
   * answering or forgets the session (it was restarted, or the session expired), the watch
   * says so through onError, logs in again every few seconds until it can, says so through
   * onReconnect, and goes on; a login refused (the password changed) or an origin refused ends
   * it. Returns a function that stops. */
  watch(onStatus, { intervalMs = 500, onError = () => {}, onReconnect = () => {},
                    retryMs = 2000 } = {}) {
    let stopped = false;
    const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
    const reconnect = async () => {
      this.endSession(); // whatever the program knew of it is gone or going
      for (let wait = retryMs; !stopped; wait = Math.min(wait * 2, 5 * retryMs)) {
        await sleep(wait);
        if (stopped) {
          return false;
        }
        try {
          await this.connect();
          onReconnect();
          return true;
        } catch (error) {
          onError(error);
          if (error.kind === ErrorKind.LoginRefused || error.kind === ErrorKind.OriginRefused) {
            return false;
          }
          this.endSession();
        }
      }
      return false;
    };
    const poll = async () => {
      while (!stopped) {
        try {
          await onStatus(await this.status());
        } catch (error) {
          onError(error);
          if (error.kind === ErrorKind.SessionExpired || error.kind === ErrorKind.NotRunning) {
            if (!await reconnect()) {
              stopped = true;
              break;
            }
            continue;
          }
          if (error.kind === ErrorKind.LoginRefused || error.kind === ErrorKind.OriginRefused) {
            stopped = true;
            break;
          }
        }
        await sleep(intervalMs);
      }
    };
    poll();
    return () => { stopped = true; };
  }
}

// ---- what a page shows of a card's download image ----

/** The records of a download image: [{ fileId, kind: 'data' | 'signature', application, bytes }],
 * application 1 for the master file and DF Tachograph (tags 00 and 01), 2 for DF Tachograph_G2
 * of a second-generation card (tags 02 and 03). */
export function imageRecords(image) {
  const records = [];
  for (let offset = 0; offset + 5 <= image.length;) {
    const fileId = (image[offset] << 8) | image[offset + 1];
    const tag = image[offset + 2];
    const kind = (tag & 1) === 1 ? 'signature' : 'data';
    const application = tag >= 2 ? 2 : 1;
    const length = (image[offset + 3] << 8) | image[offset + 4];
    records.push({ fileId, kind, application,
                   bytes: image.subarray(offset + 5, offset + 5 + length) });
    offset += 5 + length;
  }
  return records;
}

/** The card's number, holder, type and generation read from its image (EF Application_
 * Identification and EF Identification of either application), or null when the image has no
 * identification. `generation` is 2 for a second-generation card, whose `version` (1 or 2) its
 * second application's EF Application_Identification tells; 1 (version 1) otherwise. */
export function cardIdentity(image) {
  const records = imageRecords(image);
  const data = (id, application) => (records.find((r) => r.fileId === id && r.kind === 'data' &&
                                                       r.application === application) || {}).bytes;
  const secondApplication = data(0x0501, 2);
  const application = data(0x0501, 1) || secondApplication;
  const identification = data(0x0520, 1) || data(0x0520, 2);
  if (!application || !identification || identification.length < 17) {
    return null;
  }
  const workshop = application[0] === 2;
  const text = (from, length) => new TextDecoder('latin1')
    .decode(identification.subarray(from, from + length)).trim();
  const surnameAt = workshop ? 138 : 66;
  const secondGeneration = secondApplication !== undefined && secondApplication.length >= 3;
  return {
    type: workshop ? 'workshop' : 'driver',
    cardNumber: text(1, 16),
    surname: text(surnameAt, 35),
    firstNames: text(surnameAt + 36, 35),
    generation: secondGeneration ? 2 : 1,
    version: secondGeneration && secondApplication[1] === 1 && secondApplication[2] === 1 ? 2 : 1,
  };
}

/** The pattern of imageFileName(): the convention the program's tools follow too. */
export const DEFAULT_IMAGE_NAME_PATTERN = 'C_{date}_{time}_{surname}_{card}.DDD';

/**
 * A card image's file name: by default C_<YYYYMMDD>_<HHMM>_<SURNAME>_<CARDNUMBER>.DDD. National
 * customs differ: a pattern may give another order or prefix with the placeholders {date},
 * {time}, {surname} and {card}. Names keep their letters and digits, any other run becoming one
 * "_"; a field the card lacks leaves no doubled or trailing "_".
 */
export function imageFileName(identity, when = new Date(), pattern = DEFAULT_IMAGE_NAME_PATTERN) {
  const two = (n) => String(n).padStart(2, '0');
  const clean = (s) => (s || '').replace(/[^A-Za-z0-9]+/g, '_').replace(/^_+|_+$/g, '');
  const fields = {
    '{date}': `${when.getFullYear()}${two(when.getMonth() + 1)}${two(when.getDate())}`,
    '{time}': `${two(when.getHours())}${two(when.getMinutes())}`,
    '{surname}': identity ? clean(identity.surname) : '',
    '{card}': identity ? clean(identity.cardNumber) : '',
  };
  return pattern.replace(/\{(date|time|surname|card)\}/g, (placeholder) => fields[placeholder])
    .replace(/_+/g, '_').replace(/_+\./g, '.').replace(/^_+|_+$/g, '');
}
