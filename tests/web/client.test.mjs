// The page's client module against a running taljscard over loopback (its address in
// TALJSCARD_URL; the seeded accounts' password in TALJSCARD_PASSWORD), and its helpers against
// the protocol's worked examples.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import { createHash, webcrypto } from 'node:crypto';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import test from 'node:test';

import {
  TalJsCard, ErrorKind, crc32, sha256Bytes, sha256Hex, cardIdentity, imageFileName,
} from '../../web/taljscard.js';

// Browsers have WebCrypto on globalThis; Node before 19 keeps it in its crypto module.
if (!globalThis.crypto) {
  globalThis.crypto = webcrypto;
}

const url = process.env.TALJSCARD_URL;
const password = process.env.TALJSCARD_PASSWORD;
const hex = (bytes) => Buffer.from(bytes).toString('hex');

test('SHA-256 without WebCrypto agrees with a reference at every padding boundary', () => {
  for (const length of [0, 1, 55, 56, 63, 64, 65, 119, 120, 1000]) {
    const bytes = new Uint8Array(length).map((_, i) => (i * 7 + length) & 0xff);
    assert.equal(hex(sha256Bytes(bytes)), createHash('sha256').update(bytes).digest('hex'),
      `length ${length}`);
  }
});

test('the password proof, session key and URL signatures of the protocol\'s worked examples',
  async () => {
  const passwordHash = await sha256Hex('saltTal#2024');
  assert.equal(passwordHash, 'eeeb78713a883cf9264140f0efe8212cfcd31ad47fd781c5ed5f69b1a2ffb1b5');
  const serverNonce = '5b7687b0d4f2e27712388be3eb5cc1963b6700e57325a330f9f08905aa5e552a';
  const clientNonce = '61c3a46f9de2f8fe55aad88d2d21c243ccf7a99b8ced3c68b99de3b579a272c3';
  assert.equal(await sha256Hex(`TalCard${serverNonce}${clientNonce}Supervisor${passwordHash}`),
    'b7943d5a04dc20cef81ba409c69db1a9a208dccd5cf4ad0b10ad60becc7f5215');
  const result = '1234567890+0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF';
  const key = crc32(passwordHash, crc32(result));
  assert.equal(key, 0xd7be4374);
  const cases = [
    ['TalCard/TalCard.GetStatus', '0001e240', 0x55e91f51],
    ['TalCard/TalCard.GetData?id=5', '0001e241', 0x21d13862],
    ['TalCard/Auth?UserName=Supervisor&Session=1234567890', '0001e250', 0x69fc3140],
  ];
  for (const [signed, time, signature] of cases) {
    assert.equal(crc32(signed, crc32(time, key)), signature, signed);
  }
});

test('a page\'s session with the program: connect, status, data, disconnect', async () => {
  const card = new TalJsCard({ baseUrl: url, password });
  const first = await card.connect();
  assert.ok(first >= 1, `Connect answered ${first}`);
  assert.equal(await card.connect(), -1, 'a second Connect of the same page');
  const status = await card.status();
  assert.equal(status.result, 0);
  assert.equal(status.totalSize, 100);
  assert.equal(typeof status.name, 'string');
  const missing = await card.getData(987654);
  assert.equal(missing.result, -1);
  assert.equal(missing.data.length, 0);
  assert.equal(await card.disconnect(), 0);
  await assert.rejects(card.status(), (error) => error.kind === ErrorKind.SessionExpired);
});

test('the diagnosis tells the smart-card service\'s state and readers beside the interface',
  async () => {
    const card = new TalJsCard({ baseUrl: url, password });
    const diagnosis = await card.diagnose(); // logs in by itself
    assert.ok(['running', 'stopped', 'refused', 'nolibrary', 'failing'].includes(diagnosis.service),
      JSON.stringify(diagnosis));
    assert.ok(Array.isArray(diagnosis.readers));
    assert.equal(typeof diagnosis.lastAlert, 'string');
    assert.deepEqual(diagnosis.download, { state: 'none', reason: '', verdict: '', verified: null },
      'no card read yet');
    if (diagnosis.service !== 'running') {
      assert.deepEqual(diagnosis.readers, [], 'no service, no reader');
    }
    card.endSession();
  });

test('watch reports the status by name until stopped', async () => {
  const card = new TalJsCard({ baseUrl: url, password });
  await card.connect();
  const seen = [];
  await new Promise((resolve) => {
    const stop = card.watch((status) => {
      seen.push(status.name);
      if (seen.length === 3) {
        stop();
        resolve();
      }
    }, { intervalMs: 20 });
  });
  assert.equal(seen.length, 3);
  assert.ok(seen.every((name) => !name.startsWith('status')), seen.join());
  // Without a card the page's truth comes from the diagnosis: waiting, or what keeps the cards
  // away.
  const [status, diagnosis] = [await card.status(), await card.diagnose()];
  const expected = diagnosis.service !== 'running' ? 'noService'
    : diagnosis.readers.length === 0 ? 'noReader' : 'waiting';
  assert.equal(status.state, expected, JSON.stringify({ status, diagnosis }));
  await card.disconnect();
});

test('watch logs in again when the program comes back, and says so', async () => {
  const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  const work = mkdtempSync(join(tmpdir(), 'taljscard-watch-'));
  const port = 20000 + ((process.pid + 4099) % 12000);
  const start = () => spawn(process.env.TALJSCARD_PROGRAM,
    ['--headless', '--port', String(port), '--store', join(work, 'test.json'), '--log',
      join(work, 'Logfile.log')],
    { env: { ...process.env, XDG_RUNTIME_DIR: work, TALJSCARD_SEED_PASSWORD: password },
      stdio: 'ignore' });
  const serving = async () => {
    for (let i = 0; i < 100; i++) {
      try {
        await fetch(`http://127.0.0.1:${port}/TalCard/Timestamp`);
        return;
      } catch (notYet) {
        await sleep(100);
      }
    }
    throw new Error('the program did not start');
  };
  let program = start();
  try {
    await serving();
    const card = new TalJsCard({ baseUrl: `http://127.0.0.1:${port}`, password });
    await card.connect();
    const errors = [];
    let reconnects = 0;
    let restarted = false;
    let statusesAfter = 0;
    let stop = () => {};
    const goesOn = new Promise((resolve) => {
      stop = card.watch(() => {
        if (restarted && reconnects > 0 && ++statusesAfter === 2) {
          resolve();
        }
      }, { intervalMs: 50, retryMs: 200, onError: (error) => errors.push(error.kind),
           onReconnect: () => { reconnects += 1; } });
    });
    await sleep(300);
    program.kill('SIGTERM');
    await once(program, 'exit');
    await sleep(600); // the watch meets a program that does not answer
    program = start();
    restarted = true;
    await serving();
    const timedOut = sleep(20000).then(() => 'timed out');
    assert.notEqual(await Promise.race([goesOn, timedOut]), 'timed out',
      `errors ${errors.join()}, reconnects ${reconnects}`);
    stop();
    assert.ok(errors.includes('not-running'), errors.join());
    assert.equal(reconnects, 1);
    await card.disconnect();
  } finally {
    if (program.exitCode === null && program.signalCode === null) {
      program.kill('SIGTERM');
      await once(program, 'exit');
    }
    rmSync(work, { recursive: true, force: true });
  }
});

test('a session the program forgot is told as expired', async () => {
  const card = new TalJsCard({ baseUrl: url, password });
  await card.connect();
  card.session.id += 1; // a session the program does not know
  await assert.rejects(card.status(), (error) => error.kind === ErrorKind.SessionExpired);
});

test('failures are typed: a wrong password, and no program on the port', async () => {
  await assert.rejects(new TalJsCard({ baseUrl: url, password: 'not the password' }).connect(),
    (error) => error.kind === ErrorKind.LoginRefused && error.httpStatus === 403);
  await assert.rejects(new TalJsCard({ baseUrl: 'http://127.0.0.1:9', password }).connect(),
    (error) => error.kind === ErrorKind.NotRunning);
});

test('a card\'s identity and a conventional file name from its image', () => {
  const record = (fileId, kind, bytes) =>
    [fileId >> 8, fileId & 0xff, kind, bytes.length >> 8, bytes.length & 0xff, ...bytes];
  const identification = new Uint8Array(143).fill(0x20);
  identification[0] = 0x11;
  identification.set(new TextEncoder().encode('F1234567890123 4'), 1);
  identification.set(new TextEncoder().encode('DUPONT'), 66);
  identification.set(new TextEncoder().encode('JEAN PIERRE'), 102);
  const image = new Uint8Array([
    ...record(0x0501, 0, [1, 0, 0, 12, 24, 0x35, 0xd0, 0, 200, 112]),
    ...record(0x0501, 1, new Array(128).fill(0)),
    ...record(0x0520, 0, Array.from(identification)),
  ]);
  const identity = cardIdentity(image);
  assert.deepEqual(identity, { type: 'driver', cardNumber: 'F1234567890123 4', surname: 'DUPONT',
                               firstNames: 'JEAN PIERRE', generation: 1, version: 1 });
  // The names the program's tools give too (their table of cases is the same).
  const when = new Date(2026, 11, 16, 9, 5);
  for (const [pattern, who, expected] of [
    [undefined, identity, 'C_20261216_0905_DUPONT_F1234567890123_4.DDD'],
    [undefined, { surname: '  DE LA FONTAINE-MÜLLER ', cardNumber: '/../etc' },
      'C_20261216_0905_DE_LA_FONTAINE_M_LLER_etc.DDD'],
    [undefined, { surname: '', cardNumber: 'D200000001' }, 'C_20261216_0905_D200000001.DDD'],
    [undefined, null, 'C_20261216_0905.DDD'],
    ['{card}_{date}{time}.ddd', identity, 'F1234567890123_4_202612160905.ddd'],
  ]) {
    assert.equal(imageFileName(who, when, pattern), expected);
  }
  assert.equal(cardIdentity(new Uint8Array(0)), null);

  // A second-generation card: its second application (tags 02 and 03) follows the first; a
  // signature of 64 bytes (tag 03) is not taken for data.
  const secondGeneration = new Uint8Array([
    ...image,
    ...record(0x0501, 3, new Array(64).fill(0x01)),
    ...record(0x0501, 2, [1, 1, 1, 12, 24, 0x35, 0xd0, 0, 200, 0, 112, 1, 0x50, 0, 112, 0, 200]),
    ...record(0x0520, 2, Array.from(identification)),
  ]);
  assert.deepEqual(cardIdentity(secondGeneration), { ...identity, generation: 2, version: 2 });
  // Its second application alone is enough to tell who it is.
  const secondOnly = secondGeneration.subarray(image.length);
  assert.deepEqual(cardIdentity(secondOnly), { ...identity, generation: 2, version: 2 });
});
