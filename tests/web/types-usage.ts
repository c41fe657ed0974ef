// A page written in TypeScript against the module's declarations: what it may write compiles,
// what it may not is refused (each @ts-expect-error line must be an error, or the check fails).
import {
  TalJsCard,
  TalJsCardError,
  ErrorKind,
  cardIdentity,
  imageFileName,
  type TalJsCardStatus,
  type TalJsCardDiagnosis,
} from '../../web/taljscard.js';

async function page(password: string): Promise<void> {
  const card = new TalJsCard({ baseUrl: 'http://127.0.0.1:8889', password });
  const connections: number = await card.connect();
  const diagnosis: TalJsCardDiagnosis = await card.diagnose();
  if (diagnosis.service === 'stopped' || diagnosis.readers.length === 0) {
    return;
  }
  const stop = card.watch(async (status: TalJsCardStatus) => {
    if (status.name === 'dataWaiting') {
      const { data, result } = await card.getData(status.id);
      const identity = result === 0 ? cardIdentity(data) : null;
      const verification = await card.verify(status.id);
      const trusted: boolean = verification !== null && verification.verified;
      console.log(trusted, verification?.words);
      const name: string = status.svalue || imageFileName(identity);
      console.log(connections, name, identity?.generation, identity?.cardNumber);
    }
  }, {
    intervalMs: 500,
    onError: (error) => {
      if (error instanceof TalJsCardError && error.kind === ErrorKind.OriginRefused) {
        stop();
      }
    },
  });
  const left: number = await card.disconnect();
  console.log(left);

  // @ts-expect-error the password is required
  new TalJsCard({ baseUrl: 'http://127.0.0.1:8889' });
  // @ts-expect-error an id is a number
  await card.getData('1');
  // @ts-expect-error no such state
  if (diagnosis.service === 'down') {
    return;
  }
  // @ts-expect-error an image is bytes
  cardIdentity('C_20261216.DDD');
}

export { page };
