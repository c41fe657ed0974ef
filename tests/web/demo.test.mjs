// The demonstration page in a real browser: Debian's Chromium driven by playwright-core, the page
// served from one loopback origin and the program on another (TALJSCARD_URL), an emulated driver
// card in the first virtual reader. Needs pcscd with the virtual readers running.
import assert from 'node:assert/strict';
import { spawn, execFile } from 'node:child_process';
import { readFile, mkdtemp, rm } from 'node:fs/promises';
import http from 'node:http';
import https from 'node:https';
import os from 'node:os';
import path from 'node:path';
import test from 'node:test';
import { promisify } from 'node:util';
import { imageRecords } from '../../web/taljscard.js';

const { chromium } = await import(process.env.PLAYWRIGHT_CORE);
const programUrl = process.env.TALJSCARD_URL;
const password = process.env.TALJSCARD_PASSWORD;
const buildDir = process.env.TAL_BUILD_DIR;
const webDir = process.env.TAL_WEB_DIR;
const reader = 'Virtual PCD 00 00';

const TYPES = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css' };

// The page's own web server: the files of a folder (web/ unless told), nothing else; over HTTPS
// when given a key and certificate.
function servePages(root = webDir, tls = null) {
  const serve = async (request, response) => {
    const file = path.normalize(path.join(root, new URL(request.url, 'http://x').pathname));
    if (!file.startsWith(root)) {
      response.writeHead(403).end();
      return;
    }
    try {
      const body = await readFile(file);
      response.writeHead(200, { 'Content-Type': TYPES[path.extname(file)] || 'text/plain' });
      response.end(body);
    } catch {
      response.writeHead(404).end();
    }
  };
  const server = tls ? https.createServer(tls, serve) : http.createServer(serve);
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () => resolve(server));
  });
}

let pages;
let pageOrigin;
let browser;
let work;

test.before(async () => {
  pages = await servePages();
  pageOrigin = `http://127.0.0.1:${pages.address().port}`;
  browser = await chromium.launch({ executablePath: process.env.CHROMIUM, args: ['--no-sandbox'] });
  work = await mkdtemp(path.join(os.tmpdir(), 'taljscard-demo-'));
});

test.after(async () => {
  await browser?.close();
  pages?.close();
  await rm(work, { recursive: true, force: true });
});

const demoUrl = (secret) =>
  `${pageOrigin}/demo/index.html?server=${encodeURIComponent(programUrl)}&connect=1` +
  `#password=${encodeURIComponent(secret)}`;

test('the program answers the private-network pre-flight of a page on another origin', async () => {
  const headers = await new Promise((resolve, reject) => {
    const request = http.request(`${programUrl}/TalCard/TalCard.Connect`, {
      method: 'OPTIONS',
      headers: {
        Origin: pageOrigin,
        'Access-Control-Request-Method': 'POST',
        'Access-Control-Request-Private-Network': 'true',
      },
    }, (response) => {
      response.resume();
      resolve(response.headers);
    });
    request.on('error', reject);
    request.end();
  });
  assert.equal(headers['access-control-allow-private-network'], 'true');
  assert.equal(headers['access-control-allow-origin'], '*');
});

// A second copy of the program, with a runtime folder (so a lock), store and port of its own,
// started with these arguments and environment; stop() ends it.
async function startProgram(args = [], env = {}) {
  const own = await mkdtemp(path.join(os.tmpdir(), 'taljscard-second-'));
  const port = 20000 + ((process.pid * 7 + 3) % 12000);
  const program = spawn(process.env.TALJSCARD,
    ['--headless', '--port', String(port), '--store', path.join(own, 'test.json'),
     '--log', path.join(own, 'Logfile.log'), ...args],
    { stdio: 'ignore',
      env: { ...process.env, XDG_RUNTIME_DIR: own, TALJSCARD_SEED_PASSWORD: password, ...env } });
  const url = `http://127.0.0.1:${port}`;
  for (let i = 0; i < 100; ++i) {
    if (await fetch(`${url}/TalCard/Timestamp`).then(() => true, () => false)) {
      break;
    }
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  const stop = async () => {
    program.kill('SIGTERM');
    await new Promise((resolve) => program.once('exit', resolve));
    await rm(own, { recursive: true, force: true });
  };
  return { url, own, stop };
}

const demoAt = (url, secret = password) =>
  `${pageOrigin}/demo/index.html?server=${encodeURIComponent(url)}&connect=1` +
  `#password=${encodeURIComponent(secret)}`;

// The PC/SC library of that copy looks for the service where none listens: the page says the
// service is stopped, not that no card is in.
test('the page says when the smart-card service is stopped', async () => {
  const second = await startProgram([],
    { PCSCLITE_CSOCK_NAME: path.join(os.tmpdir(), `no-pcscd-${process.pid}.comm`) });
  try {
    const page = await browser.newPage();
    await page.goto(demoAt(second.url));
    await page.waitForFunction(() => document.getElementById('diagnosis').textContent !== '');
    assert.equal(await page.textContent('#diagnosis'), 'service carte à puce arrêté');
    await page.screenshot({ path: path.join(buildDir, 'demo-service-stopped.png'), fullPage: true });
    await page.close();
  } finally {
    await second.stop();
  }
});

// What an integrator meets first, said on the page: scripts that could not load (opened as a
// file, or the demo folder served without the module beside it), a program that does not
// answer, and a program that does not serve this page's origin.
test('the page says why it cannot work', async () => {
  const demoOnly = await servePages(path.join(webDir, 'demo'));
  const second = await startProgram(['--allow-origin', 'https://fleet.example']);
  try {
    const page = await browser.newPage();
    const notLoaded = /n'a pas pu charger ses scripts/;
    await page.goto(`file://${webDir}/demo/index.html`);
    await page.waitForTimeout(300);
    assert.ok(await page.isVisible('#notLoaded'), 'opened as a file');
    assert.match(await page.textContent('#notLoaded'), notLoaded);
    await page.goto(`http://127.0.0.1:${demoOnly.address().port}/index.html`);
    await page.waitForTimeout(300);
    assert.ok(await page.isVisible('#notLoaded'), 'the demo folder alone');

    await page.goto(demoAt('http://127.0.0.1:9'));
    await page.waitForFunction(() => document.getElementById('error').textContent !== '');
    assert.equal(await page.isVisible('#notLoaded'), false, 'loaded: the message goes');
    assert.equal(await page.textContent('#error'),
      'Le programme TalJsCard ne répond pas : est-il lancé sur ce poste ?');

    await page.goto(demoAt(second.url));
    await page.waitForFunction(() => document.getElementById('error').textContent !== '');
    assert.equal(await page.textContent('#error'),
      `TalJsCard répond mais refuse les pages de ${pageOrigin} : ajoutez cette origine à ses ` +
      'AllowedOrigins (--allow-origin).');
    await page.close();
  } finally {
    demoOnly.close();
    await second.stop();
  }
});

// Local Network Access: the browser asks the user before a page of a public site reaches this
// computer, and never lets one that is not served over HTTPS. The page says which and what to do,
// not that the program is not running. The page's server is made a public site for the browser,
// and a name of it (fleet.example) that is not loopback an insecure one.
test('a page the browser keeps from this computer says what to do', async () => {
  const port = pages.address().port;
  // The same pages over HTTPS (a certificate made here, which the browser is told to take), for
  // a secure public site whose user was not asked yet.
  await promisify(execFile)('openssl', ['req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-days',
    '1', '-subj', '/CN=fleet.example', '-keyout', path.join(work, 'key.pem'), '-out',
    path.join(work, 'cert.pem')]);
  const securePages = await servePages(webDir, {
    key: await readFile(path.join(work, 'key.pem')),
    cert: await readFile(path.join(work, 'cert.pem')),
  });
  const securePort = securePages.address().port;
  const lnaBrowser = await chromium.launch({
    executablePath: process.env.CHROMIUM,
    args: ['--no-sandbox',
      `--ip-address-space-overrides=127.0.0.1:${port}=public,127.0.0.1:${securePort}=public`,
      '--host-resolver-rules=MAP fleet.example 127.0.0.1'],
  });
  const allow = 'autorisez l\'accès au réseau local';
  const cases = [
    { name: 'served over plain HTTP', origin: `http://fleet.example:${port}`, permission: null,
      said: 'servez la page en HTTPS' },
    { name: 'not asked yet', origin: `https://fleet.example:${securePort}`, permission: null,
      said: allow },
    { name: 'refused by the user', origin: pageOrigin, permission: 'denied', said: allow },
    { name: 'allowed by the user', origin: pageOrigin, permission: 'granted', said: null },
  ];
  try {
    for (const c of cases) {
      const context = await lnaBrowser.newContext({ ignoreHTTPSErrors: true });
      const page = await context.newPage();
      if (c.permission === 'granted') {
        await context.grantPermissions(['local-network-access'], { origin: c.origin });
      } else if (c.permission === 'denied') {
        const cdp = await context.newCDPSession(page);
        const { targetInfo } = await cdp.send('Target.getTargetInfo');
        await cdp.send('Browser.setPermission', {
          permission: { name: 'local-network-access' }, setting: 'denied', origin: c.origin,
          browserContextId: targetInfo.browserContextId,
        });
      }
      await page.goto(`${c.origin}/demo/index.html?server=${encodeURIComponent(programUrl)}` +
        `&connect=1#password=${encodeURIComponent(password)}`);
      if (c.said) {
        await page.waitForFunction(() => document.getElementById('error').textContent !== '');
        assert.ok((await page.textContent('#error')).includes(c.said),
          `${c.name}: ${await page.textContent('#error')}`);
      } else {
        await page.waitForFunction(() => document.getElementById('diagnosis').textContent !== '');
        assert.equal(await page.textContent('#error'), '', c.name);
        await page.click('#disconnect');
      }
      await context.close();
    }
  } finally {
    await lnaBrowser.close();
    securePages.close();
  }
});

test('a wrong password is said on the page', async () => {
  const page = await browser.newPage();
  await page.goto(demoUrl('not the password'));
  await page.waitForFunction(() => document.getElementById('error').textContent !== '');
  assert.equal(await page.textContent('#error'), 'Compte ou mot de passe refusé par TalJsCard.');
  await page.close();
  // After a wrong password the account's password is not checked for a quarter second.
  await new Promise((resolve) => setTimeout(resolve, 300));
});

test('the page follows a card\'s download and saves the image the download tool writes', async () => {
  // A second-generation card at a slow pace, so that the page sees the download run. vpcd takes
  // a card only once it has let go of the reader's previous connection: a card the page has not
  // seen within 20 s is pulled out and inserted again (what the emulator said is kept for the
  // failure's message).
  const said = [];
  const insert = () => {
    const child = spawn(process.env.TACHO_CARD_SIM,
      ['--generate', 'driver', '--generation', '2.2', '--seed', '9', '--delay-ms', '10',
       '--reader', '0'],
      { stdio: ['ignore', 'ignore', 'pipe'] });
    child.stderr.on('data', (chunk) => said.push(String(chunk).trim()));
    return child;
  };
  let card = insert();
  try {
    const page = await browser.newPage();
    await page.goto(demoUrl(password));
    for (let attempt = 1; ; ++attempt) {
      try {
        await page.waitForSelector('#progress:not([hidden])', { timeout: 20000 });
        break;
      } catch (error) {
        if (attempt === 3) {
          throw new Error(`no download seen; the emulator said: ${said.join(' | ')}`);
        }
        card.kill('SIGTERM');
        await new Promise((resolve) => card.once('exit', resolve));
        card = insert();
      }
    }
    await page.waitForFunction(() => document.getElementById('progress').value > 10);
    assert.match(await page.textContent('#diagnosis'),
      /^service carte à puce actif, 2 lecteur\(s\) : Virtual PCD 00 00, Virtual PCD 00 01$/);
    await page.screenshot({ path: path.join(buildDir, 'demo-progress.png'), fullPage: true });
    await page.waitForFunction(() => document.getElementById('number').textContent.length === 16,
      null, { timeout: 60000 });
    assert.notEqual(await page.textContent('#holder'), '');
    // The program checked the image: the emulator's test root is not among its roots.
    await page.waitForFunction(() => document.getElementById('verification').textContent !== '');
    assert.equal(await page.textContent('#verification'),
      'Téléchargement non vérifié : racine non disponible : FD 54 53 54 00 FF FF 01 ' +
      '(certificat C108)');
    assert.equal(await page.textContent('#cardType'),
      'conducteur, deuxième génération version 2');
    assert.match(await page.textContent('#fileName'), /^C_\d{8}_\d{4}_[A-Z0-9_]+\.DDD$/);
    // The card stays in at 106 and 100 %, as the platform's clients know it: the page says the
    // download is over, not that the card is being read.
    await page.waitForFunction(() =>
      document.getElementById('state').textContent === 'carte téléchargée');
    assert.equal(await page.isHidden('#progress'), true);
    const [download] = await Promise.all([page.waitForEvent('download'), page.click('#save')]);
    const saved = path.join(work, 'page.DDD');
    await download.saveAs(saved);
    await page.close();

    const written = path.join(work, 'tool.DDD');
    await promisify(execFile)(process.env.TALJSCARD_DOWNLOAD,
      ['--reader', reader, '--out', written, '--timeout', '30']);
    const [fromPage, fromTool] = await Promise.all([readFile(saved), readFile(written)]);
    assert.ok(fromPage.length > 100000, `the page saved ${fromPage.length} bytes`);
    // The same records with the same files; the second application's ECDSA signatures differ
    // from one download to the next (each signature has a random part), the first's do not.
    // Card_Download differs: once the page had the image, the program told the card (both
    // applications), so the tool's download holds the time the program wrote.
    const pageRecords = imageRecords(fromPage);
    const toolRecords = imageRecords(fromTool);
    assert.deepEqual(pageRecords.map((r) => [r.fileId, r.kind, r.application]),
      toolRecords.map((r) => [r.fileId, r.kind, r.application]));
    const seconds = (bytes) => Buffer.from(bytes).readUInt32BE(0);
    let cardDownloads = 0;
    pageRecords.forEach((record, i) => {
      if (record.fileId === 0x050e) {
        if (record.kind === 'data') {
          ++cardDownloads;
          const told = seconds(toolRecords[i].bytes);
          assert.ok(seconds(record.bytes) < told, 'the card held an older download before');
          assert.ok(Math.abs(told - Date.now() / 1000) < 300, `told ${told}`);
        }
      } else if (record.kind === 'data' || record.application === 1) {
        assert.ok(Buffer.from(record.bytes).equals(Buffer.from(toolRecords[i].bytes)),
          `record ${i} (${record.fileId.toString(16)})`);
      }
    });
    assert.equal(cardDownloads, 2, 'Card_Download of both applications in the image');
    assert.ok(said.some((line) => /EF 050E of DF Tachograph_G2 written/.test(line)),
      said.join(' | '));
    assert.ok(pageRecords.some((r) => r.application === 2 && r.kind === 'signature'));
  } finally {
    card.kill('SIGTERM');
  }
});
