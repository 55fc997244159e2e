import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import { reportEvent, startAnalytics, trackFirstOpen, trackOnboarding } from './analytics';
import { buildSettings } from '../common/buildSettings';
import { setHost } from '../bridge/host';
import { shell, type HttpRequest } from '../bridge/shell';
import { MemoryHost } from '../testing/memoryHost';

const BASE = 'https://analytics.example.test';
const TOKEN = '0b6f5f9e-3c1a-4d2b-9e8f-7a6b5c4d3e2f';

let memory: MemoryHost;
let logged: string[];
const saved = { ...buildSettings };

beforeEach(() => {
  memory = new MemoryHost();
  setHost(memory);
  buildSettings.analyticsBaseUrl = BASE;
  buildSettings.analyticsToken = TOKEN;
  logged = [];
  vi.spyOn(console, 'log').mockImplementation((...parts: unknown[]) => void logged.push(parts.join(' ')));
});

afterEach(() => {
  Object.assign(buildSettings, saved);
  setHost(shell);
  vi.restoreAllMocks();
});

async function settled(): Promise<void> {
  await vi.waitFor(() => expect(logged.some((line) => /^(Sent|Failed)/.test(line))).toBe(true));
}

function bodyOf(request: HttpRequest | undefined): unknown {
  return request?.body;
}

describe('reportEvent', () => {
  it('posts the event with the token, the version and no client id, and adopts the id it is given', async () => {
    memory.storeValues.set('enable-analytics', 'true');
    memory.respond = () => Promise.resolve({ status: 200, headers: {}, data: { clientId: 'client-7' } });
    reportEvent('query-exec');
    await settled();
    expect(memory.requests).toEqual([
      {
        method: 'POST',
        url: `${BASE}/event`,
        headers: { authorization: `Bearer ${TOKEN}` },
        body: { clientId: null, appVersion: '0.4.0', event: 'query-exec' },
      },
    ]);
    expect(memory.storeValues.get('analytics-client-id')).toBe('client-7');
    expect(logged).toEqual([
      'Setting analytics client id...',
      `Sent ${JSON.stringify({ clientId: null, appVersion: '0.4.0', event: 'query-exec' })}`,
    ]);
  });

  it.each([
    ['a numeric id', { clientId: 7 }],
    ['no object', 'plain text'],
    ['no such field', {}],
  ])('a response with %s stores nothing and still counts as sent', async (_case, data) => {
    memory.storeValues.set('enable-analytics', 'true');
    memory.respond = () => Promise.resolve({ status: 500, headers: {}, data });
    reportEvent('query-generated');
    await settled();
    expect(memory.storeValues.has('analytics-client-id')).toBe(false);
    expect(logged).toEqual([expect.stringMatching(/^Sent /)]);
  });

  it('a stored client id is sent and never replaced', async () => {
    memory.storeValues.set('enable-analytics', 'true');
    memory.storeValues.set('analytics-client-id', 'mine');
    memory.respond = () => Promise.resolve({ status: 200, headers: {}, data: { clientId: 'theirs' } });
    reportEvent('query-exec');
    await settled();
    expect(bodyOf(memory.requests[0])).toMatchObject({ clientId: 'mine' });
    expect(memory.storeValues.get('analytics-client-id')).toBe('mine');
  });

  it('a failure only reaches the log', async () => {
    memory.storeValues.set('enable-analytics', 'true');
    memory.respond = () => Promise.reject(new Error('could not connect'));
    expect(() => reportEvent('query-exec')).not.toThrow();
    await settled();
    expect(logged).toEqual(['Failed to send analytics event... could not connect']);
  });

  it.each([
    ['reporting is off', 'false', BASE],
    ['the build has no analytics service', 'true', ''],
  ])('nothing is sent or logged when %s', async (_case, enabled, base) => {
    memory.storeValues.set('enable-analytics', enabled);
    buildSettings.analyticsBaseUrl = base;
    reportEvent('query-exec');
    await new Promise((resolve) => setTimeout(resolve, 10));
    expect(memory.requests).toEqual([]);
    expect(logged).toEqual([]);
  });
});

describe('start-up and the one-time steps', () => {
  it('a fresh installation turns reporting on and reports the first open once', async () => {
    memory.storeValues.set('enable-analytics', '');
    await startAnalytics();
    await settled();
    expect(memory.storeValues.get('enable-analytics')).toBe('true');
    expect(memory.storeValues.get('analytics-did-track-first-open')).toBe('true');
    await trackFirstOpen();
    expect(memory.requests.map((request) => bodyOf(request))).toEqual([expect.objectContaining({ event: 'first-open' })]);
  });

  it('with reporting off the steps still mark themselves done', async () => {
    memory.storeValues.set('enable-analytics', 'false');
    await startAnalytics();
    await trackOnboarding(true);
    expect(memory.storeValues.get('enable-analytics')).toBe('false');
    expect(memory.storeValues.get('analytics-did-track-first-open')).toBe('true');
    expect(memory.storeValues.get('analytics-is-onboarded')).toBe('true');
    expect(memory.requests).toEqual([]);
  });

  it('onboarding is reported once, only when setup is complete, even when evaluated side by side', async () => {
    memory.storeValues.set('enable-analytics', 'true');
    await trackOnboarding(false);
    expect(memory.storeValues.has('analytics-is-onboarded')).toBe(false);
    await Promise.all([trackOnboarding(true), trackOnboarding(true), trackOnboarding(true)]);
    await settled();
    expect(memory.requests.map((request) => bodyOf(request))).toEqual([
      expect.objectContaining({ event: 'onboard-complete' }),
    ]);
  });
});
