import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import { setHost } from '../bridge/host';
import type { ExecuteResult, SpawnOptions } from '../bridge/shell';
import { shell } from '../bridge/shell';
import { ConfigManager, installConfigManager, saveSetting } from '../settings/configManager';
import { defaultSettings } from '../settings/document';
import { MemoryHost } from '../testing/memoryHost';
import { ModelDirectory } from './modelDirectory';

// Model servers whose answers wait until the test lets them go: each lists
// one model named after the address and the key it was asked with.
class HeldServers extends MemoryHost {
  readonly asked: { url: string; key: string; answer: () => void }[] = [];

  constructor() {
    super();
    this.helper = {
      ...this.helper,
      execute: (_program: string, options: SpawnOptions = {}) =>
        new Promise<ExecuteResult>((resolve) => {
          const url = options.env?.['API_BASE_URL'] ?? '';
          const key = options.env?.['API_KEY'] ?? '';
          const model = `${new URL(url).hostname}-${key}`;
          const stdout = JSON.stringify({ object: 'list', data: [{ id: model }] });
          this.asked.push({ url, key, answer: () => resolve({ code: 0, signal: null, stdout, stderr: '' }) });
        }),
    };
  }
}

let servers: HeldServers;
let directory: ModelDirectory;

beforeEach(async () => {
  servers = new HeldServers();
  setHost(servers);
  vi.spyOn(console, 'log').mockImplementation(() => {});
  vi.spyOn(console, 'error').mockImplementation(() => {});
  installConfigManager(new ConfigManager(defaultSettings()));
  directory = new ModelDirectory();
  await directory.start();
});

afterEach(() => {
  directory.stop();
  setHost(shell);
  vi.restoreAllMocks();
});

// Lets every answer given so far reach the directory (they travel as promise callbacks).
const answersArrived = () => new Promise((resolve) => setTimeout(resolve, 0));

// What the compatible server form does on Save.
function saveServer(url: string, key: string): void {
  saveSetting('compatibleUrl', url);
  saveSetting('compatibleKey', key);
}

describe('a compatible server changed while its models are asked for', () => {
  it.each([
    ['in the order asked', (count: number) => Array.from({ length: count }, (_, index) => index)],
    ['newest first', (count: number) => Array.from({ length: count }, (_, index) => count - 1 - index)],
  ])('offers only the models of the server saved last, whatever answers first (%s)', async (_case, order) => {
    saveServer('http://first.test/v1', 'key-1');
    saveServer('http://second.test/v1', 'key-2');
    const waiting = directory.refresh('compatible');
    expect(servers.asked.at(-1)).toMatchObject({ url: 'http://second.test/v1', key: 'key-2' });
    for (const index of order(servers.asked.length)) servers.asked[index]!.answer();

    expect((await waiting).models).toEqual(['second.test-key-2']);
    await answersArrived();
    expect(directory.models('compatible')).toMatchObject({
      models: ['second.test-key-2'],
      error: null,
      source: 'http://second.test/v1',
    });
  });

  it('drops the first server list as soon as another address is saved, and shares a request made with the same settings', async () => {
    saveServer('http://first.test/v1', 'key-1');
    const first = directory.refresh('compatible');
    servers.asked.forEach(({ answer }) => answer());
    expect((await first).models).toEqual(['first.test-key-1']);

    const before = servers.asked.length;
    saveServer('http://second.test/v1', 'key-1');
    expect(directory.models('compatible').models).toEqual([]);
    // The same settings again: no second request.
    void directory.refresh('compatible');
    expect(servers.asked.length).toBe(before + 1);
    servers.asked.at(-1)!.answer();
    expect((await directory.refresh('compatible')).models).toEqual(['second.test-key-1']);
  });

  it('a key changed alone asks again with the new key and drops the answers to the old one', async () => {
    saveServer('http://only.test/v1', 'old-key');
    saveSetting('compatibleKey', 'new-key');
    const waiting = directory.refresh('compatible');
    const [newest, ...older] = [...servers.asked].reverse();
    expect(newest).toMatchObject({ url: 'http://only.test/v1', key: 'new-key' });
    older.forEach(({ answer }) => answer());
    await answersArrived();
    expect(directory.models('compatible').models).toEqual([]);

    newest!.answer();
    expect((await waiting).models).toEqual(['only.test-new-key']);
    expect(directory.models('compatible').models).toEqual(['only.test-new-key']);
  });
});
