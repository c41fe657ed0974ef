// The demonstration page: connects to the program, follows its state, takes every block of data
// it offers (a card's download image, or the files of a download key) and shows them.
import { TalJsCard, TalJsCardError, ErrorKind, cardIdentity, imageFileName } from '../taljscard.js';

const $ = (id) => document.getElementById(id);
// The page says it could not load its scripts until they have loaded.
$('notLoaded').hidden = true;
const STATE_TEXT = {
  offline: 'non connecté',
  nothing: 'en attente d\'une carte ou d\'une clé',
  cardInserted: 'carte insérée',
  cardConnected: 'carte connectée',
  cardIdentified: 'carte identifiée',
  cardDownloading: 'lecture de la carte',
  cardSessionEnded: 'carte retirée',
  dataWaiting: 'données disponibles',
  keyConnected: 'clé de téléchargement branchée',
  keyRemoved: 'clé de téléchargement retirée',
  // The page's truth, where the status codes stay the platform's.
  waiting: 'en attente d\'une carte ou d\'une clé',
  reading: 'lecture de la carte',
  done: 'carte téléchargée',
  failed: 'échec de la lecture de la carte',
  noService: 'service carte à puce arrêté',
  noReader: 'aucun lecteur de carte branché',
  reconnecting: 'TalJsCard ne répond plus : nouvelle tentative…',
};

// The program's word on the smart-card service, in the user's words.
function diagnosisText({ service, readers }) {
  switch (service) {
    case 'running':
      return readers.length === 0 ? 'aucun lecteur de carte branché'
        : `service carte à puce actif, ${readers.length} lecteur(s) : ${readers.join(', ')}`;
    case 'stopped':
      return 'service carte à puce arrêté';
    case 'refused':
      return 'accès au service carte à puce refusé pour cette session';
    case 'nolibrary':
      return 'bibliothèque PC/SC absente sur ce poste';
    default:
      return 'service carte à puce en défaut';
  }
}

let client = null;
let stopWatching = null;
let diagnosisTimer = null;

async function showDiagnosis() {
  try {
    const diagnosis = await client.diagnose();
    $('diagnosis').dataset.service = diagnosis.service;
    $('diagnosis').textContent = diagnosisText(diagnosis);
  } catch (error) {
    $('diagnosis').textContent = '';
  }
}

function showState(name) {
  $('state').dataset.name = name;
  $('state').textContent = STATE_TEXT[name] || name;
}

function showError(error) {
  const texts = {
    [ErrorKind.NotRunning]: 'Le programme TalJsCard ne répond pas : est-il lancé sur ce poste ?',
    [ErrorKind.OriginRefused]: `TalJsCard répond mais refuse les pages de ${location.origin} : ` +
      'ajoutez cette origine à ses AllowedOrigins (--allow-origin).',
    [ErrorKind.LoginRefused]: 'Compte ou mot de passe refusé par TalJsCard.',
    [ErrorKind.BlockedByBrowser]: error.localNetworkAccess === 'insecure'
      ? 'Le navigateur interdit à cette page de joindre TalJsCard sur ce poste : servez la page ' +
        'en HTTPS.'
      : 'Le navigateur empêche cette page de joindre TalJsCard sur ce poste : autorisez l\'accès ' +
        'au réseau local pour ce site (icône à gauche de l\'adresse), puis reconnectez-vous.',
    [ErrorKind.SessionExpired]: 'La session a expiré : reconnectez-vous.',
  };
  $('error').textContent = error instanceof TalJsCardError
    ? (texts[error.kind] || `TalJsCard : ${error.message}`) : String(error);
}

function offerImage(bytes) {
  const identity = cardIdentity(bytes);
  $('card').hidden = false;
  $('holder').textContent = identity ? `${identity.surname} ${identity.firstNames}` : '?';
  $('number').textContent = identity ? identity.cardNumber : '?';
  $('cardType').textContent = identity
    ? (identity.type === 'driver' ? 'conducteur' : 'atelier') +
      (identity.generation === 2 ? `, deuxième génération version ${identity.version}`
                                 : ', première génération')
    : '';
  const name = imageFileName(identity);
  $('fileName').textContent = name;
  $('save').onclick = () => {
    const link = document.createElement('a');
    link.href = URL.createObjectURL(new Blob([bytes], { type: 'application/octet-stream' }));
    link.download = name;
    link.click();
    URL.revokeObjectURL(link.href);
  };
}

function offerKeyFile(name, bytes) {
  $('key').hidden = false;
  const item = document.createElement('li');
  const link = document.createElement('a');
  link.href = URL.createObjectURL(new Blob([bytes], { type: 'application/octet-stream' }));
  link.download = name;
  link.textContent = `${name} (${bytes.length} octets)`;
  item.append(link);
  $('keyFiles').append(item);
}

async function onStatus(status) {
  showState(status.state || status.name);
  if (status.state === 'failed') {
    $('error').textContent = `Échec de la lecture de la carte : ${status.reason}. ` +
      'Retirez-la et réinsérez-la.';
  } else if (status.state === 'reading') {
    $('error').textContent = '';
  }
  const reading = status.state === 'reading' && status.name === 'cardDownloading';
  $('progress').hidden = !reading;
  if (reading) {
    $('progress').value = status.size;
  }
  if (status.name === 'dataWaiting') {
    const { data, result } = await client.getData(status.id);
    if (result !== 0) {
      return; // taken by another page, or gone with its card or key
    }
    if (status.svalue) {
      offerKeyFile(status.svalue, data);
    } else {
      offerImage(data);
      const verification = await client.verify(status.id).catch(() => null);
      $('verification').dataset.verified = verification ? String(verification.verified) : '';
      $('verification').textContent = verification ? verification.words : '';
    }
  }
  if (status.name === 'keyRemoved') {
    $('keyFiles').replaceChildren();
    $('key').hidden = true;
  }
}

async function connect(event) {
  event.preventDefault();
  $('error').textContent = '';
  client = new TalJsCard({ baseUrl: $('server').value, user: $('user').value,
                           password: $('password').value });
  try {
    await client.connect();
  } catch (error) {
    showError(error);
    return;
  }
  $('connect').disabled = true;
  $('disconnect').disabled = false;
  // "No card" and "no reader" or "no service" look alike in the status: the diagnosis tells.
  showDiagnosis();
  diagnosisTimer = setInterval(showDiagnosis, 3000);
  // A program that quits or restarts, or a session that expires, is said and the watch logs in
  // again by itself; only a refused login ends it.
  stopWatching = client.watch(onStatus, {
    onError: (error) => {
      showError(error);
      if (error.kind === ErrorKind.SessionExpired || error.kind === ErrorKind.NotRunning) {
        showState('reconnecting');
      } else if (error.kind === ErrorKind.LoginRefused) {
        showState('offline');
        $('connect').disabled = false;
        $('disconnect').disabled = true;
      }
    },
    onReconnect: () => {
      $('error').textContent = '';
      showDiagnosis();
    },
  });
}

async function disconnect() {
  if (stopWatching) {
    stopWatching();
  }
  clearInterval(diagnosisTimer);
  await client.disconnect().catch(showError);
  showState('offline');
  $('connect').disabled = false;
  $('disconnect').disabled = true;
}

$('login').addEventListener('submit', connect);
$('disconnect').addEventListener('click', disconnect);

// For a test or a kiosk: ?server=...&user=...&connect=1 fills the form and connects; a password
// comes only in the fragment (#password=...), which the browser never sends to the web server,
// and is taken out of the address at once.
const given = new URLSearchParams(location.search);
for (const field of ['server', 'user']) {
  if (given.has(field)) {
    $(field).value = given.get(field);
  }
}
const fragment = new URLSearchParams(location.hash.slice(1));
if (fragment.has('password')) {
  $('password').value = fragment.get('password');
  history.replaceState(null, '', location.pathname + location.search);
}
if (given.get('connect') === '1') {
  $('login').requestSubmit();
}
