import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import { setHost } from '../bridge/host';
import { shell, type TunnelOpening } from '../bridge/shell';
import type { DatabaseConnection } from '../settings/document';
import { MemoryHost } from '../testing/memoryHost';
import { setHostKeyQuestion, tunnelsToClose, workerConnection, type HostKeyQuestion } from './workerConnection';

const direct: DatabaseConnection = {
  id: 'prod',
  label: 'Production',
  host: 'db.internal',
  port: 5432,
  user: 'app',
  password: 'pw',
  database: 'sales',
};
const throughBastion: DatabaseConnection = {
  ...direct,
  ssh: { host: 'bastion.example', port: 22, user: 'ops', auth: 'key', keyFile: '/home/u/.ssh/id', secret: 'phrase' },
};
const unknown: TunnelOpening = {
  unknownHost: { host: 'bastion.example', keyType: 'ED25519', fingerprint: 'SHA256:abc' },
};

// The host's tunnel service as the page sees it: answers in order, calls recorded.
function tunnelHost(answers: TunnelOpening[]) {
  const calls: string[] = [];
  const tunnel = {
    open: vi.fn(async (id: string, secret: string) => {
      calls.push(`open ${id} ${secret}`);
      const answer = answers.shift();
      if (!answer) throw new Error('no more answers');
      return answer;
    }),
    trustHost: vi.fn(async (id: string, fingerprint: string) => void calls.push(`trust ${id} ${fingerprint}`)),
    release: vi.fn(async (id: string) => void calls.push(`release ${id}`)),
    close: vi.fn(async () => {}),
  };
  const host = new MemoryHost();
  setHost(Object.assign(host, { tunnel }));
  return { calls, tunnel };
}

describe('workerConnection', () => {
  let asked: HostKeyQuestion[];
  let answer: boolean;
  beforeEach(() => {
    asked = [];
    answer = true;
    setHostKeyQuestion(async (question) => {
      asked.push(question);
      return answer;
    });
  });
  afterEach(() => {
    setHostKeyQuestion(null);
    setHost(shell);
  });

  it('leaves a direct connection as it is, with no tunnel', async () => {
    const { calls } = tunnelHost([]);
    const target = await workerConnection(direct);
    expect(target.dbUrl).toBe("user='app' host='db.internal' port='5432' dbname='sales' sslmode='disable' password='pw'");
    target.release();
    expect(calls).toEqual([]);
  });

  it('points the worker at the tunnel, the saved host kept for the certificate, and releases it once', async () => {
    const { calls } = tunnelHost([{ port: 41000 }]);
    const target = await workerConnection(throughBastion);
    expect(target.dbUrl).toBe(
      "user='app' host='db.internal' hostaddr='127.0.0.1' port='41000' dbname='sales' sslmode='disable' password='pw'",
    );
    target.release();
    target.release();
    await Promise.resolve();
    expect(calls).toEqual(['open prod phrase', 'release prod']);
  });

  it.each([
    { name: 'trusted', trusts: true, calls: ['open prod phrase', 'trust prod SHA256:abc', 'open prod phrase'] },
    { name: 'refused', trusts: false, calls: ['open prod phrase'] },
  ])('asks about an unknown bastion once: $name', async ({ trusts, calls: expected }) => {
    answer = trusts;
    const { calls } = tunnelHost([unknown, { port: 41001 }]);
    const opening = workerConnection(throughBastion);
    if (trusts) await expect(opening).resolves.toMatchObject({ dbUrl: expect.stringContaining("port='41001'") });
    else await expect(opening).rejects.toThrow('Not connected: the key of the SSH server bastion.example was not trusted.');
    expect(asked).toEqual([
      { connectionName: 'Production', host: 'bastion.example', keyType: 'ED25519', fingerprint: 'SHA256:abc' },
    ]);
    expect(calls).toEqual(expected);
  });

  it('asks once when a check and a run meet the same unknown key', async () => {
    const { tunnel } = tunnelHost([unknown, unknown, { port: 41002 }, { port: 41002 }]);
    const both = await Promise.all([workerConnection(throughBastion), workerConnection(throughBastion)]);
    expect(both.map((target) => target.dbUrl.includes("port='41002'"))).toEqual([true, true]);
    expect(asked).toHaveLength(1);
    expect(tunnel.trustHost).toHaveBeenCalledTimes(1);
  });
});

describe('tunnelsToClose', () => {
  const other: DatabaseConnection = { ...throughBastion, id: 'other' };
  it.each<[string, DatabaseConnection[], string[]]>([
    ['nothing changed', [throughBastion, other], []],
    ['a connection removed', [other], ['prod']],
    ['its database moved', [{ ...throughBastion, port: 6432 }, other], ['prod']],
    ['its bastion changed', [{ ...throughBastion, ssh: { ...throughBastion.ssh!, host: 'b2' } }, other], ['prod']],
    ['its passphrase changed', [{ ...throughBastion, ssh: { ...throughBastion.ssh!, secret: 'new' } }, other], ['prod']],
    ['only its label changed', [{ ...throughBastion, label: 'Renamed' }, other], []],
    ['a direct connection changed', [throughBastion, other, { ...direct, id: 'd2' }], []],
  ])('%s', (_case, after, closed) => {
    expect(tunnelsToClose([throughBastion, other, { ...direct, id: 'd2', port: 1 }], after)).toEqual(closed);
  });
});
